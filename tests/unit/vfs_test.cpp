#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "listing/QLFTypesFtpBuildDirVFS.h"
#include "monitor/QLFTypesLinkedOSFile.h"
#include "platform/path_resolve.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;

const std::string kHome = "/srv/ftp/ann/";

TEST(VirtualFolders, PathsMapThroughTheLinks) {
    const TQLFLinkedOSFileList statics = {{"docs", "/data/docs/"}, {"a", "/srv/ftp/ann/b/"}, {"b", "/data/b/"},
                                          {"Home", "~"}};
    const TQLFLinkedOSFileList shortCuts = {{"pics", "/data/pics/"}};
    const std::set<std::string> existing = {"/data/docs", "/data/docs/2014", "/srv/ftp/ann", "/srv/ftp/ann/b",
                                            "/data/pics", "/data/b"};
    auto exists = [&](const std::string& p) {
        return existing.count(p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p) > 0;
    };
    struct Case {
        const char* in;
        bool treatAsLinks;
        const char* out;  // null: unchanged, no link applied
    } cases[] = {
        {"/srv/ftp/ann/docs/2014/", false, "/data/docs/2014/"},
        {"/srv/ftp/ann/docs", false, "/data/docs"},  // the link itself, named last
        {"/srv/ftp/ann/pics/a.jpg", false, "/data/pics/a.jpg"},
        {"/srv/ftp/ann/~/a.txt", false, "/srv/ftp/ann/a.txt"},
        {"/srv/ftp/ann/sub/Home", false, "/srv/ftp/ann"},
        // Through two links, whatever their order in the list.
        {"/srv/ftp/ann/sub/Home/docs/new.txt", false, "/data/docs/new.txt"},
        // Shown as folders, links live only directly below the home folder.
        {"/srv/ftp/ann/sub/docs/x", false, nullptr},
        {"/srv/ftp/ann/sub/docs/x", true, "/data/docs/x"},
        // With links in every folder, the last one passed leads on.
        {"/data/docs/docs/", true, "/data/docs/"},
        // Whole components, exact case.
        {"/srv/ftp/ann/docsx/y", false, nullptr},
        {"/srv/ftp/ann/DOCS/y", false, nullptr},
        // Once the path is reachable, a link name in the target's own path stays as it is.
        {"/srv/ftp/ann/a/new.txt", false, "/srv/ftp/ann/b/new.txt"},
    };
    for (const Case& c : cases) {
        bool done = true;
        const std::string got = QLFCheckIfLinkInPath(c.in, kHome, c.treatAsLinks, statics, shortCuts, exists, done);
        EXPECT_EQ(got, c.out ? c.out : c.in) << c.in;
        EXPECT_EQ(done, c.out != nullptr) << c.in;
    }
}

TEST(VirtualFolders, PhysicalPathsShowBelowTheirLinks) {
    const TQLFLinkedOSFileList statics = {{"data", "/data/"}, {"docs", "/data/docs/"}, {"s", "/data/pics/"},
                                          {"Home", "~"}};
    const TQLFLinkedOSFileList shortCuts = {{"pics", "/data/pics/"}};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/data/docs/2014", "/srv/ftp/ann/docs/2014"},  // the longest target
        {"/data/docs/", "/srv/ftp/ann/docs/"},
        {"/data/docsx", "/srv/ftp/ann/data/docsx"},
        {"/data/pics/a", "/srv/ftp/ann/pics/a"},  // a shortcut wins a tie
        {"/elsewhere", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFLinkedShownPath(c.in, kHome, statics, shortCuts), c.out) << c.in;
}

TEST(VirtualFolders, LinksFileLines) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        const char* path;
    } cases[] = {
        {" docs | /data/%uname/docs \r", true, "docs", "/data/ann/docs"},
        {"%UNAME's|/x", true, "ann's", "/x"},
        {"a|b|c", true, "a", "b|c"},
        {"|/x", true, "", "/x"},
        {"name|  ", false, "", ""},
        {"no bar", false, "", ""},
    };
    for (const Case& c : cases) {
        TQLFLinkedOSFile link;
        ASSERT_EQ(QLFParseLinksFileLine(c.line, "ann", &link), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(link.FLinkOSName, c.name) << c.line;
        EXPECT_EQ(link.FLinkOSPath, c.path) << c.line;
    }
}

// A home with folder links in and out of the rights, and a links file.
class SessionLinks : public ::testing::Test {
protected:
    void SetUp() override {
        root = platform::ResolvePath(tmp.path) + "/";
        for (const char* d : {"home/sub", "shared", "extra", "secret"}) fs::create_directories(root + d);
        fs::create_directory_symlink(root + "shared", root + "home/docs");
        fs::create_directory_symlink(root + "shared", root + "home/sub/again");  // same target, other name
        fs::create_directory_symlink(root + "secret", root + "home/hidden");
        fs::create_directory_symlink(root + "extra", root + "home/.dot");
        testfiles::Write(root + "secret/key", "k");
        fs::create_symlink(root + "secret/key", root + "home/pw");
        testfiles::Write(root + "home/links.txt", "extra|" + root + "extra\nnope|" + root + "secret\nmissing|" +
                                                      root + "gone\n%UNAME|~\n");
        u.FAccountName = "ann";
        u.FVFSSystemEnabled = u.FVFSResolveLinkFilesEnabled = u.FVFSAddLinksFromFileEnabled = true;
        u.FVFSAutoAddHomeLinkEnabled = true;
        u.FVFSAddLinksFromFileValue = "links.txt";
        for (const char* d : {"home/", "shared/", "extra/"})
            u.Directories.AddEntry({root + d, TQLFDirAccessRights::GetAccessRightsAsSetList("R----LS-")});
        place.sHomeDir = place.sCurrentDir = root + "home/";
        place.FLogUserError = [this](const std::string& t) { logged.push_back(t); };
    }
    std::vector<std::string> Static() const {
        std::vector<std::string> out;
        for (const TQLFLinkedOSFile& l : u.QLFLinkedOSFileList_StaticLinks)
            out.push_back(l.FLinkOSName + "=" + l.FLinkOSPath);
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp;
    std::string root;
    TQLFOnlineUser u{false, false};
    TQLFVFSPlace place;
    std::vector<std::string> logged;
};

TEST_F(SessionLinks, BuiltFromTheLinksFileAndTheGrantedFolderLinks) {
    QLFBuildSessionLinks(u, place, root + "home/sub/");
    // No "Home": the last link of the file already leads home. Nothing leads to secret but "nope",
    // which the file names; only a listing or a check ever lets it through.
    EXPECT_EQ(Static(), (std::vector<std::string>{".dot=" + root + "extra/", "again=" + root + "shared/",
                                                  "ann=~", "docs=" + root + "shared/", "extra=" + root + "extra/",
                                                  "nope=" + root + "secret/"}));
    EXPECT_EQ(u.QLFLinkedOSFileList_ShortCuts.size(), 2u);  // one per target
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "VFS: No access-rights have been defined for VFS-Name:[missing] with VFS-Path:[" + root +
                             "gone] under Account-Name:[ann] with the VFS-LinkFile:[" + root + "home/links.txt]");

    u.FTweakDontShowHiddenFiles = true;
    u.FVFSAddLinksFromFileEnabled = false;
    QLFBuildSessionLinks(u, place, root + "home/");
    EXPECT_EQ(Static(), (std::vector<std::string>{"Home=~", "docs=" + root + "shared/"}));

    u.FVFSSystemEnabled = false;
    QLFBuildSessionLinks(u, place, root + "home/");
    EXPECT_TRUE(u.QLFLinkedOSFileList_StaticLinks.empty());
}

TEST_F(SessionLinks, OnlyVirtualFoldersThemselvesAreLinks) {
    QLFBuildSessionLinks(u, place, root + "home/");
    fs::create_directory(root + "home/sub/extra");
    struct Case {
        std::string path;
        bool link;
    } cases[] = {
        {root + "home/docs", true},        // a folder link
        {root + "home/extra/", true},      // a links-file entry: nothing on disk
        {root + "home/sub/extra", false},  // a real folder of the same name
        {root + "home/sub", false},
        {root + "home/pw", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFIsSessionLink(u, c.path), c.link) << c.path;
}

}  // namespace
