/*
 * Checks the text and packed forms of access rights and the file masks that decide banned and free
 * files. The rights tests compare the parser and printer with a letter order written out here, so
 * a change to the enum's declaration order cannot hide a mismatch. The packed-list tests start
 * each parse from a list holding a stale entry, to show what is kept or cleared. The mask tests
 * build a small folder tree in a temporary directory, because folder parts of masks are compared
 * as resolved paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/QLFFileMasks.h"
#include "accounts/QLFTypesAccessChecks.h"
#include "accounts/QLFTypesAccessRights.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// The stored text order, written out independently of the code under test.
constexpr TQLFAccessRight kTextOrder[8] = {fRead, fWrite, fDelete, fAppend, dMake, dList, dSubDir, dDelete};
// Letter i stands for kTextOrder[i]; only the first eight characters are indexed, never the
// terminating null.
constexpr char kLetters[] = "RWDAMLSK";

// All 256 bit patterns are tried, so every possible set is printed and parsed back once.
TEST(TQLFAccessRights, TextOfEverySetReadsBackTheSameSet) {
    for (int bits = 0; bits < 256; ++bits) {
        TQLFAccessRights set = TQLFAccessRights::FromBits(uint8_t(bits));
        std::string text = TQLFDirAccessRights::GetAccessRightsAsStr(set);
        // Asserted rather than expected, so the loop below never indexes past a shorter text.
        ASSERT_EQ(text.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(text[i], set.Has(kTextOrder[i]) ? kLetters[i] : '-') << bits;
        EXPECT_EQ(TQLFDirAccessRights::GetAccessRightsAsSetList(text), set) << text;
    }
}

TEST(TQLFAccessRights, KnownTexts) {
    struct Case {
        TQLFAccessRights set;
        const char* text;
    } cases[] = {
        {{}, "--------"},        {{fRead, fWrite, fDelete, fAppend, dMake, dList, dDelete, dSubDir}, "RWDAMLSK"},
        {{dSubDir}, "------S-"},  // S before K although dDelete is declared first
        {{dDelete}, "-------K"}, {{fRead, dList, dSubDir}, "R----LS-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TQLFDirAccessRights::GetAccessRightsAsStr(c.set), c.text);
        // The member form of an entry must print the same text as the static function given its
        // set.
        TQLFDirAccessRights entry("/srv/", c.set);
        EXPECT_EQ(entry.GetAccessRightsAsStr(), c.text);
    }
}

// The cases show that lower case letters, dashes and other characters add nothing, that a repeated
// letter counts once, and that reversed order still gives the full set.
TEST(TQLFAccessRights, ParsingIgnoresPositionAndEverythingButCapitals) {
    struct Case {
        const char* text;
        TQLFAccessRights set;
    } cases[] = {
        {"", {}},
        {"rwdamlsk", {}},
        {"KSLMADWR", {fRead, fWrite, fDelete, fAppend, dMake, dList, dDelete, dSubDir}},
        {"R-x-W", {fRead, fWrite}},
        {"RR", {fRead}},
        {"RWDAML--", {fRead, fWrite, fDelete, fAppend, dMake, dList}},
    };
    for (const Case& c : cases) EXPECT_EQ(TQLFDirAccessRights::GetAccessRightsAsSetList(c.text), c.set) << c.text;
}

// Validation accepts lower case, unlike parsing, but refuses an empty item, a dash or an unknown
// letter.
TEST(TQLFAccessRights, PackedRightsItem) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"RW", true}, {"rw", true}, {"ADKLMRSW", true}, {"", false}, {"R-W", false}, {"RX", false}};
    for (const Case& c : cases)
        EXPECT_EQ(TQLFDirAccessRights::ValidateAccessRightsAsPackedList(c.text), c.valid) << c.text;
}

// Items are separated by spaces, tabs or semicolons, and quotes keep a space inside a path; items
// pair up as path, then rights.
TEST(TQLFDirAccessRightsList, PackedList) {
    struct Case {
        const char* packed;
        bool result;
        std::vector<TQLFDirAccessRights> entries;
    } cases[] = {
        {"/a RW /b RL", true, {{"/a", {fRead, fWrite}}, {"/b", {fRead, dList}}}},
        {"/a;RW;/b;L", true, {{"/a", {fRead, fWrite}}, {"/b", {dList}}}},
        {"\"/my dir\" RW", true, {{"/my dir", {fRead, fWrite}}}},
        {"/a RW /b RX", true, {{"/a", {fRead, fWrite}}}},  // the invalid pair is skipped
        {"/a RW /b", false, {}},                           // odd item count
        {"/a X /b Y", false, {}},                          // no valid pair
        {"/a rw", true, {{"/a", {}}}},                     // valid, but only capitals count
        {"  /a \t RW ; /b  S ", true, {{"/a", {fRead, fWrite}}, {"/b", {dSubDir}}}},
    };
    for (const Case& c : cases) {
        TQLFDirAccessRightsList list;
        // The stale entry shows that each parse replaces the list: it is gone after success, and
        // also after failure, where the expected entries are empty.
        list.AddEntry({"/stale/", {fRead}});
        EXPECT_EQ(list.MakeAccessRightsFromPackedString(c.packed), c.result) << c.packed;
        EXPECT_EQ(list.Entries, c.entries) << c.packed;
    }
}

// Inserting at 0 puts the entry in front and inserting at 99 appends it; reads at 3 or -1 report
// false instead of failing.
TEST(TQLFDirAccessRightsList, IndexedAccess) {
    TQLFDirAccessRightsList list;
    list.AddEntry({"/b/", {fRead}});
    list.InsertEntry(0, {"/a/", {fWrite}});
    list.InsertEntry(99, {"/c/", {}});
    ASSERT_EQ(list.GetEntryCount(), 3);
    TQLFDirAccessRights e;
    ASSERT_TRUE(list.GetEntryByIdx(0, e));
    EXPECT_EQ(e.sDir, "/a/");
    ASSERT_TRUE(list.GetEntryByIdx(2, e));
    EXPECT_EQ(e.sDir, "/c/");
    EXPECT_FALSE(list.GetEntryByIdx(3, e));
    EXPECT_FALSE(list.GetEntryByIdx(-1, e));
    list.ClearEntries();
    EXPECT_EQ(list.GetEntryCount(), 0);
}

// --- file masks ------------------------------------------------------------------

TEST(TFileMask, Matches) {
    // Names compare without case; "?" needs exactly one character unless a "*" before it can
    // absorb it; brackets are plain characters; an empty mask matches only an empty name.
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*.exe", "setup.EXE", true},
        {"*.EXE", "setup.exe", true},
        {"*.exe", "setup.exe.txt", false},
        {"?.txt", "a.txt", true},
        {"?.txt", ".txt", false},
        {"*?.txt", ".txt", true},  // "?" after "*" adds nothing
        {"*??x", "x", true},
        {"a*c", "abbc", true},
        {"a*c", "ab", false},
        {"[a].txt", "[a].txt", true},
        {"[a].txt", "a.txt", false},  // brackets are literal here
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(TFileMask(c.mask).Matches(c.name), c.match) << c.mask << " ~ " << c.name;
}

// The limit counts the characters that follow a star: 30 are accepted, 31 throw EQLFInvalidMask.
TEST(TFileMask, MoreThanThirtyStatesAfterAStarIsInvalid) {
    EXPECT_NO_THROW(TFileMask("*" + std::string(30, 'a')));
    EXPECT_THROW(TFileMask("*" + std::string(31, 'a')), EQLFInvalidMask);
    EXPECT_NO_THROW(TFileMask(std::string(40, 'a')));  // no star: no limit
}

// "tmp" and "Tmp" differ only in case, "tmplink" is a folder link to "tmp", and "deeper" lies one
// level below it.
struct MaskTree {
    TempDir dir;
    MaskTree() {
        std::filesystem::create_directories(dir / "tmp/deeper");
        std::filesystem::create_directories(dir / "Tmp");
        std::filesystem::create_directory_symlink(dir / "tmp", dir / "tmplink");
    }
};

// The folder part of a mask is resolved and compared with case, so a link, a doubled slash or a
// "x/.." step still match, while "Tmp" does not; the name part ignores case.
TEST(QLFMatchesFileMask, FolderAwareAndCaseSensitiveOnFolders) {
    MaskTree t;
    struct Case {
        std::string file, mask;
        bool match;
    } cases[] = {
        {t.dir / "tmp/a.tmp", t.dir / "tmp/*.tmp", true},
        {t.dir / "tmp/deeper/a.tmp", t.dir / "tmp/*.tmp", false},  // only in that folder
        {t.dir / "tmp/deeper/a.exe", "*.exe", true},               // no folder: every folder
        {t.dir / "Tmp/a.tmp", t.dir / "tmp/*.tmp", false},         // another folder on Linux
        {t.dir / "tmp/A.TMP", t.dir / "tmp/*.tmp", true},          // names ignore case
        {t.dir / "tmplink/a.tmp", t.dir / "tmp/*.tmp", true},      // folders compare resolved
        {t.dir / "tmp/a.tmp", t.dir / "tmplink/*.tmp", true},
        {t.dir / "tmp//x/../a.tmp", t.dir / "tmp/*.tmp", true},
        {t.dir / "tmp/a.tmp", "tmp/*.tmp", false},  // a relative folder names no folder
    };
    for (const Case& c : cases) EXPECT_EQ(QLFMatchesFileMask(c.file, c.mask), c.match) << c.file << " ~ " << c.mask;
}

TEST(QLFCheckBannedFile, AllowAndDenyRules) {
    MaskTree t;
    auto rules = [](std::vector<std::string> items) {
        TQLFStringList l;
        l.Items = std::move(items);
        return l;
    };
    // The trailing slash lets up + name form a path inside tmp, and up also serves as the folder
    // part of the folder rules.
    const std::string up = t.dir / "tmp/";
    struct Case {
        std::vector<std::string> rules;
        const char* name;
        bool banned;
    } cases[] = {
        {{}, "a.exe", false},
        {{"-*.exe", "+*.zip"}, "a.zip", false},
        {{"-*.exe", "+*.zip"}, "a.exe", true},
        {{"-*.exe", "+*.zip"}, "a.txt", true},  // an allow rule exists and does not match
        {{"-*.EXE"}, "a.exe", true},
        {{"-*.exe"}, "a.txt", false},
        {{"+*.zip"}, "a.txt", true},
        {{"*.txt"}, "a.txt", false},  // no sign: a deny rule that never matches
        {{"+*.txt", "junk"}, "a.txt", false},
        {{"-" + up + "*.tmp"}, "a.tmp", true},  // folder rule in its folder
        {{"-" + up + "*.tmp"}, "deeper/a.tmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QLFCheckBannedFile(up + c.name, rules(c.rules)), c.banned) << c.name << " / " << c.rules.size();
    // A rule whose mask is invalid is not skipped: the exception comes out of QLFCheckBannedFile.
    EXPECT_THROW(QLFCheckBannedFile(up + "a", rules({"-*" + std::string(31, 'x')})), EQLFInvalidMask);
}

// An empty path, or an empty list of masks, never makes a file free; a match ignores the case of
// the name.
TEST(QLFCheckFileFree, NeedsAPathAndAMatchingMask) {
    TQLFStringList masks;
    masks.Items = {"*.nfo", "*.sfv"};
    EXPECT_TRUE(QLFCheckFileFree("/srv/ftp/a.NFO", masks));
    EXPECT_FALSE(QLFCheckFileFree("/srv/ftp/a.zip", masks));
    EXPECT_FALSE(QLFCheckFileFree("", masks));
    EXPECT_FALSE(QLFCheckFileFree("/srv/ftp/a.nfo", TQLFStringList()));
}

}  // namespace
