/*
 * Checks how folder listings are built: Unix-style long lines, names only, and machine lines of
 * facts. It also covers the session filters that shape them (hidden names, list and folder rights,
 * a protected folder, link checks, virtual folders) and the cache that serves bare long listings.
 * The Listing fixture creates a fixed tree with set modification times, pins TZ to UTC and passes
 * a fixed "now" through the options, so every date prints the same way on any machine and at any
 * time. ListingLinks adds symlinks pointing inside and outside the tree, and ListingCache attaches
 * a TQLFDirCacheList. The last test checks that platform::ListDirectory, on a large folder,
 * returns each entry once with its own facts.
 */
#include "listing/QLFTypesFtpBuildDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/dir_list.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;

// Converts a UTC calendar time to epoch seconds with timegm, which ignores TZ; for example
// At(2024, 6, 15, 12, 0) is noon UTC on that day.
int64_t At(int y, int mo, int d, int h, int mi) {
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return int64_t(timegm(&tm));
}

// Passed as tNow, so whether a line shows a clock time or a year depends on this value and not on
// when the test runs.
const int64_t kNow = At(2024, 6, 15, 12, 0);

// Sets both the access and modification times; AT_SYMLINK_NOFOLLOW makes a symlink keep its own
// times rather than change its target's.
void SetTime(const std::string& path, int64_t t) {
    struct timespec ts[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeFile(const std::string& path, size_t size, int64_t t) {
    testfiles::Write(path, std::string(size, 'x'));
    SetTime(path, t);
}

void MakeDir(const std::string& path, int64_t t) {
    fs::create_directory(path);
    SetTime(path, t);
}

// Ends every line, the last one included, with CR LF, as the listings do.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

// Dates print in local time: the tests pin the zone to UTC.
class Listing : public ::testing::Test {
protected:
    // Records whether TZ was set at all, so TearDown can restore it or unset it; tzset makes the C
    // library's local-time functions use the new zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        FOldTZ = tz ? tz : "";
        FHadTZ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        root = dir.path + "/";
        MakeFile(dir / "a.txt", 1234, At(2024, 3, 7, 14, 5));
        MakeFile(dir / "B.TXT", 0, At(2023, 12, 20, 9, 15));  // earlier year, under 180 days
        MakeFile(dir / "old.log", 5, At(2023, 12, 1, 0, 0));  // earlier year, 197 days
        MakeFile(dir / "run.exe", 10, At(2024, 6, 15, 8, 30));
        // Dated after kNow, so its line shows the year rather than a time.
        MakeFile(dir / "future.txt", 7, At(2024, 6, 16, 0, 0));
        MakeFile(dir / ".hidden", 3, At(2024, 5, 1, 23, 59));
        MakeDir(dir / "sub", At(2024, 6, 1, 10, 30));
        MakeDir(dir / "Beta", At(2023, 1, 2, 8, 0));
        MakeDir(dir / ".hdir", At(2024, 2, 29, 6, 7));
    }
    void TearDown() override {
        if (FHadTZ)
            setenv("TZ", FOldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Default options except for the pinned "now".
    TQLFListOptions Opts() const {
        TQLFListOptions o;
        o.tNow = kNow;
        return o;
    }
    std::string List(const std::string& path, const TQLFListOptions& o, bool detailed = true,
                     const std::string& params = "") {
        return QLFBuildListing(path, params, o, detailed).sText;
    }

    TempDir dir;
    std::string root;

private:
    std::string FOldTZ;
    bool FHadTZ = false;
};

// Folders come first, then files, each group in byte order, so ".hdir" < "Beta" < "sub" and
// "B.TXT" < "a.txt". A date up to 179 days back shows the time: B.TXT is 178 days before kNow,
// while old.log is 197 days back and shows 2023. run.exe gets execute bits from its extension.
const std::string kFull = Lines({
    "drwxr-xr-x   1 ftp      ftp             0 Feb 29 06:07 .hdir",
    "drwxr-xr-x   1 ftp      ftp             0 Jan 02  2023 Beta",
    "drwxr-xr-x   1 ftp      ftp             0 Jun 01 10:30 sub",
    "-rw-r--r--   1 ftp      ftp             3 May 01 23:59 .hidden",
    "-rw-r--r--   1 ftp      ftp             0 Dec 20 09:15 B.TXT",
    "-rw-r--r--   1 ftp      ftp          1234 Mar 07 14:05 a.txt",
    "-rw-r--r--   1 ftp      ftp             7 Jun 16  2024 future.txt",
    "-rw-r--r--   1 ftp      ftp             5 Dec 01  2023 old.log",
    "-rwxr-xr-x   1 ftp      ftp            10 Jun 15 08:30 run.exe",
});

TEST_F(Listing, LongFormatOfAFolder) {
    // A listable folder gives bCanList true and no message to send.
    TQLFListing l = QLFBuildListing(root, "", Opts(), true);
    EXPECT_TRUE(l.bCanList);
    EXPECT_TRUE(l.sMsgToSend.empty());
    EXPECT_EQ(l.sText, kFull);
}

TEST_F(Listing, HiddenNamesFollowTheSessionOption) {
    TQLFListOptions o = Opts();
    o.bShowHidden = false;
    EXPECT_EQ(List(root, o), Lines({
                                 "drwxr-xr-x   1 ftp      ftp             0 Jan 02  2023 Beta",
                                 "drwxr-xr-x   1 ftp      ftp             0 Jun 01 10:30 sub",
                                 "-rw-r--r--   1 ftp      ftp             0 Dec 20 09:15 B.TXT",
                                 "-rw-r--r--   1 ftp      ftp          1234 Mar 07 14:05 a.txt",
                                 "-rw-r--r--   1 ftp      ftp             7 Jun 16  2024 future.txt",
                                 "-rw-r--r--   1 ftp      ftp             5 Dec 01  2023 old.log",
                                 "-rwxr-xr-x   1 ftp      ftp            10 Jun 15 08:30 run.exe",
                             }));
    // "-a" asks for nothing more.
    EXPECT_EQ(List(root, o, true, "-a"), List(root, o));
}

TEST_F(Listing, ShortFormatAndSwitches) {
    const std::string names = Lines({".hdir", "Beta", "sub", ".hidden", "B.TXT", "a.txt", "future.txt", "old.log",
                                     "run.exe"});
    // Without the detailed flag only names are listed; "-l", alone or combined as "-La", switches
    // to long lines, while "-a" alone does not.
    EXPECT_EQ(List(root, Opts(), false), names);
    EXPECT_EQ(List(root, Opts(), false, "-l"), kFull);
    EXPECT_EQ(List(root, Opts(), false, "-La"), kFull);
    EXPECT_EQ(List(root, Opts(), false, "-a"), names);
}

// The first word counts as switches only if it starts with "-". The rest, trimmed at both ends but
// with inner spaces kept, becomes the folder or mask. "-l" turns on detail. A request is cacheable
// only if it is detailed and has no switches and no folder, as in the first row.
TEST(ListParams, Table) {
    struct Case {
        const char* params;
        bool detailedIn;
        const char* sw;
        const char* dir;
        bool detailed, cacheable;
    } cases[] = {
        {"", true, "", "", true, true},
        {"", false, "", "", false, false},
        {"-la sub", true, "-la", "sub", true, false},
        {"-l", false, "-l", "", true, false},
        {"-a  my dir ", false, "-a", "my dir", false, false},
        {"  *.txt ", true, "", "*.txt", true, false},
        {"docs/x", false, "", "docs/x", false, false},
    };
    for (const Case& c : cases) {
        TQLFListRequest r = QLFParseListParams(c.params, c.detailedIn);
        EXPECT_EQ(r.sParamSW, c.sw) << c.params;
        EXPECT_EQ(r.sParamDir, c.dir) << c.params;
        EXPECT_EQ(r.bDetailed, c.detailed) << c.params;
        EXPECT_EQ(r.bCacheable, c.cacheable) << c.params;
    }
}

TEST_F(Listing, LongTextDatesSizesAndPermissions) {
    struct Case {
        bool dir;
        const char* name;
        int64_t size;
        int64_t t;
        const char* text;
    } cases[] = {
        {false, "a", 0, kNow, "-rw-r--r--   1 ftp      ftp             0 Jun 15 12:00 "},
        {false, "a", 0, kNow + 60, "-rw-r--r--   1 ftp      ftp             0 Jun 15  2024 "},
        {false, "a", 0, At(2024, 1, 1, 0, 0), "-rw-r--r--   1 ftp      ftp             0 Jan 01 00:00 "},
        {false, "a", 0, kNow - 179 * 86400, "-rw-r--r--   1 ftp      ftp             0 Dec 19 12:00 "},
        {false, "a", 0, kNow - 180 * 86400, "-rw-r--r--   1 ftp      ftp             0 Dec 18  2023 "},
        {false, "a", 0, At(2023, 6, 15, 12, 0), "-rw-r--r--   1 ftp      ftp             0 Jun 15  2023 "},
        {false, "big.iso", 123456789012LL, kNow, "-rw-r--r--   1 ftp      ftp   123456789012 Jun 15 12:00 "},
        {false, "x.Bat", 1, kNow, "-rwxr-xr-x   1 ftp      ftp             1 Jun 15 12:00 "},
        {false, "x.COM", 1, kNow, "-rwxr-xr-x   1 ftp      ftp             1 Jun 15 12:00 "},
        {false, "x.exe.txt", 1, kNow, "-rw-r--r--   1 ftp      ftp             1 Jun 15 12:00 "},
        {true, "d.exe", 0, kNow, "drwxr-xr-x   1 ftp      ftp             0 Jun 15 12:00 "},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFLongText(c.dir, c.name, c.size, c.t, kNow), c.text) << c.name << c.t;
}

// Masks match names case-insensitively ("*.txt" finds B.TXT, "[ab]*" finds Beta), "?" matches
// exactly one character, and folders still come first. A path naming one file or folder lists that
// entry itself, not a folder's contents, and a mask that matches nothing gives empty text.
TEST_F(Listing, Masks) {
    struct Case {
        const char* path;
        bool detailed;
        const char* text;
    } cases[] = {
        {"*.txt", false, "B.TXT\r\na.txt\r\nfuture.txt\r\n"},
        {"?.txt", false, "B.TXT\r\na.txt\r\n"},
        {"[ab]*", false, "Beta\r\nB.TXT\r\na.txt\r\n"},
        {"a.txt", true, "-rw-r--r--   1 ftp      ftp          1234 Mar 07 14:05 a.txt\r\n"},
        {"sub", true, "drwxr-xr-x   1 ftp      ftp             0 Jun 01 10:30 sub\r\n"},
        {"nothing*", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(List(root + c.path, Opts(), c.detailed), c.text) << c.path;
}

TEST_F(Listing, LowerCaseNamesSortAfterLowering) {
    TQLFListOptions o = Opts();
    o.bLowerCase = true;
    o.bShowHidden = false;
    // Names are lowered before sorting, so "b.txt" now follows "a.txt", whereas "B.TXT" came first
    // in kFull.
    EXPECT_EQ(List(root, o, false), Lines({"beta", "sub", "a.txt", "b.txt", "future.txt", "old.log", "run.exe"}));
}

// An empty or missing folder, or a mask in a missing folder, still counts as listable with empty
// text; a refusal from FCanList, an empty path and a device are not listable.
TEST_F(Listing, EmptyMissingRefusedAndDevices) {
    fs::create_directory(dir / "empty");
    struct Case {
        std::string path;
        bool refuse;
        bool canList;
    } cases[] = {
        {root + "empty/", false, true},
        {root + "missing/", false, true},
        {root + "missing/*.txt", false, true},
        {root, true, false},
        {"", false, false},
        {"/dev/null", false, false},
    };
    for (const Case& c : cases) {
        TQLFListOptions o = Opts();
        if (c.refuse) o.FCanList = [](const std::string&) { return false; };
        TQLFListing l = QLFBuildListing(c.path, "", o, true);
        EXPECT_EQ(l.bCanList, c.canList) << c.path;
        EXPECT_EQ(l.sText, "") << c.path;
    }
}

TEST_F(Listing, FoldersWithoutRightsAndTheProtectedFolderAreLeftOut) {
    TQLFListOptions o = Opts();
    o.bShowHidden = false;
    // FDirVisible is asked with folder paths that end in "/". sProtectedDir, given without a
    // trailing slash, still hides "sub".
    o.FDirVisible = [&](const std::string& d) { return d != root + "Beta/"; };
    o.sProtectedDir = root + "sub";
    EXPECT_EQ(List(root, o, false), Lines({"B.TXT", "a.txt", "future.txt", "old.log", "run.exe"}));
    o.FDirVisible = nullptr;
    o.sProtectedDir = root;
    o.bProtectChildren = true;
    // With bProtectChildren set and the listed folder itself protected, nothing is shown.
    EXPECT_EQ(List(root, o, false), "");
}

TEST_F(Listing, NamesThatWouldForgeLinesAreLeftOut) {
    fs::create_directory(dir / "x");
    // A name containing CR LF could pass for an extra listing line, so the entry is dropped.
    testfiles::Write(dir / "x/evil\r\n-rw-r--r-- forged", "");
    testfiles::Write(dir / "x/fine", "");
    EXPECT_EQ(List(root + "x/", Opts(), false), "fine\r\n");
}

class ListingLinks : public Listing {
protected:
    // docs points to a folder outside the tree, s.lnk to a file outside it and dangling to
    // nothing, while "in" reaches the inner folder through a ".." spelling.
    void SetUp() override {
        Listing::SetUp();
        target = outside.path + "/";
        MakeFile(outside / "secret.txt", 42, At(2024, 6, 2, 1, 2));
        SetTime(outside.path, At(2024, 4, 4, 4, 4));
        ASSERT_EQ(symlink(outside.path.c_str(), (dir / "docs").c_str()), 0);
        ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), (dir / "s.lnk").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
        fs::create_directory(dir / "inner");
        SetTime(dir / "inner", At(2024, 6, 14, 0, 0));
        ASSERT_EQ(symlink("sub/../inner", (dir / "in").c_str()), 0);  // a spelling with "..", inside
    }
    // Records every path the link check is asked about; the outside folder is allowed only when
    // allow is true, and anything under root is always allowed.
    TQLFListOptions OnlyOutside(bool allow) {
        TQLFListOptions o = Opts();
        o.bShowHidden = false;
        o.FLinkAllowed = [this, allow](const std::string& d) {
            seen.push_back(d);
            return d == target ? allow : d.compare(0, root.size(), root) == 0;
        };
        return o;
    }
    TempDir outside;
    std::string target;
    std::vector<std::string> seen;
};

TEST_F(ListingLinks, AllowedLinksShowAsFoldersOrFiles) {
    // An allowed link shows the kind, size and time of what it resolves to: docs takes the outside
    // folder's Apr 04 time, "in" takes inner's time and s.lnk shows 42 bytes. It sorts among the
    // folders or files of that kind; the dangling link is left out.
    EXPECT_EQ(List(root, OnlyOutside(true)),
              Lines({
                  "drwxr-xr-x   1 ftp      ftp             0 Jan 02  2023 Beta",
                  "drwxr-xr-x   1 ftp      ftp             0 Apr 04 04:04 docs",
                  "drwxr-xr-x   1 ftp      ftp             0 Jun 14 00:00 in",
                  "drwxr-xr-x   1 ftp      ftp             0 Jun 14 00:00 inner",
                  "drwxr-xr-x   1 ftp      ftp             0 Jun 01 10:30 sub",
                  "-rw-r--r--   1 ftp      ftp             0 Dec 20 09:15 B.TXT",
                  "-rw-r--r--   1 ftp      ftp          1234 Mar 07 14:05 a.txt",
                  "-rw-r--r--   1 ftp      ftp             7 Jun 16  2024 future.txt",
                  "-rw-r--r--   1 ftp      ftp             5 Dec 01  2023 old.log",
                  "-rwxr-xr-x   1 ftp      ftp            10 Jun 15 08:30 run.exe",
                  "-rw-r--r--   1 ftp      ftp            42 Jun 02 01:02 s.lnk",
              }));
    // The check is asked about resolved folders only, never about a spelling.
    for (const std::string& d : seen) EXPECT_TRUE(d == target || d == root + "inner/") << d;
}

// With the outside refused, docs, s.lnk and dangling vanish from both formats, while "in", which
// resolves inside the tree, stays.
TEST_F(ListingLinks, RefusedLinksRevealNothing) {
    for (bool detailed : {true, false}) {
        std::string text = List(root, OnlyOutside(false), detailed);
        EXPECT_EQ(text.find("docs"), std::string::npos);
        EXPECT_EQ(text.find("s.lnk"), std::string::npos);
        EXPECT_EQ(text.find("dangling"), std::string::npos);
        EXPECT_NE(text.find("in\r\n"), std::string::npos);
    }
    TQLFListOptions o = Opts();  // no link check given: no link at all
    // Without an FLinkAllowed callback, even the link that resolves inside the tree is left out.
    EXPECT_EQ(List(root + "*", o, false).find("in\r\n"), std::string::npos);
}

TEST_F(ListingLinks, TreatedAsLinksAndShortFormat) {
    TQLFListOptions o = OnlyOutside(true);
    o.bTreatAsLinks = true;
    // Maps the resolved folder to the path shown after "->".
    o.FShowPath = [this](const std::string& p) { return p == target ? std::string("/docs") : p; };
    const std::string text = List(root + "d*", o);
    // With bTreatAsLinks, an allowed folder link becomes a kQLFLinkText line naming its target
    // instead of a folder line.
    EXPECT_EQ(text, std::string(kQLFLinkText) + "docs -> /docs\r\n");
    // Names only: links sort among the files.
    EXPECT_EQ(List(root + "*s*", OnlyOutside(true), false), Lines({"sub", "docs", "s.lnk"}));
    // Folder links that are virtual folders are left to those; file links stay.
    o = OnlyOutside(true);
    o.bLinksAsVirtualFolders = true;
    EXPECT_EQ(List(root + "*s*", o, false), Lines({"sub", "s.lnk"}));
}

TEST_F(ListingLinks, SessionVirtualFolders) {
    TQLFListOptions o = OnlyOutside(true);
    o.sHomeDir = root;
    o.sCurrentDir = root;
    // "~" stands for the home folder. gone points to a folder that does not exist, and zz points
    // outside both root and the allowed target, so the link check refuses zz and FOnLinkRefused
    // reports it.
    o.Links = {{"Home", "~"}, {"shared", target}, {"gone", root + "gone/"}, {"zz", "/etc/"}};
    std::vector<std::string> refused;
    o.FOnLinkRefused = [&](const TQLFListLink& l) { refused.push_back(l.FLinkOSName); };
    struct Case {
        std::string folder;
        bool treatAsLinks;
        std::string text;
    } cases[] = {
        // Away from home, links shown as folders: only the link to home.
        {root + "sub/", false, std::string(kQLFLinkText) + "Home\r\n"},
        {root + "*h*", false,
         std::string("drwxr-xr-x   1 ftp      ftp             0 Apr 04 04:04 shared\r\n") + kQLFLinkText + "Home\r\n"},
        {root + "sub/", true,
         std::string(kQLFLinkText) + "Home\r\n" + kQLFLinkText + "gone -> " + root + "gone/\r\n" + kQLFLinkText +
             "shared -> " + target + "\r\n"},
        {root + "g*", false, std::string(kQLFMissingDirText) + "gone\r\n"},
    };
    // The cases exercise each rule. From sub/ only Home is shown. At home, the mask "*h*" shows
    // shared as an ordinary folder line with its target's time, and Home as a link line.
    // bTreatAsLinks lists every allowed link with "->" and its target, in name order. A link to a
    // missing folder is shown with kQLFMissingDirText.
    for (const Case& c : cases) {
        o.bTreatAsLinks = c.treatAsLinks;
        EXPECT_EQ(List(c.folder, o), c.text) << c.folder;
    }
    EXPECT_FALSE(refused.empty());
    // Every refusal, however often it came, concerns zz alone.
    for (const std::string& r : refused) EXPECT_EQ(r, "zz");
    // A virtual folder is a folder of the listing: one without rights is left out too.
    o.bTreatAsLinks = false;
    o.FDirVisible = [this](const std::string& d) { return d != root + "shared/"; };
    // shared is dropped for lack of rights; Home is still listed as a link.
    EXPECT_EQ(List(root + "*h*", o), std::string(kQLFLinkText) + "Home\r\n");
}

TEST_F(ListingLinks, FolderLinksForTheHomeFolder) {
    // Gathers only folder links that the check allows, each with its resolved path ending in "/";
    // the file link and the dangling one are not included. The order of the results is not
    // asserted, hence the sort. With the outside refused, only "in" is left.
    std::vector<TQLFListLink> links = QLFFolderLinks(dir.path, OnlyOutside(true).FLinkAllowed);
    ASSERT_EQ(links.size(), 2u);
    std::sort(links.begin(), links.end(), [](auto& a, auto& b) { return a.FLinkOSName < b.FLinkOSName; });
    EXPECT_EQ(links[0].FLinkOSName, "docs");
    EXPECT_EQ(links[0].FLinkOSPath, target);
    EXPECT_EQ(links[1].FLinkOSPath, root + "inner/");
    EXPECT_TRUE(QLFFolderLinks(dir.path, OnlyOutside(false).FLinkAllowed).size() == 1);
}

// --- the cache ------------------------------------------------------------------

class ListingCache : public Listing {
protected:
    // Attaches the cache to a bare detailed request, the only kind OnlyABareLongListingIsCached
    // lets into it.
    TQLFListing Bare(const std::string& folder, TQLFListOptions o) {
        o.pCache = &cache;
        return QLFBuildListing(folder, "", o, true);
    }
    TQLFDirCacheList cache;
};

TEST_F(ListingCache, BareListIsServedFromTheCacheUntilInvalidated) {
    TQLFListing first = Bare(root, Opts());
    EXPECT_FALSE(first.bFromCache);
    ASSERT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Entries()[0].sPath, root);
    // A fresh entry's TTLSecs starts at 300 by default; with iCacheExpiresMinutes = 1 it starts at
    // 60 and drops by one for each UpdateList call, as EntriesExpireByTicks shows.
    EXPECT_EQ(cache.Entries()[0].TTLSecs, 300);

    MakeFile(dir / "new.txt", 1, kNow);  // not seen while the entry lives
    TQLFListing second = Bare(root, Opts());
    EXPECT_TRUE(second.bFromCache);
    EXPECT_EQ(second.sText, kFull);
    // Each request served from the entry counts as one hit; hit counts decide eviction.
    EXPECT_EQ(cache.Entries()[0].iHitCount, 1);

    cache.RemoveCache(root + "sub/..");  // any spelling of the folder
    EXPECT_EQ(cache.Count(), 0);
    TQLFListing third = Bare(root, Opts());
    EXPECT_FALSE(third.bFromCache);
    EXPECT_NE(third.sText.find("new.txt"), std::string::npos);
}

TEST_F(ListingCache, OnlyABareLongListingIsCached) {
    TQLFListOptions o = Opts();
    o.pCache = &cache;
    QLFBuildListing(root, "", o, false);       // NLST
    QLFBuildListing(root, "-l", o, false);     // NLST -l
    QLFBuildListing(root + "*.txt", "*.txt", o, true);
    QLFBuildListing(root + "sub/", "sub", o, true);
    EXPECT_EQ(cache.Count(), 0);
}

// The cache holds the full listing and hidden names are filtered for each request. A session that
// hides them fills the cache first, and a session that shows them then gets a hit that still
// includes .hidden.
TEST_F(ListingCache, HiddenFilesAreFilteredPerSession) {
    TQLFListOptions hide = Opts();
    hide.bShowHidden = false;
    const std::string hidden = Bare(root, hide).sText;
    EXPECT_EQ(hidden.find(".hidden"), std::string::npos);
    TQLFListing shown = Bare(root, Opts());
    EXPECT_TRUE(shown.bFromCache);
    EXPECT_EQ(shown.sText, kFull);
    EXPECT_EQ(Bare(root, hide).sText, hidden);
}

// A hit from a session with no link check leaves docs out even though the session that filled the
// cache could see it.
TEST_F(ListingCache, LinksAreJudgedPerSessionOnAHit) {
    TempDir outside;
    ASSERT_EQ(symlink(outside.path.c_str(), (dir / "docs").c_str()), 0);
    TQLFListOptions allowed = Opts();
    allowed.FLinkAllowed = [](const std::string&) { return true; };
    EXPECT_NE(Bare(root, allowed).sText.find(" docs\r\n"), std::string::npos);
    TQLFListing refused = Bare(root, Opts());
    EXPECT_TRUE(refused.bFromCache);
    EXPECT_EQ(refused.sText, kFull);
}

TEST_F(ListingCache, EntriesExpireByTicks) {
    TQLFListOptions o = Opts();
    o.iCacheExpiresMinutes = 1;
    Bare(root, o);
    // After 59 ticks the entry lives with TTLSecs 1; the 60th tick removes it.
    for (int i = 0; i < 59; ++i) cache.UpdateList();
    EXPECT_TRUE(cache.IsPathCached(root));
    EXPECT_EQ(cache.Entries()[0].TTLSecs, 1);
    cache.UpdateList();
    EXPECT_FALSE(cache.IsPathCached(root));
}

// When adding a folder would exceed iCacheMaxDirs, the entry with the fewest hits goes: f2 has
// none, f1 has one.
TEST_F(ListingCache, TheLeastUsedFolderMakesRoom) {
    for (const char* d : {"f1", "f2", "f3"}) fs::create_directory(dir / d);
    TQLFListOptions o = Opts();
    o.iCacheMaxDirs = 2;
    Bare(root + "f1/", o);
    Bare(root + "f2/", o);
    Bare(root + "f1/", o);  // f1 has a hit, f2 none
    Bare(root + "f3/", o);
    ASSERT_EQ(cache.Count(), 2);
    EXPECT_TRUE(cache.IsPathCached(root + "f1/"));
    EXPECT_FALSE(cache.IsPathCached(root + "f2/"));
    EXPECT_TRUE(cache.IsPathCached(root + "f3/"));
    Bare(root + "f1/", o);  // a cached folder evicts nothing
    EXPECT_EQ(cache.Count(), 2);
    cache.EraseList();
    EXPECT_EQ(cache.Count(), 0);
}

// The facts of a path as stat gives them, for the lines MLSD and MLST write.
std::string Unique(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    char b[64];
    std::snprintf(b, sizeof b, "%llx.%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    return b;
}
// Permission bits, including setuid, setgid and sticky, as a leading 0 plus three octal digits.
std::string Mode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    char b[16];
    std::snprintf(b, sizeof b, "0%03o", unsigned(st.st_mode & 07777));
    return b;
}

TEST_F(Listing, MachineLinesCarryOnlyTheChosenFacts) {
    // The setuid bit must appear in unix.mode as 04751.
    chmod((dir / "a.txt").c_str(), 04751);
    const std::string a = "unique=" + Unique(dir / "a.txt") + ";unix.mode=04751;";
    const std::string sub = "unique=" + Unique(dir / "sub") + ";unix.mode=" + Mode(dir / "sub") + ";";
    // A fact set holding just one fact, whose enum value is its bit position.
    auto bit = [](QFTP_TMlstFact f) { return QFTP_TMlstFacts(1u << f); };
    struct Case {
        QFTP_TMlstFacts facts;
        bool withPerm;
        std::string file, folder;
    } cases[] = {
        {QFTP_kAllMlstFacts, true, "type=file;size=1234;modify=20240307140500;perm=file;" + a + " a.txt",
         "type=dir;modify=20240601103000;perm=dir;" + sub + " sub"},
        {QFTP_kAllMlstFacts, false, "type=file;size=1234;modify=20240307140500;" + a + " a.txt",
         "type=dir;modify=20240601103000;" + sub + " sub"},
        {0, true, " a.txt", " sub"},
        {QFTP_TMlstFacts(bit(QFTP_factSize) | bit(QFTP_factPerm)), true, "size=1234;perm=file; a.txt", "perm=dir; sub"},
        {bit(QFTP_factModify), true, "modify=20240307140500; a.txt", "modify=20240601103000; sub"},
    };
    for (const Case& c : cases) {
        TQLFListOptions o = Opts();
        o.iFacts = c.facts;
        if (c.withPerm) o.FPerm = [](const std::string&, bool isDir) { return isDir ? "dir" : "file"; };
        EXPECT_EQ(QLFBuildMachineEntry(root + "a.txt", "a.txt", false, o).sText, c.file) << c.file;
        EXPECT_EQ(QLFBuildMachineEntry(root + "sub/", "sub", false, o).sText, c.folder) << c.folder;
    }
    // MLST of the current folder calls it cdir.
    EXPECT_EQ(QLFBuildMachineEntry(root + "sub/", "/x/sub", true, Opts()).sText.substr(0, 10), "type=cdir;");
}

// MLSD: the folder and its parent first, then what LIST shows in LIST's order;
// a folder's perm is asked once for each folder, a file's once for them all.
TEST_F(Listing, MachineListingOfAFolder) {
    TQLFListOptions o = Opts();
    o.iFacts = QFTP_TMlstFacts(1u << QFTP_factType | 1u << QFTP_factPerm);
    std::vector<std::string> asked;
    o.FPerm = [&](const std::string& p, bool isDir) {
        asked.push_back(p);
        return std::string(isDir ? "el" : "r");
    };
    // Drops the last component of root by searching for "/" from before its trailing slash; for
    // example "/tmp/abc/" gives "/tmp/".
    const std::string parent = root.substr(0, root.rfind('/', root.size() - 2) + 1);
    EXPECT_EQ(QLFBuildListing(root, "", o, TQLFListFormat::Machine).sText,
              Lines({"type=cdir;perm=el; .", "type=pdir;perm=el; ..", "type=dir;perm=el; .hdir",
                     "type=dir;perm=el; Beta", "type=dir;perm=el; sub", "type=file;perm=r; .hidden",
                     "type=file;perm=r; B.TXT", "type=file;perm=r; a.txt", "type=file;perm=r; future.txt",
                     "type=file;perm=r; old.log", "type=file;perm=r; run.exe"}));
    // Each child folder is asked while its line is built, and ".hidden" stands for all the files;
    // the listed folder and its parent, for the cdir and pdir lines, are asked after them.
    EXPECT_EQ(asked, (std::vector<std::string>{root + ".hdir/", root + "Beta/", root + "sub/", root + ".hidden",
                                               root, parent}));
    // The session's filters apply as to LIST: hidden names, folders without
    // rights (the parent among them), and a mask drops the folder lines.
    o.bShowHidden = false;
    // Refusing the parent drops the pdir line, just as Beta's line goes.
    o.FDirVisible = [&](const std::string& d) { return d != root + "Beta/" && d != parent; };
    o.FPerm = nullptr;
    EXPECT_EQ(QLFBuildListing(root, "", o, TQLFListFormat::Machine).sText,
              Lines({"type=cdir; .", "type=dir; sub", "type=file; B.TXT", "type=file; a.txt", "type=file; future.txt",
                     "type=file; old.log", "type=file; run.exe"}));
    // A mask lists matching entries only, without cdir or pdir lines.
    EXPECT_EQ(QLFBuildListing(root + "*.txt", "*.txt", o, TQLFListFormat::Machine).sText,
              Lines({"type=file; B.TXT", "type=file; a.txt", "type=file; future.txt"}));
    // MLSD takes no switches: "-l" is a name.
    EXPECT_EQ(QLFParseListParams("-l sub", TQLFListFormat::Machine).sParamDir, "-l sub");
}

// MLST answers where LIST of the same path would show it, and nowhere else.
TEST_F(Listing, MachineEntryOnlyWhereListWouldShowIt) {
    struct Case {
        std::string path;
        bool canListRoot, showHidden;
        bool shown;
    } cases[] = {
        {"a.txt", true, true, true},     {"a.txt", false, true, false},  // the folder's list right
        {"sub/", true, true, true},      {"sub/", false, true, true},    // a folder asks about itself
        {".hidden", true, false, false}, {".hidden", true, true, true},
        {"nope.txt", true, true, false}, {"a.txt/", true, true, false},  // missing; a file named as a folder
        {"sub", true, true, false},                                      // a folder named as a file
    };
    // FCanList refuses only root, and only when canListRoot is false. A file then vanishes because
    // its folder cannot be listed, while sub/ is judged by its own path.
    for (const Case& c : cases) {
        TQLFListOptions o = Opts();
        o.bShowHidden = c.showHidden;
        o.FCanList = [&](const std::string& d) { return c.canListRoot || d != root; };
        const TQLFListing l = QLFBuildMachineEntry(root + c.path, c.path, false, o);
        EXPECT_EQ(!l.sText.empty(), c.shown) << c.path << " " << c.canListRoot << c.showHidden;
    }
    TQLFListOptions o = Opts();
    // The protected folder gets no MLST entry of its own.
    o.sProtectedDir = root + "sub";
    EXPECT_EQ(QLFBuildMachineEntry(root + "sub/", "sub", false, o).sText, "");
}

// Paths are stored with a trailing slash and their case kept, so "/nonexistent/a/" misses the
// entry stored for "A". With equal hit counts the earliest entry is evicted. RemoveCache accepts
// "//" as a spelling of the same folder.
TEST(DirCacheList, EqualCountsEvictTheEarliestAndPathsKeepTheirCase) {
    TQLFDirCacheList cache;
    // Both entries share one empty snapshot; only paths and hit counts matter here.
    auto snap = std::make_shared<TQLFDirSnapshot>();
    cache.AddNewCache("/nonexistent/A/", 1, snap);
    cache.AddNewCache("/nonexistent/b", 1, snap);
    EXPECT_TRUE(cache.IsPathCached("/nonexistent/b/"));
    EXPECT_FALSE(cache.IsPathCached("/nonexistent/a/"));
    cache.DeleteLessUsedCachedDir();
    ASSERT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Entries()[0].sPath, "/nonexistent/b/");
    cache.RemoveCache("/nonexistent//b");
    EXPECT_EQ(cache.Count(), 0);
    cache.DeleteLessUsedCachedDir();  // nothing to do on an empty list
}

}  // namespace

// A folder large enough for its stats to be shared out: every entry comes back
// once, with its own size and kind, whichever thread looked at it.
TEST(ListDirectory, LargeFolderEntriesKeepTheirOwnFacts) {
    TempDir dir;
    const int n = 10000;
    for (int i = 0; i < n; ++i) {
        const std::string name = dir / ("f" + std::to_string(i));
        if (i % 1000 == 0) {
            fs::create_directory(name);
            continue;
        }
        int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, i % 97), 0);
        close(fd);
    }
    std::vector<platform::DirEntry> got;
    ASSERT_TRUE(platform::ListDirectory(dir.path, true, nullptr, &got));
    ASSERT_EQ(got.size(), size_t(n));
    std::vector<int> seen(n, 0);
    for (const auto& e : got) {
        // The name "f123" gives index 123.
        const int i = std::stoi(e.name.substr(1));
        ++seen[i];
        if (i % 1000 == 0) {
            EXPECT_EQ(e.kind, platform::DirEntryKind::Directory) << e.name;
        } else {
            EXPECT_EQ(e.kind, platform::DirEntryKind::File) << e.name;
            EXPECT_EQ(e.size, i % 97) << e.name;
        }
        struct stat st{};
        ASSERT_EQ(stat((dir / e.name).c_str(), &st), 0);
        EXPECT_EQ(e.ino, uint64_t(st.st_ino)) << e.name;
        EXPECT_EQ(e.mode, uint32_t(st.st_mode)) << e.name;
    }
    // Only if every index was seen exactly once can the count of ones equal n, so both duplicates
    // and missing entries fail this check.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
}
