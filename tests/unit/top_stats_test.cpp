// The top-statistics report: the periods a usage line counts in, and the
// rendered models.
#include <gtest/gtest.h>

#include "monitor/QLFTopStats.h"
#include "test_files.h"

namespace {

// tm_isdst = -1 lets mktime decide on daylight saving itself, so the hour stays as given either
// way.
time_t Local(int y, int mo, int d, int h) {
    tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_isdst = -1;
    return mktime(&t);
}

// date#account#duration#down#up#total#filesDown#filesUp#avg#downSecs#upSecs
std::string Line(const char* date, const char* account, int down, int up) {
    // Only the date, the account and the two byte counts vary; each line's download time is nine
    // seconds, so two lines of one account add up to 18.
    return std::string(date) + " 10:00:00#" + account + "#00:01:00#" + std::to_string(down) + "#" +
           std::to_string(up) + "#0#0#0#0.000#00:00:09#19\r\n";  // times as the log writes them, or seconds
}

TEST(QLFTopStats, LinesCountInTheirPeriods) {
    const time_t now = Local(2026, 12, 16, 12);  // a Wednesday; the week began on Sunday the 13th
    const std::string log = Line("12/16/26", "alice", 100, 10) + Line("12/16/26", "alice", 1, 1) +
                            Line("12/13/26", "bob", 5, 5) +       // this week, not today
                            Line("12/01/26", "Alice", 7, 7) +     // this month only: another account
                            Line("11/30/26", "carol", 3, 3) +     // all time only
                            Line("12/16/26", "guest", 9, 9) +     // excluded
                            Line("12/16/26", "Guest", 2, 2) +     // not excluded by ;guest;
                            "bad date#dave#0#1#1\r\n" + "#erin#0#1#1\r\n";
    // Going by the lists filled below, index 0 is today, 1 is this week, 2 is this month and 3 is
    // all time.
    std::vector<TTopStatEntry> p[4];
    QLFTopStatsSum(log, ";guest;", now, p);
    auto names = [](const std::vector<TTopStatEntry>& v) {
        std::vector<std::string> n;
        for (const auto& e : v) n.push_back(e.Name);
        return n;
    };
    // Accounts keep the order in which they first appear in the log, not a ranking by bytes: over
    // all time the mixed-case account, with 7 bytes down against 5, still follows the account seen
    // before it. Names that differ only in case stay apart, and the two lines without a readable
    // date count nowhere.
    EXPECT_EQ(names(p[0]), (std::vector<std::string>{"alice", "Guest"}));
    EXPECT_EQ(names(p[1]), (std::vector<std::string>{"alice", "bob", "Guest"}));
    EXPECT_EQ(names(p[2]), (std::vector<std::string>{"alice", "bob", "Alice", "Guest"}));
    EXPECT_EQ(names(p[3]), (std::vector<std::string>{"alice", "bob", "Alice", "carol", "Guest"}));
    // Today's two lines for one account add up: 100+1 down and 10+1 up.
    EXPECT_EQ(p[0][0].BDOWN, 101);
    EXPECT_EQ(p[0][0].BUP, 11);
    EXPECT_EQ(p[0][0].TIMEDOWNLOADING, 18);
}

TEST(QLFTopStats, TheReportAndItsModels) {
    testfiles::TempDir tmp;
    const std::string dir = tmp.path + "/";
    testfiles::Write(dir + "usage.log", Line("12/16/26", "alice", 2048, 4096) + Line("12/16/26", "bob", 1024, 0));
    testfiles::Write(dir + "Top-Day.mdl", "Up %DAYTOTALBUL %DAYTOTALKBUL\r\n1 %TOPULNAME1 %TOPULKBUL1\r\n"
                                          "3 %TOPULNAME3 %TOPULKBUL3\r\nD1 %TOPDLNAME1\r\n");
    testfiles::Write(dir + "Top-Day.top", "old");
    TQLFTopStatsRun run;
    run.sUsageLog = dir + "usage.log";
    run.sTopStat = dir + "qfftpserver-topstat.ini";
    run.sStorage = dir;
    run.now = Local(2026, 12, 16, 12);
    QLFTopStatsBuild(run);
    EXPECT_TRUE(run.logLines.empty());
    QLFTopStatsFinish(dir);
    // 4096 uploaded bytes show as 4096/1024 = 4.000 KB. Rank 3 has no account, so it shows - and
    // 0.000. The larger download, 2048 against 1024, ranks first.
    EXPECT_EQ(testfiles::Read(dir + "Top-Day.top"), "Up 4096 4.000\r\n1 alice 4.000\r\n3 - 0.000\r\nD1 alice\r\n");
    EXPECT_EQ(testfiles::Read(dir + "Top-Day.top.bak"), "old");
    const std::string ini = testfiles::Read(run.sTopStat);
    EXPECT_NE(ini.find("[This Day-Uploader-1.]"), std::string::npos);
    // All-time downloads are 2048 + 1024 = 3072.
    EXPECT_NE(ini.find("All Time Bytes Downloaded=3072"), std::string::npos);
}

}  // namespace
