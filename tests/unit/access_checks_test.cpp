#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/QLFPermFacts.h"
#include "accounts/QLFTypesAccessChecks.h"
#include "platform/path_resolve.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;
namespace fs = std::filesystem;

TEST(PlatformPath, NormalizeIsLexical) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a//b/./c/../d/", "/a/b/d"},
        {"/..", "/"},
        {"/", "/"},
        {"", ""},
        {"a/../..", ".."},
        {"a/./", "a"},
        {"a/..", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::NormalizePath(c.in), c.out) << c.in;
}

// A small tree with nested granted and refused folders and links that lead out.
struct Tree {
    TempDir tmp;
    std::string root;  // resolved, so expectations can name physical paths
    TQLFDirAccessRightsList dirs;

    std::string P(const std::string& rel) const { return root + "/" + rel; }
    void Dir(const std::string& rel) { fs::create_directories(P(rel)); }
    void File(const std::string& rel) { testfiles::Write(P(rel), "x"); }
    void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, P(rel)); }
    void Grant(const std::string& rel, const char* rights) {
        dirs.AddEntry({P(rel), TQLFDirAccessRights::GetAccessRightsAsSetList(rights)});
    }

    Tree() : root(platform::ResolvePath(tmp.path)) {
        for (const char* d : {"ftp/pub", "ftp/up/x", "ftp/secret/in", "ftp/flat/sub", "ftp/wonly", "ftp/trash/old",
                              "ftp/trash/kept", "data/pub", "data/public", "data/Pub", "outside"})
            Dir(d);
        for (const char* f : {"ftp/a.txt", "ftp/pub/p.txt", "ftp/up/x/u.txt", "ftp/secret/s.txt", "ftp/flat/f.txt",
                              "ftp/flat/sub/g.txt", "ftp/trash/t.txt", "data/pub/d.txt", "data/public/d.txt",
                              "data/Pub/d.txt", "outside/secret.txt"})
            File(f);
        Link(P("outside"), "ftp/pub/escape");                // folder link out of the tree
        Link("../../outside/secret.txt", "ftp/pub/passwd");  // file link out, relative
        Link(P("outside/new.txt"), "ftp/up/dangling");       // creating through it writes outside
        Link(P("ftp/up/x/u.txt"), "ftp/up/inside");          // file link that stays inside
        Link(P("ftp/pub"), "ftp/linkhome");                  // folder link that stays inside
        Link(P("ftp/loop"), "ftp/loop");

        Grant("ftp", "R----LS-");         // home: read and list everything below
        Grant("ftp/up/", "-W-A-LS-");     // deeper entry decides: write, no read
        Grant("ftp/secret", "--------");  // nothing, although the home has S
        Grant("ftp/flat", "RWDAML--");    // no S: rights stop at this folder
        Grant("ftp/wonly", "-W------");
        Grant("ftp/trash", "--D-MLSK");
        Grant("ftp/trash/kept", "R----LS-");  // an entry below one that may remove folders
        Grant("data/pub", "R----LS-");
    }
};

using Check = bool (TQLFAccessChecks::*)(const std::string&) const;
struct Named {
    Check fn;
    const char* name;
};
const Named kEnter{&TQLFAccessChecks::CheckDIRAccess, "CheckDIRAccess"};
const Named kLink{&TQLFAccessChecks::CheckLinkAccess, "CheckLinkAccess"};
const Named kList{&TQLFAccessChecks::CheckLIST, "CheckLIST"};
const Named kMkd{&TQLFAccessChecks::CheckMAKEDir, "CheckMAKEDir"};
const Named kRmd{&TQLFAccessChecks::CheckDELEDir, "CheckDELEDir"};
const Named kRetr{&TQLFAccessChecks::CheckRETRFile, "CheckRETRFile"};
const Named kStor{&TQLFAccessChecks::CheckSTORFile, "CheckSTORFile"};
const Named kAppe{&TQLFAccessChecks::CheckAPPEFile, "CheckAPPEFile"};
const Named kDele{&TQLFAccessChecks::CheckDELEFile, "CheckDELEFile"};
const Named kAll[] = {kEnter, kLink, kList, kMkd, kRmd, kRetr, kStor, kAppe, kDele};

struct Case {
    Named check;
    std::string path;  // relative to the tree
    bool allowed;
};

void Expect(const Tree& t, const TQLFAccessChecks& checks, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ((checks.*c.check.fn)(t.P(c.path)), c.allowed) << c.check.name << "(" << c.path << ")";
}

TEST(TQLFAccessChecks, EachCheckOverTheTree) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    Expect(t, checks,
           {
               {kEnter, "ftp", true},
               {kEnter, "ftp/pub", true},
               {kEnter, "ftp/secret", false},     // an entry without any right
               {kEnter, "ftp/secret/in", false},  // below it, and it has no S
               {kEnter, "ftp/wonly", true},       // any right lets the folder be entered
               {kList, "ftp", true},
               {kList, "ftp/pub", true},
               {kList, "ftp/a.txt", true},   // a file lists through its folder
               {kList, "ftp/wonly", false},  // W only: entered, not listed
               {kList, "ftp/nope", false},   // the folder must exist
               {kList, "ftp/up/x", true},
               {kRetr, "ftp/a.txt", true},
               {kRetr, "ftp/pub/p.txt", true},
               {kRetr, "ftp/up/x/u.txt", false},  // the deepest entry decides
               {kRetr, "ftp/nope/a.txt", false},  // its folder must exist
               {kStor, "ftp/up/x/new.txt", true},
               {kStor, "ftp/pub/new.txt", false},
               {kAppe, "ftp/up/x/u.txt", true},
               {kAppe, "ftp/a.txt", false},
               {kDele, "ftp/trash/t.txt", true},
               {kDele, "ftp/a.txt", false},
               {kMkd, "ftp/trash/new", true},
               {kMkd, "ftp/trash/old", false},  // exists already
               {kMkd, "ftp/newdir", false},
               {kMkd, "ftp/up/x/new", false},
               {kRmd, "ftp/trash/old", true},
               {kRmd, "ftp/trash", false},       // an entry is never removed, even with K
               {kRmd, "ftp/trash/kept", false},  // nor through K and S on a folder above it
               {kRmd, "ftp/pub", false},
               {kLink, "ftp/linkhome", true},
               {kLink, "ftp/secret", false},
           });
}

TEST(TQLFAccessChecks, WayToEntryOnlyAboveEntriesThatGrant) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    const Named kWay{&TQLFAccessChecks::CheckWayToEntry, "CheckWayToEntry"};
    Expect(t, checks,
           {
               {kWay, "", true},              // above the home
               {kWay, "data", true},          // above data/pub only
               {kWay, "ftp", true},           // above the deeper entries
               {kWay, "ftp/up", false},       // an entry is not a way to itself
               {kWay, "ftp/pub", false},      // no entry below it
               {kWay, "ftp/secret", false},   // an entry granting nothing has no way to it
               {kWay, "data/public", false},  // shares a prefix only
               {kWay, "outside", false},
               {kWay, "ftp/pub/escape", false},  // a link out of the tree
               {kWay, "nope", false},
           });
    EXPECT_TRUE(checks.CheckWayToEntry("/"));
    for (const Named& n : {kList, kMkd, kStor, kRetr})
        EXPECT_FALSE((checks.*n.fn)(t.P("data/") + (n.fn == kMkd.fn ? "new" : "f.txt"))) << n.name;
}

TEST(TQLFAccessChecks, InheritanceOnlyWithSubDir) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    Expect(t, checks,
           {
               {kRetr, "ftp/flat/f.txt", true},       // the entry itself
               {kRetr, "ftp/flat/sub/g.txt", false},  // below it: no S
               {kEnter, "ftp/flat/sub", false},
               {kList, "ftp/flat/f.txt", false},  // a file counts as a folder below the entry
               {kRetr, "ftp/pub/p.txt", true},    // S on the home reaches pub
               {kEnter, "ftp/up/x", true},
           });
    // Without S on the home, nothing below it is reachable any more.
    t.dirs.Entries[0].QLFAccessRights = TQLFDirAccessRights::GetAccessRightsAsSetList("R----L--");
    Expect(t, checks, {{kRetr, "ftp/a.txt", true}, {kRetr, "ftp/pub/p.txt", false}, {kEnter, "ftp/pub", false}});
}

TEST(TQLFAccessChecks, EverySpellingReachesTheSameDecision) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    Expect(t, checks,
           {
               {kEnter, "ftp/pub/", true},
               {kEnter, "ftp//pub///", true},
               {kRetr, "ftp//pub///p.txt", true},
               {kEnter, "ftp/pub/..", false},  // a parent step is refused outright
               {kRetr, "ftp/pub/../../outside/secret.txt", false},
               {kRetr, "ftp/pub/./p.txt", false},
               {kEnter, "data/pub", true},
               {kEnter, "data/public", false},  // shares only a prefix with the entry
               {kRetr, "data/public/d.txt", false},
               {kEnter, "data/Pub", false},  // another folder on a case-sensitive file system
               {kRetr, "data/Pub/d.txt", false},
               {kEnter, "ftp/pub/escape", false},  // links count by their targets
               {kRetr, "ftp/pub/escape/secret.txt", false},
               {kList, "ftp/pub/escape", false},
               {kLink, "ftp/pub/escape", false},
               {kRetr, "ftp/pub/passwd", false},
               {kStor, "ftp/up/dangling", false},  // would create outside
               {kStor, "ftp/up/inside", true},
               {kEnter, "ftp/linkhome", true},
               {kRetr, "ftp/linkhome/p.txt", true},
               {kEnter, "ftp/loop", false},
               {kRetr, "ftp/loop/x", false},
           });
    for (const Named& c : kAll) {
        EXPECT_FALSE((checks.*c.fn)("ftp/pub")) << c.name << ": a relative path";
        EXPECT_FALSE((checks.*c.fn)(t.P("ftp/pub/CON/x"))) << c.name << ": a device name";
        EXPECT_FALSE((checks.*c.fn)(t.P("ftp/pub/a:b"))) << c.name << ": a colon";
        if (c.fn != kLink.fn) {
            EXPECT_FALSE((checks.*c.fn)(t.P("ftp/pub/../pub/p.txt"))) << c.name << ": a parent step";
        }
    }
    // The resolved target, not the spelling, of an escaping link is what counts.
    EXPECT_FALSE(checks.CheckLinkAccess(t.P("ftp/pub/escape/..")));
    EXPECT_TRUE(checks.CheckLinkAccess(t.P("ftp/pub/escape/../ftp/pub")));
}

TEST(TQLFAccessChecks, EntriesAreResolvedToo) {
    Tree t;
    t.Link(t.P("data/pub"), "pubentry");
    TQLFDirAccessRightsList dirs;
    dirs.AddEntry({t.P("pubentry/"), TQLFDirAccessRights::GetAccessRightsAsSetList("R----LS-")});
    dirs.AddEntry({t.root + "//ftp/./flat/../pub", TQLFDirAccessRights::GetAccessRightsAsSetList("R-------")});
    dirs.AddEntry({"relative/entry/", TQLFDirAccessRights::GetAccessRightsAsSetList("RWDAMLSK")});
    TQLFAccessChecks checks(dirs);
    Expect(t, checks,
           {{kRetr, "data/pub/d.txt", true},
            {kRetr, "ftp/pub/p.txt", true},
            {kRetr, "ftp/a.txt", false},
            {kEnter, "outside", false}});
}

TEST(TQLFAccessChecks, FirstEntryWinsTies) {
    Tree t;
    TQLFDirAccessRightsList dirs;
    dirs.AddEntry({t.P("ftp/"), TQLFDirAccessRights::GetAccessRightsAsSetList("R----LS-")});
    dirs.AddEntry({t.P("ftp"), TQLFDirAccessRights::GetAccessRightsAsSetList("RWDAMLSK")});
    TQLFAccessChecks checks(dirs);
    Expect(t, checks, {{kRetr, "ftp/pub/p.txt", true}, {kStor, "ftp/pub/new.txt", false}, {kStor, "ftp/new", false}});
}

TEST(TQLFAccessChecks, ReadOnlyMediaRefusesWritesOnly) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    checks.IsReadOnlyMedia = [](const std::string&) { return true; };
    Expect(t, checks,
           {{kMkd, "ftp/trash/new", false},
            {kRmd, "ftp/trash/old", false},
            {kDele, "ftp/trash/t.txt", false},
            {kStor, "ftp/up/x/new.txt", false},
            {kAppe, "ftp/up/x/u.txt", false},
            {kRetr, "ftp/a.txt", true},
            {kList, "ftp", true}});
}

// A listing decides once per folder what each name in it would get: the same
// answers as the checks of a real new name there.
TEST(TQLFAccessChecks, ChildChecksAgreeWithTheChecksOfANewName) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    for (const char* d : {"ftp", "ftp/pub", "ftp/up", "ftp/up/x", "ftp/secret", "ftp/flat", "ftp/flat/sub",
                          "ftp/wonly", "ftp/trash", "ftp/trash/old", "ftp/trash/kept", "data", "outside",
                          "ftp/linkhome", "ftp/pub/escape"}) {
        const std::string dir = t.P(d), file = dir + "/new.txt", sub = dir + "/newdir";
        EXPECT_EQ(checks.CheckChildFile(dir, fRead), checks.CheckRETRFile(file)) << d;
        EXPECT_EQ(checks.CheckChildFile(dir, fWrite), checks.CheckSTORFile(file)) << d;
        EXPECT_EQ(checks.CheckChildFile(dir, fAppend), checks.CheckAPPEFile(file)) << d;
        EXPECT_EQ(checks.CheckChildFile(dir, fDelete), checks.CheckDELEFile(file)) << d;
        EXPECT_EQ(checks.CheckChildDir(dir, dMake), checks.CheckMAKEDir(sub)) << d;
        EXPECT_EQ(checks.CheckChildDir(dir, dDelete), checks.CheckDELEDir(sub)) << d;
    }
}

// RFC 3659 perm letters from the tree's rights (see Tree for what each entry grants).
TEST(QLFPermFacts, LettersFollowTheChecksOfEachCommand) {
    Tree t;
    TQLFAccessChecks checks(t.dirs);
    struct Case {
        const char* path;
        bool isDir;
        const char* perm;
    } cases[] = {
        {"ftp/a.txt", false, "r"},               // the home: read and list
        {"ftp/up/x/u.txt", false, "aw"},         // write and append, no read
        {"ftp/flat/f.txt", false, "adfrw"},      // rename needs delete and read
        {"ftp/flat/sub/g.txt", false, ""},       // no S on the entry above
        {"ftp/trash/t.txt", false, "d"},         // delete without read: no rename
        {"ftp/pub/passwd", false, ""},           // a link out of the tree
        {"ftp/pub/escape", true, ""},
        {"ftp", true, "el"},
        {"ftp/pub", true, "el"},
        {"ftp/up", true, "cel"},
        {"ftp/wonly", true, "ce"},               // entered, not listed
        {"ftp/flat", true, "celp"},              // no S: no folder made below it
        {"ftp/flat/sub", true, ""},
        {"ftp/secret", true, ""},
        {"ftp/trash", true, "elmp"},             // an entry is never removed
        {"ftp/trash/old", true, "deflmp"},
        {"ftp/trash/kept", true, "el"},
    };
    for (const Case& c : cases) {
        const std::string p = t.P(c.path);
        EXPECT_EQ(c.isDir ? QLFFolderPermFacts(checks, p) : QLFFilePermFacts(checks, p), c.perm) << c.path;
    }
    // Read-only media: what writes or removes goes.
    checks.IsReadOnlyMedia = [](const std::string&) { return true; };
    EXPECT_EQ(QLFFolderPermFacts(checks, t.P("ftp/trash/old")), "el");
    EXPECT_EQ(QLFFilePermFacts(checks, t.P("ftp/flat/f.txt")), "r");
}

TEST(PlatformPath, ResolveFollowsLinksLikeTheKernel) {
    Tree t;
    struct Case {
        std::string in, out;
    } cases[] = {
        {t.P("ftp//pub/./p.txt"), t.P("ftp/pub/p.txt")},
        {t.P("ftp/pub/escape/secret.txt"), t.P("outside/secret.txt")},
        {t.P("ftp/pub/escape/.."), t.root},  // ".." of a link is its target's parent
        {t.P("ftp/up/dangling"), t.P("outside/new.txt")},
        {t.P("ftp/nope/../pub/"), t.P("ftp/pub")},
        {t.P("ftp/pub/passwd"), t.P("outside/secret.txt")},
        {t.P("ftp/loop"), ""},
        {"ftp/pub", ""},
        {"/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::ResolvePath(c.in), c.out) << c.in;
}

TEST(QLFCheckDblDotPath, Spellings) {
    struct Case {
        const char* path;
        bool refused;
    } cases[] = {{"/srv/../etc", true}, {"/srv/./x", true},      {"/srv/x/..", true},  {"/srv/x/.", true},
                 {"/srv/x./y", true},   {"/srv/.hidden", false}, {"/srv/a..b", false}, {"/srv/x", false}};
    for (const Case& c : cases) EXPECT_EQ(QLFCheckDblDotPath(c.path), c.refused) << c.path;
}

TEST(QLFIsUsablePath, WindowsRulesKept) {
    struct Case {
        const char* path;
        bool usable;
    } cases[] = {{"/srv/ftp/a.txt", true}, {"/srv/con/x", false},    {"/srv/CON", false},  {"/srv/CONSOLE", true},
                 {"/srv/LPT9/x", false},   {"/srv/CLOCK$/x", false}, {"/srv/a:b", false},  {"/srv/a|b", false},
                 {"/srv/a\tb", false},     {"/srv/a<b", false},      {"/srv/\"a\"", false}};
    for (const Case& c : cases) EXPECT_EQ(QLFIsUsablePath(c.path), c.usable) << c.path;
}

}  // namespace
