/*
 * Tests the settings storage layer: the delimited string list, the text and number helpers, the
 * in-memory INI model, and the storage object that loads that model from a file and saves it back.
 * Several tests write through one TQLFINIStorage, let it go out of scope, then read through a
 * second instance of the same path, so every value passes through the file on disk. The
 * TQLFINIFile tests load text with LoadFromText and compare the output of SaveToText, which checks
 * order, spelling, line ends and the Generation counter without touching disk. TQLFDirectINIFile
 * is checked next to a shared TQLFINIStorage on the same file, so that neither overwrites what the
 * other wrote.
 */
#include "config/QLFTypesINIStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "test_files.h"

namespace {

using testfiles::TempDir;

// Each list becomes delimited text and is parsed back. The cases cover an empty list, lone and
// trailing empty items, blanks at the edges, and items holding ';' and '"', the characters the
// format itself uses to split and quote.
TEST(TQLFStringList, DelimitedTextRoundTrips) {
    const std::vector<std::vector<std::string>> lists = {
        {},
        {""},
        {"a", "b"},
        {" spaced item ", "x"},
        {"semi;colon", "quote\"inside", "both;\"", ""},
        {"", ""},
    };
    for (const auto& items : lists) {
        TQLFStringList l;
        l.Items = items;
        TQLFStringList back;
        back.SetDelimitedText(l.DelimitedText());
        // The streamed text names the failing list in the test log.
        EXPECT_EQ(back.Items, items) << l.DelimitedText();
    }
    // The round trips of {} and {""} both pass, so the two lists must give different text; a
    // single empty item is written as a pair of quotes.
    TQLFStringList one;
    one.Add("");
    EXPECT_EQ(one.DelimitedText(), "\"\"");
    TQLFStringList parsed;
    // A blank inside an item does not split it, a ';' inside quotes does not split either, and the
    // quotes are dropped from the parsed item.
    parsed.SetDelimitedText("a b;\"c;d\";e");
    EXPECT_EQ(parsed.Items, (std::vector<std::string>{"a b", "c;d", "e"}));
}

TEST(QLFIni, ValueEncodings) {
    // ok says whether StrToInt must succeed, and v is checked only then. Both "0x" and "$" read
    // hex, surrounding blanks are ignored, a value beyond 32 bits fails, and "0xFFFFFFFF" gives
    // -1, so hex text is taken as a 32-bit pattern rather than as a magnitude.
    struct IntCase {
        const char* text;
        bool ok;
        int32_t v;
    } ints[] = {
        {"42", true, 42},      {"-7", true, -7},         {"0x1F", true, 31}, {"$1F", true, 31},
        {"0x", false, 0},      {"abc", false, 0},        {"", false, 0},     {"99999999999", false, 0},
        {" 12 ", true, 12},    {"-2147483648", true, INT32_MIN},          {"0xFFFFFFFF", true, -1},
    };
    for (const auto& c : ints) {
        int32_t v = 0;
        EXPECT_EQ(QLFIni::StrToInt(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
    // A nonzero number such as 2 reads as true, while a word like "yes" is refused.
    bool b = false;
    EXPECT_TRUE(QLFIni::StrToBool("2", &b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(QLFIni::StrToBool("yes", &b));
    double d = 0;
    // Simple fractions print without a long decimal tail, and large whole numbers stay in plain
    // digits with no exponent.
    EXPECT_EQ(QLFIni::FloatToStr(1.5), "1.5");
    EXPECT_EQ(QLFIni::FloatToStr(0.1), "0.1");
    EXPECT_EQ(QLFIni::FloatToStr(500000), "500000");  // counters stay in plain digits
    EXPECT_EQ(QLFIni::FloatToStr(-1500000000000), "-1500000000000");
    EXPECT_EQ(QLFIni::FloatToStr(0), "0");
    // One third must survive the text round trip bit for bit, since EXPECT_EQ compares doubles
    // exactly.
    EXPECT_TRUE(QLFIni::StrToFloat(QLFIni::FloatToStr(1.0 / 3), &d));
    EXPECT_EQ(d, 1.0 / 3);
    // Text that does not parse in full, here with a comma and a trailing letter, makes StrToFloat
    // fail.
    EXPECT_FALSE(QLFIni::StrToFloat("1,5x", &d));
}

// Writes one value of each kind in the inner scope, then reopens the path, so each value is read
// back from the saved file.
TEST(TQLFINIStorage, EveryKindOfValueRoundTripsThroughTheFile) {
    TempDir dir;
    const std::string f = dir / "s.ini";
    {
        TQLFINIStorage s(nullptr, f);
        // The file does not exist yet, so this instance counts as a new install and the reopened
        // one does not.
        EXPECT_TRUE(s.IsNewInstall());
        s.INIWriteBool("A", "b", true);
        s.INIWriteInteger("A", "i", -12345);
        s.INIWriteFloat("A", "f", 2.25);
        s.INIWriteString("B", "s", "hello world");
        TQLFStringList l;
        l.Items = {"x;y", " z ", "q\"q"};  // blanks inside the value survive
        s.INIWriteStrings("B", "l", l);
        std::string key;
        // Given an empty key string, INIWriteEncryptedString fills it with a new 96-character key;
        // the test then stores that key in the same file so that the second instance can read the
        // secret.
        s.INIWriteEncryptedString(key, "C", "secret", "p@ss;word");
        EXPECT_EQ(key.size(), 96u);
        s.INIWriteString("C", "key", key);
        TQLFStringList numbered;
        numbered.Items = {"one", "two;2", ""};
        // WriteTStringList writes the list as numbered keys on the underlying file; the storage
        // write that follows is what saves them to disk.
        s.INIFile().WriteTStringList("D", "SMTP_Body", numbered);
        s.INIWriteString("D", "touch", "1");  // saves the numbered keys too
    }
    TQLFINIStorage r(nullptr, f);
    EXPECT_FALSE(r.IsNewInstall());
    EXPECT_TRUE(r.INIReadBool("a", "B", false));  // names compare without case
    EXPECT_EQ(r.INIReadInteger("A", "i", 0), -12345);
    EXPECT_EQ(r.INIReadFloat("A", "f", 0), 2.25);
    EXPECT_EQ(r.INIReadString("B", "s", ""), "hello world");
    TQLFStringList l;
    // The list comes back item for item, with blanks at the edges, ';' and quote characters kept.
    EXPECT_EQ(r.INIReadStrings("B", "l", l).Items, (std::vector<std::string>{"x;y", " z ", "q\"q"}));
    std::string key = r.INIReadString("C", "key", "");
    // The key saved beside the secret decrypts it.
    EXPECT_EQ(r.INIReadEncryptedString(key, "C", "secret", ""), "p@ss;word");
    std::string other;  // an empty key makes a fresh one, which cannot read the value
    EXPECT_NE(r.INIReadEncryptedString(other, "C", "secret", ""), "p@ss;word");
    EXPECT_EQ(other.size(), 96u);
    // A missing encrypted key gives the default.
    EXPECT_EQ(r.INIReadEncryptedString(key, "C", "absent", ""), "");
    EXPECT_EQ(r.INIFile().ReadTStringList("D", "SMTP_Body").Items, (std::vector<std::string>{"one", "two;2", ""}));
    // The raw file shows CRLF line ends, that the second item is stored as SMTP_Body001 and so the
    // numbering starts at 000, and that a ';' in a numbered item is written unquoted.
    EXPECT_NE(testfiles::Read(f).find("SMTP_Body001=two;2\r\n"), std::string::npos);
    // stat reads the mode of the saved file; the 0777 mask keeps only the owner, group and other
    // permission bits.
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the key of the secrets is stored beside them
}

// Files in several dialects, with CRLF, LF or CR line ends, with a leading marker, or in UTF-16,
// must all give the same lookups and still read the same after a save.
TEST(TQLFINIStorage, HandWrittenFilesLoadWithTheDesignedDefaults) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"odd", "stray=1\r\n; comment\r\n\r\n  [ FtpServer ]  \r\n Port = 2121 \r\nMaxUser=abc\r\nflag=2\r\n"
                "plain line\r\n[ftpserver]\r\nServerName=Two\r\nPORT=9\r\n"},
        {"lf", "[FtpServer]\nPort=2121\nflag=2\nServerName=Two\n"},
        {"cr", "[FtpServer]\rPort=2121\rflag=2\rServerName=Two\r"},
        {"bom", "\xEF\xBB\xBF[FtpServer]\r\nPort=2121\r\nflag=2\r\nServerName=Two\r\n"},
    };
    // Copied into a vector so that the UTF-16 case, built at run time, can be added.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Each byte of the "lf" text gets a zero byte after it, the UTF-16 little-endian form of ASCII
    // text.
    std::string utf16 = "\xFF\xFE";  // the "lf" file as UTF-16 little endian
    for (char ch : std::string(cases[1].text)) utf16 += std::string{ch, '\0'};
    all.push_back({"utf16", utf16});
    for (const Case& c : all) {
        const std::string f = dir / c.name;
        testfiles::Write(f, c.text);
        TQLFINIStorage s(nullptr, f);
        // In "odd" the header and the key are padded with blanks, and the second Port=9 sits in
        // the repeated header [ftpserver], which continues the same section; the first Port wins,
        // so 2121 is read.
        EXPECT_EQ(s.INIReadInteger("FtpServer", "Port", 21), 2121) << c.name;
        // MaxUser=abc is no integer, so the default 7 comes back.
        EXPECT_EQ(s.INIReadInteger("FtpServer", "MaxUser", 7), 7) << c.name;
        EXPECT_TRUE(s.INIReadBool("FtpServer", "flag", false)) << c.name;
        EXPECT_EQ(s.INIReadString("FtpServer", "ServerName", ""), "Two") << c.name;
        // stray comes before any header, so it belongs to no section and the default is returned.
        EXPECT_EQ(s.INIReadString("FtpServer", "stray", "none"), "none") << c.name;
        // Each write saves the file, so the instance opened next sees both the old value and the
        // new one.
        s.INIWriteString("FtpServer", "New", "v");
        TQLFINIStorage again(nullptr, f);  // saved in the encoding it was read in
        EXPECT_EQ(again.INIReadString("FtpServer", "ServerName", ""), "Two") << c.name;
        EXPECT_EQ(again.INIReadString("FtpServer", "New", ""), "v") << c.name;
    }
    // Saving "odd" drops the comment and the key that came before any header, writes the header
    // and key without their blanks, and ends the merged section with New followed by an empty
    // line.
    const std::string odd = testfiles::Read(dir / "odd");
    EXPECT_EQ(odd.find("comment"), std::string::npos);
    EXPECT_EQ(odd.find("stray"), std::string::npos);
    EXPECT_NE(odd.find("[FtpServer]\r\nPort=2121\r\n"), std::string::npos);
    EXPECT_NE(odd.find("New=v\r\n\r\n"), std::string::npos);

    // An empty file and a run of unreadable bytes must both load without failing and leave every
    // lookup at its default; the explicit length keeps the embedded zero bytes in the string.
    for (const std::string& junk : {std::string(), std::string("\0\x01\xFF\xFE\x80garbage[\0]=\n\n", 18)}) {
        const std::string f = dir / "junk";
        testfiles::Write(f, junk);
        TQLFINIStorage s(nullptr, f);
        EXPECT_EQ(s.INIReadInteger("FtpServer", "Port", 21), 21);
    }
}

// The directory in the path does not exist, so the save fails; the message must name the file, and
// the value stays readable from memory.
TEST(TQLFINIStorage, AFailedSaveIsReportedAndMemoryKeepsTheValue) {
    TempDir dir;
    TQLFINIStorage s(nullptr, dir / "missing-dir/s.ini");
    std::string reported;
    // The handler is set before the write so that the failure reaches the test.
    s.OnSaveError = [&](const std::string& m) { reported = m; };
    s.INIWriteString("A", "k", "v");
    EXPECT_NE(reported.find("s.ini"), std::string::npos);
    EXPECT_EQ(s.INIReadString("A", "k", ""), "v");
}

// A value holding CR LF and a section header must not, once saved and reloaded, create that
// section or its key.
TEST(TQLFINIStorage, LineBreaksCannotInjectKeys) {
    TempDir dir;
    {
        TQLFINIStorage s(nullptr, dir / "s.ini");
        s.INIWriteString("FtpServer", "ServerName", "evil\r\n[LastData]\r\nLastData1=x");
    }
    TQLFINIStorage r(nullptr, dir / "s.ini");
    EXPECT_FALSE(r.INIValueExists("LastData", "LastData1"));
}

// Each case loads its text, then ReadValue and ValueExists must agree, and ReadValue must leave
// its output untouched when the key is not found.
TEST(TQLFINIFile, LookupsFollowTheLoadRules) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        const char* value;  // nullptr: not found
    } cases[] = {
        {"names ignore case", "[Sec]\r\nSomeKey=v\r\n", "sEC", "SOMEKEY", "v"},
        {"only ASCII letters fold", "[s]\r\n\xC3\x84=1\r\n", "S", "\xC3\xA4", nullptr},
        {"other bytes compare exactly", "[s]\r\n\xC3\x84=1\r\n", "S", "\xC3\x84", "1"},
        {"names and values are trimmed", "[ s ]\r\n\t k = v w \r\n", "s", "k", "v w"},
        {"the first of a repeated key is read", "[s]\r\nk=1\r\nK=2\r\nk=3\r\n", "s", "k", "1"},
        {"a repeated header continues its section", "[s]\r\na=1\r\n[t]\r\nb=2\r\n[S]\r\nc=3\r\na=9\r\n", "s", "c",
         "3"},
        {"a key of the continued section stays first", "[s]\r\na=1\r\n[t]\r\n[S]\r\na=9\r\n", "S", "A", "1"},
        {"keys belong to their section", "[s]\r\na=1\r\n[t]\r\nb=2\r\n", "t", "a", nullptr},
        {"a key without a value", "[s]\r\nk=\r\n", "s", "k", ""},
        {"a value without a key", "[s]\r\n=v\r\n", "s", "", "v"},
        {"a line without = is no key", "[s]\r\nplain line\r\n", "s", "plain line", nullptr},
        {"a key only after a header", "k=1\r\n[s]\r\n", "s", "k", nullptr},
        {"a comment is no key", "[s]\r\n;k=1\r\n", "s", ";k", nullptr},
        {"an empty section name", "[]\r\nk=1\r\n", "", "k", "1"},
    };
    for (const Case& c : cases) {
        // An empty path; this file is only loaded from text and never saved here.
        TQLFINIFile f("");
        f.LoadFromText(c.text);
        std::string v = "untouched";
        EXPECT_EQ(f.ReadValue(c.section, c.key, &v), c.value != nullptr) << c.what;
        EXPECT_EQ(f.ValueExists(c.section, c.key), c.value != nullptr) << c.what;
        EXPECT_EQ(v, c.value ? c.value : "untouched") << c.what;
    }
}

// Edits must keep sections and keys in their loaded order and spelling; each step that changes the
// model must move Generation, and a step that changes nothing must not.
TEST(TQLFINIFile, ChangesKeepTheFileOrder) {
    TQLFINIFile f("");
    f.LoadFromText("[One]\r\nA=1\r\nnote without value\r\nB=2\r\nb=dup\r\n[Two]\r\nC=3\r\n[one]\r\nD=4\r\n"
                   "[Three]\r\nE=5\r\n");
    // The repeated header [one] merges into "One", so only three sections are listed. The repeated
    // b is dropped and D joins the keys of "One"; the line without '=' stays where it stands but
    // is no key.
    EXPECT_EQ(f.Sections(), (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(f.SectionKeys("ONE"), (std::vector<std::string>{"A", "B", "D"}));
    // Loading and saving alone gives the file back in its own order.
    EXPECT_EQ(f.SaveToText(),
              "[One]\r\nA=1\r\nnote without value\r\nB=2\r\nD=4\r\n\r\n[Two]\r\nC=3\r\n\r\n[Three]\r\nE=5\r\n\r\n");

    struct Step {
        const char* what;
        std::function<bool()> change;
        bool changed;
    } steps[] = {
        {"an existing key keeps its place and spelling", [&] { f.WriteValue("one", "a", "10"); return true; }, true},
        {"a new key goes last in its section", [&] { f.WriteValue("TWO", "New", "n"); return true; }, true},
        {"a new section goes last", [&] { f.WriteValue("Four", "F", "6"); return true; }, true},
        {"a deleted key", [&] { return f.DeleteKey("One", "b"); }, true},
        {"a deleted key comes back last", [&] { f.WriteValue("One", "B", "20"); return true; }, true},
        {"an erased section", [&] { return f.EraseSection("three"); }, true},
        {"a section erased after a change",
         [&] {
             // C is changed first to show that erasing a section also drops a value changed since
             // the load.
             f.WriteValue("Two", "C", "30");
             return f.EraseSection("two");
         },
         true},
        {"an erased section comes back last and empty", [&] { f.WriteValue("two", "G", "7"); return true; }, true},
        {"a missing key", [&] { return f.DeleteKey("One", "none"); }, false},
        {"a key of a missing section", [&] { return f.DeleteKey("none", "A"); }, false},
        {"a missing section", [&] { return f.EraseSection("three"); }, false},
    };
    for (const Step& s : steps) {
        // Generation is read before each step and must differ afterwards exactly when the step
        // reports a change.
        const uint64_t before = f.Generation();
        EXPECT_EQ(s.change(), s.changed) << s.what;
        EXPECT_EQ(f.Generation() != before, s.changed) << s.what;  // readers' caches follow every change
    }
    // Tracing the steps: A keeps its place with 10, b is deleted and B=20 comes back after D, Four
    // is appended, Three is erased, and Two is erased and then made again as "two", last and
    // holding only G.
    EXPECT_EQ(f.SaveToText(),
              "[One]\r\nA=10\r\nnote without value\r\nD=4\r\nB=20\r\n\r\n"
              "[Four]\r\nF=6\r\n\r\n"
              "[two]\r\nG=7\r\n\r\n");
    EXPECT_EQ(f.Sections(), (std::vector<std::string>{"One", "Four", "two"}));
    std::string v;
    EXPECT_FALSE(f.ReadValue("Two", "C", &v));  // nothing of the erased section survives
    EXPECT_FALSE(f.SectionExists("three"));
    // The re-added key is found under a name of any case.
    ASSERT_TRUE(f.ReadValue("ONE", "b", &v));
    EXPECT_EQ(v, "20");

    // A second load discards every section of the first, including all the edits above.
    f.LoadFromText("[x]\r\ny=1\r\n");  // a new load replaces every section
    EXPECT_EQ(f.Sections(), std::vector<std::string>{"x"});
    EXPECT_FALSE(f.SectionExists("One"));
}

// Many changes over a long life (enough that the file packs its text several
// times): the file must read and save as a plain ordered model of it does.
TEST(TQLFINIFile, ManyChangesMatchAPlainModel) {
    using Keys = std::vector<std::pair<std::string, std::string>>;
    std::vector<std::pair<std::string, Keys>> model;  // names in their first spelling, all distinct here
    // Returns the model entry of exactly that name, or nullptr; an exact match suffices because
    // the names built below are lower-case and distinct.
    auto section = [&](const std::string& name) {
        for (auto& s : model)
            if (s.first == name) return &s;
        return static_cast<std::pair<std::string, Keys>*>(nullptr);
    };
    // Builds the text SaveToText is expected to give: each header, its keys in order, then an
    // empty line.
    auto render = [&] {
        std::string out;
        for (const auto& [name, keys] : model) {
            out += "[" + name + "]\r\n";
            for (const auto& [k, v] : keys) out += k + "=" + v + "\r\n";
            out += "\r\n";
        }
        return out;
    };
    TQLFINIFile f("");
    f.LoadFromText("[s0]\r\nk0=start\r\n");
    model.push_back({"s0", {{"k0", "start"}}});
    // A fixed seed makes the 3000 steps the same on every run.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        // A linear congruential step; the low 8 bits are dropped and the rest is reduced modulo n.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        // Names come from 12 sections and 8 keys, so the same ones are hit again and again.
        const std::string s = "s" + std::to_string(next(12)), k = "k" + std::to_string(next(8));
        // Of the 12 outcomes, 10 ensures a section, 11 renames one, 0 erases one, 1 deletes a key,
        // and the other 8 write a value.
        switch (next(12)) {
            case 10: {
                // EnsureSection reports true only when it had to make the section.
                EXPECT_EQ(f.EnsureSection(s), section(s) == nullptr);
                if (!section(s)) model.emplace_back(s, Keys{});
                break;
            }
            case 11: {  // renamed where it stands; a section that had the new name goes
                const std::string to = "s" + std::to_string(next(12));
                const bool had = section(s) != nullptr;
                // A rename succeeds only when the source exists and the new name differs; the
                // renamed section keeps its place in the model.
                EXPECT_EQ(f.RenameSection(s, to), had && to != s);
                if (!had || to == s) break;
                std::erase_if(model, [&](const auto& x) { return x.first == to; });
                section(s)->first = to;
                break;
            }
            case 0: {
                const bool had = section(s) != nullptr;
                EXPECT_EQ(f.EraseSection(s), had);
                std::erase_if(model, [&](const auto& x) { return x.first == s; });
                break;
            }
            case 1: {
                auto* m = section(s);
                const bool had = m && std::find_if(m->second.begin(), m->second.end(),
                                                   [&](const auto& x) { return x.first == k; }) != m->second.end();
                EXPECT_EQ(f.DeleteKey(s, k), had);
                if (m) std::erase_if(m->second, [&](const auto& x) { return x.first == k; });
                break;
            }
            default: {
                // Values long and short, so that replaced text piles up.
                const std::string v = std::string(next(3) == 0 ? 1500 : 3, char('a' + next(26))) + std::to_string(step);
                f.WriteValue(s, k, v);
                auto* m = section(s);
                if (!m) m = &model.emplace_back(s, Keys{});
                auto it = std::find_if(m->second.begin(), m->second.end(), [&](const auto& x) { return x.first == k; });
                if (it == m->second.end())
                    m->second.emplace_back(k, v);
                else
                    it->second = v;
            }
        }
        // The whole text is compared every 500 steps and after the last one.
        if (step % 500 == 0 || step == 2999) {
            ASSERT_EQ(f.SaveToText(), render()) << "after step " << step;
        }
    }
    // Every key the model holds must read back with its last value.
    for (const auto& [name, keys] : model)
        for (const auto& [k, v] : keys) {
            std::string got;
            EXPECT_TRUE(f.ReadValue(name, k, &got)) << name << "/" << k;
            EXPECT_EQ(got, v) << name << "/" << k;
        }
}

// SavesAsLoaded must be true only where saving would give back the loaded text; then SaveToText
// must return the input, including a leading marker. A write of the same value, under names of
// another case, keeps it true.
TEST(TQLFINIFile, SavesAsLoadedOnlyWhenTheTextWouldNotChange) {
    const std::string saved = "[a]\r\nk=1\r\nplain\r\n\r\n[b]\r\n\r\n";
    std::string utf16 = "\xFF\xFE";
    for (char ch : saved) utf16 += std::string{ch, '\0'};
    struct Case {
        const char* what;
        std::string text;
        std::function<void(TQLFINIFile&)> change;
        bool same;
    } cases[] = {
        {"the saved form", saved, nullptr, true},
        {"with a byte-order mark", "\xEF\xBB\xBF" + saved, nullptr, true},
        {"UTF-16, not compared", utf16, nullptr, false},
        {"a comment", "; note\r\n" + saved, nullptr, false},
        {"blanks", "[a]\r\nk = 1\r\nplain\r\n\r\n[b]\r\n\r\n", nullptr, false},
        {"a repeated key", "[a]\r\nk=1\r\nk=2\r\nplain\r\n\r\n[b]\r\n\r\n", nullptr, false},
        {"LF line ends", "[a]\nk=1\nplain\n\n[b]\n\n", nullptr, false},
        {"no last empty line", "[a]\r\nk=1\r\nplain\r\n\r\n[b]\r\n", nullptr, false},
        {"the same value written", saved, [](TQLFINIFile& f) { f.WriteValue("A", "K", "1"); }, true},
        {"another value", saved, [](TQLFINIFile& f) { f.WriteValue("a", "k", "2"); }, false},
        {"a new key", saved, [](TQLFINIFile& f) { f.WriteValue("b", "k", "1"); }, false},
        {"a deleted key", saved, [](TQLFINIFile& f) { f.DeleteKey("a", "k"); }, false},
        {"an erased section", saved, [](TQLFINIFile& f) { f.EraseSection("b"); }, false},
    };
    for (const Case& c : cases) {
        TQLFINIFile f("");
        f.LoadFromText(c.text);
        if (c.change) c.change(f);
        EXPECT_EQ(f.SavesAsLoaded(), c.same) << c.what;
        if (c.same) {
            EXPECT_EQ(f.SaveToText(), c.text) << c.what;
        }
    }
}

// Of 1200 items only 1025 read back. Deleting K003 leaves a gap, and reading stops at it with 3
// items, K000 to K002.
TEST(TQLFINIFile, NumberedListsStopAtTheLimitAndAtAGap) {
    TQLFINIFile f("");
    TQLFStringList big;
    for (int i = 0; i < 1200; ++i) big.Add(std::to_string(i));
    f.WriteTStringList("S", "K", big);
    EXPECT_EQ(f.ReadTStringList("S", "K").Count(), 1025);
    f.DeleteKey("S", "K003");
    EXPECT_EQ(f.ReadTStringList("S", "K").Count(), 3);
}

// The direct file writes one key to disk; because it is handed the shared storage, the later
// whole-file save by that storage still holds Total.
TEST(TQLFDirectINIFile, WritesOneKeyAndKeepsASharedCopyCurrent) {
    TempDir dir;
    const std::string f = dir / "s.ini";
    TQLFINIStorage settings(nullptr, f);
    settings.INIWriteString("FtpServer", "ServerName", "X");
    TQLFDirectINIFile stats(f, &settings);
    EXPECT_TRUE(stats.WriteInteger("Stats", "Total", 5));
    settings.INIWriteString("FtpServer", "ServerName", "Y");  // a whole-file save must keep Total
    // A direct file without a shared copy reads what the two writers left on disk.
    TQLFDirectINIFile plain(f);
    EXPECT_EQ(plain.ReadInteger("Stats", "Total", 0), 5);
    EXPECT_TRUE(plain.WriteBool("Stats", "Flag", true));
    // A fresh direct file reads the flag written by another one.
    EXPECT_TRUE(TQLFDirectINIFile(f).ReadBool("Stats", "Flag", false));
    EXPECT_EQ(plain.ReadString("FtpServer", "ServerName", ""), "Y");
    // Erasing the section removes every key it held.
    EXPECT_TRUE(plain.EraseSection("Stats"));
    EXPECT_FALSE(plain.ValueExists("Stats", "Total"));
}

}  // namespace
