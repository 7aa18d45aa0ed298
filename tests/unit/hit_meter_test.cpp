// The transfer summaries: merging, the stored lines, the size bound.
#include <gtest/gtest.h>

#include <filesystem>

#include "monitor/QLFHitMeter.h"
#include "test_files.h"

namespace {

using Store = TQLFHitMeter_SortAndStore;

TEST(TQLFHitMeter, DownloadsMergeByPathUploadsDoNot) {
    testfiles::TempDir tmp;
    // The last argument is true for the download store and false for the upload store, which merge
    // differently below.
    Store down(tmp / "d.ini", "Download Summary", 10, 1000, true);
    down.AddDownload("/srv/a.txt", "ann", 100);
    down.AddDownload("/srv/a.txt", "bob", 200);
    // Paths are compared with case, so this one starts a second record.
    down.AddDownload("/srv/A.txt", "ann", 150);  // another file on this system
    ASSERT_EQ(down.Records().size(), 2u);
    // The merged record counts both downloads and keeps the user and date of the later one.
    EXPECT_EQ(down.Records()[0].iHits, 2);
    EXPECT_EQ(down.Records()[0].sUser, "bob");
    EXPECT_EQ(down.Records()[0].dtDate, 200);

    Store up(tmp / "u.ini", "Upload Summary", 10, 1000, false);
    // For an upload, the hits field holds the byte count: 5 GiB is 5368709120, which does not fit
    // in 32 bits.
    up.AddUpload("/srv/a.bin", int64_t(5) << 30, "ann", 100);  // beyond 32 bits
    // A second upload of the same path adds a record instead of merging.
    up.AddUpload("/srv/a.bin", 7, "ann", 101);
    EXPECT_EQ(up.Records().size(), 2u);
    EXPECT_EQ(up.Records()[0].iHits, int64_t(5) << 30);
}

TEST(TQLFHitMeter, SavedAndLoadedBackInReverseOrder) {
    testfiles::TempDir tmp;
    Store a(tmp / "d.ini", "Download Summary", 10, 1000, true);
    a.AddDownload("/srv/one", "ann", 1700000000);
    a.AddDownload("/srv/two", "bob", 1700000100);
    // Both the field separator and the newline in the name are replaced with '_' when saved, so
    // the name stays one field on one line.
    a.AddDownload("/srv/x|9|admin|2026-01-01 00:00:00\nfake", "eve", 1700000200);  // a name that would add a line
    ASSERT_TRUE(a.SaveToFile());
    Store b(tmp / "d.ini", "Download Summary", 10, 1000, true);
    b.LoadFromFile();
    ASSERT_EQ(b.Records().size(), 3u);
    EXPECT_EQ(b.Records()[0].sFile, "/srv/x_9_admin_2026-01-01 00:00:00_fake");
    // The load lists the records in reverse of the saved order, so the first added is now last.
    EXPECT_EQ(b.Records()[2].sFile, "/srv/one");
    EXPECT_EQ(b.Records()[2].dtDate, 1700000000);
    // Merging still finds the loaded path, so the path index matches the loaded records.
    b.AddDownload("/srv/one", "cat", 1700000300);  // the index is rebuilt on load
    EXPECT_EQ(b.Records()[2].iHits, 2);
}

// A stored line is path|hits|user|date. It is rejected for a non-numeric or negative hit count, a
// missing field, an unreadable date or an empty path.
TEST(TQLFHitMeter, StoredLines) {
    struct Case {
        const char* line;
        bool ok;
        long long hits;
    } cases[] = {
        {"/srv/a|3|ann|2026-12-14 10:15:30", true, 3},
        {"/srv/a|3|ann|12/14/2026 10:15:30 AM", true, 3},  // a short date of an older file
        {"/srv/a|x|ann|2026-12-14 10:15:30", false, 0},
        {"/srv/a|-1|ann|2026-12-14 10:15:30", false, 0},
        {"/srv/a|3|ann", false, 0},
        {"/srv/a|3|ann|yesterday", false, 0},
        {"|3|ann|2026-12-14 10:15:30", false, 0},
    };
    for (const Case& c : cases) {
        TQLFHitMeter_FileMeter r;
        ASSERT_EQ(Store::ParseLine(c.line, &r), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.iHits, c.hits);
        }
    }
}

TEST(TQLFHitMeter, AnOversizedFileIsSetAsideAtLoad) {
    testfiles::TempDir tmp;
    // 2100 KiB is 2150400 bytes, just over the 2097152 of 2 MiB.
    testfiles::Write(tmp / "d.ini", std::string(2100 * 1024, 'x'));  // 2 whole megabytes
    Store s(tmp / "d.ini", "Download Summary", 1, 1000, true);
    s.LoadFromFile();
    EXPECT_TRUE(s.Records().empty());
    // The file is renamed to a name starting with "d.ini-" rather than loaded, and no records are
    // kept.
    EXPECT_FALSE(std::filesystem::exists(tmp / "d.ini"));
    bool setAside = false;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path))
        setAside = setAside || e.path().filename().string().starts_with("d.ini-");
    EXPECT_TRUE(setAside);
}

TEST(TQLFHitMeter, TheBoundDropsTheLeastUsedFirst) {
    testfiles::TempDir tmp;
    // Here the bound is 100 records.
    Store s(tmp / "d.ini", "Download Summary", 10, 100, true);
    for (int i = 0; i < 100; ++i)
        for (int n = 0; n < 3; ++n) s.AddDownload("/popular/" + std::to_string(i), "ann", 1000 + i);
    for (int i = 0; i < 50; ++i) s.AddDownload("/once/" + std::to_string(i), "bob", 5000 + i);
    EXPECT_LE(s.Records().size(), 100u);
    size_t popular = 0;
    for (const TQLFHitMeter_FileMeter& r : s.Records()) popular += r.iHits == 3;
    EXPECT_GE(popular, 99u);  // a batch beyond the bound may take the oldest popular one along
    s.AddDownload("/popular/7", "cat", 9000);  // still merged after the records moved
    size_t sevens = 0;
    for (const TQLFHitMeter_FileMeter& r : s.Records()) sevens += r.sFile == "/popular/7";
    EXPECT_EQ(sevens, 1u);

    s.Sort09();
    // /popular/7 has four hits after the merge above, more than any other record, so it sorts
    // first.
    EXPECT_EQ(s.Records().front().sFile, "/popular/7");
    s.SortAZ();
    EXPECT_TRUE(std::is_sorted(s.Records().begin(), s.Records().end(),
                               [](const auto& a, const auto& b) { return a.sFile < b.sFile; }));
}

}  // namespace
