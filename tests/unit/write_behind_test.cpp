#include "config/QLFWriteBehind.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

const std::string kUsers = "[alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n[bob]\r\nPass=y\r\n\r\n";

struct Errors {
    std::mutex m;
    std::vector<std::string> files;
    TQLFWriteBehind::ErrorSink Sink() {
        return [this](const std::string& file, const std::string&) {
            std::lock_guard<std::mutex> lock(m);
            files.push_back(file);
        };
    }
};

// A pace longer than any test: after its first write a file is written again only on a flush.
constexpr auto kNever = std::chrono::hours(1);

TEST(TQLFWriteBehind, ChangesGatherUntilTheFileIsDueThenLandTogether) {
    testfiles::TempDir dir;
    const std::string users = dir / "users.ini", groups = dir / "groups.ini";
    testfiles::Write(users, kUsers);
    testfiles::Write(groups, "[staff]\r\nStat_Login=0\r\n\r\n");
    Errors errors;
    TQLFWriteBehind w(errors.Sink(), kNever);
    w.SetKey(users, "alice", "Stat_Login", "2");
    w.Flush();
    EXPECT_EQ(testfiles::Read(users), "[alice]\r\nPass=x\r\nStat_Login=2\r\n\r\n[bob]\r\nPass=y\r\n\r\n");
    // Not due for an hour: a burst of changes waits, the latest value of each key wins.
    for (int i = 3; i <= 100; ++i) w.SetKey(users, "ALICE", "stat_login", std::to_string(i));
    w.SetKey(users, "bob", "Stat_Login", "7");
    w.SetKey(users, "gone", "Stat_Login", "1");  // deleted meanwhile: no phantom section
    w.SetKey(groups, "staff", "Stat_Login", "5");  // another file is due at once
    const std::string before = testfiles::Read(users);
    EXPECT_EQ(before, "[alice]\r\nPass=x\r\nStat_Login=2\r\n\r\n[bob]\r\nPass=y\r\n\r\n");
    w.Flush();
    EXPECT_EQ(testfiles::Read(users), "[alice]\r\nPass=x\r\nStat_Login=100\r\n\r\n[bob]\r\nPass=y\r\nStat_Login=7\r\n\r\n");
    EXPECT_EQ(testfiles::Read(groups), "[staff]\r\nStat_Login=5\r\n\r\n");
    EXPECT_TRUE(errors.files.empty());
}

TEST(TQLFWriteBehind, DestructionWritesWhatIsQueuedAndFailuresAreReported) {
    testfiles::TempDir dir;
    const std::string users = dir / "users.ini", missing = dir / "nope/users.ini";
    testfiles::Write(users, kUsers);
    Errors errors;
    {
        TQLFWriteBehind w(errors.Sink(), kNever);
        w.SetKey(users, "bob", "Pass", "z");
        w.Flush();
        w.SetKey(users, "bob", "Pass", "zz");  // waits for the pace, or for the end
        w.SetKey(missing, "bob", "Pass", "z");
    }
    EXPECT_EQ(testfiles::Read(users), "[alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n[bob]\r\nPass=zz\r\n\r\n");
    ASSERT_EQ(errors.files.size(), 1u);
    EXPECT_EQ(errors.files[0], missing);
}

TEST(TQLFWriteBehind, SnapshotsReplaceTheFileAndTheLatestWins) {
    testfiles::TempDir dir;
    const std::string settings = dir / "settings.ini";
    testfiles::Write(settings, "[FtpServer]\r\nPort=21\r\n\r\n");
    Errors errors;
    TQLFWriteBehind w(errors.Sink(), kNever);
    w.Replace(settings, "[FtpServer]\r\nPort=2121\r\n\r\n", 0600);
    w.Flush();
    w.Replace(settings, "[FtpServer]\r\nPort=1\r\n\r\n", 0600);
    w.Replace(settings, "[FtpServer]\r\nPort=2\r\n\r\n", 0600);
    w.SetKey(settings, "FtpServer", "Closed", "1");  // lands on the latest snapshot
    EXPECT_EQ(testfiles::Read(settings), "[FtpServer]\r\nPort=2121\r\n\r\n");
    w.Flush();
    EXPECT_EQ(testfiles::Read(settings), "[FtpServer]\r\nPort=2\r\nClosed=1\r\n\r\n");
}

}  // namespace
