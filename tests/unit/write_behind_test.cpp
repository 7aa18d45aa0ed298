/*
 * Tests a write-behind queue for INI-style files. Key sets, section adds, erases and renames, and
 * whole-file snapshots are queued per file and applied together when the file is due, on Flush, or
 * when the writer is destroyed. Each test writes a file in a temporary folder and queues changes
 * with a pace of an hour, so only a file's first write and explicit flushes land. It then reads
 * the file back and compares exact bytes, CRLF line ends included. Failures reach an error sink
 * that records the file name, and a Batch holds queued changes back until it ends.
 */
#include "config/QLFWriteBehind.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_files.h"

namespace {

// Two sections, each line ending in CRLF and each section followed by a blank line; the expected
// texts below are built from this exact layout.
const std::string kUsers = "[alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n[bob]\r\nPass=y\r\n\r\n";

// Records only the file name of each reported failure; the lock guards the list in case the sink
// runs on a thread other than the test's.
struct Errors {
    std::mutex m;
    std::vector<std::string> files;
    // The callback captures this, so Errors must outlive the writer holding it; every test
    // declares Errors before the writer, so it is destroyed after it.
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
    // The first write of a file lands at once, and Flush waits for it, so the read right after is
    // deterministic.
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
    // There is no [gone] section in the file, so the queued key must be dropped rather than
    // creating that section.
    w.SetKey(users, "gone", "Stat_Login", "1");  // deleted meanwhile: no phantom section
    // A file not written before is due at once, unlike users.ini, which waits out its hour-long
    // pace.
    w.SetKey(groups, "staff", "Stat_Login", "5");  // another file is due at once
    // users.ini still shows the first write, because nothing after it is due yet.
    const std::string before = testfiles::Read(users);
    EXPECT_EQ(before, "[alice]\r\nPass=x\r\nStat_Login=2\r\n\r\n[bob]\r\nPass=y\r\n\r\n");
    w.Flush();
    // Section and key names match case-insensitively while the file keeps its own spelling. So the
    // loop's last value, 100, replaces Stat_Login in [alice], and bob's new key is appended at the
    // end of his section.
    EXPECT_EQ(testfiles::Read(users), "[alice]\r\nPass=x\r\nStat_Login=100\r\n\r\n[bob]\r\nPass=y\r\nStat_Login=7\r\n\r\n");
    EXPECT_EQ(testfiles::Read(groups), "[staff]\r\nStat_Login=5\r\n\r\n");
    EXPECT_TRUE(errors.files.empty());
}

// Nothing is flushed after the second change, so only destruction can write Pass=zz. The path
// under a missing folder must fail and be reported once, with the path exactly as given.
TEST(TQLFWriteBehind, DestructionWritesWhatIsQueuedAndFailuresAreReported) {
    testfiles::TempDir dir;
    const std::string users = dir / "users.ini", missing = dir / "nope/users.ini";
    testfiles::Write(users, kUsers);
    Errors errors;
    {
        TQLFWriteBehind w(errors.Sink(), kNever);
        w.SetKey(users, "bob", "Pass", "z");
        w.Flush();
        // Queued after a flush, so it is not due for an hour.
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
    // A snapshot replaces the whole file; the mode argument is passed alongside the text.
    w.Replace(settings, "[FtpServer]\r\nPort=2121\r\n\r\n", 0600);
    w.Flush();
    w.Replace(settings, "[FtpServer]\r\nPort=1\r\n\r\n", 0600);
    w.Replace(settings, "[FtpServer]\r\nPort=2\r\n\r\n", 0600);
    // Key changes apply on top of the latest queued snapshot, not the file on disk, so Closed=1 is
    // appended after Port=2.
    w.SetKey(settings, "FtpServer", "Closed", "1");  // lands on the latest snapshot
    // Neither later snapshot has landed yet; the file still holds the first one.
    EXPECT_EQ(testfiles::Read(settings), "[FtpServer]\r\nPort=2121\r\n\r\n");
    w.Flush();
    EXPECT_EQ(testfiles::Read(settings), "[FtpServer]\r\nPort=2\r\nClosed=1\r\n\r\n");
}

TEST(TQLFWriteBehind, SectionChangesLandInOrderWithTheKeys) {
    // '+' ensure a, '-' erase a, '>' rename a to b, 'k' set a's key b to c, '=' replace with a.
    struct Step {
        Step(char op, std::string a, std::string b = "", std::string c = "")
            : op(op), a(std::move(a)), b(std::move(b)), c(std::move(c)) {}
        char op;
        std::string a, b, c;
    };
    // The snapshot text used by the two '=' cases.
    const std::string both = "[x]\r\nA=1\r\n\r\n[y]\r\nB=2\r\n\r\n";
    const struct Case {
        const char* what;
        bool exists;  // the file starts as kUsers; else there is none
        std::vector<Step> steps;
        std::string after;
    } cases[] = {
        {"a key set after its section is erased makes no phantom", true,
         {{'-', "bob"}, {'k', "bob", "Pass", "z"}},
         "[alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n"},
        {"keys set before an erase go with the section, whatever its case", true,
         {{'k', "bob", "Pass", "z"}, {'k', "bob", "New", "1"}, {'-', "BOB"}},
         "[alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n"},
        {"a section made at the end takes the keys set after it", true,
         {{'+', "carol"}, {'k', "carol", "Pass", "c"}},
         kUsers + "[carol]\r\nPass=c\r\n\r\n"},
        {"a key set before its section is made is dropped; set again after, it lands", true,
         {{'k', "carol", "Pass", "1"}, {'k', "carol", "Old", "1"}, {'+', "carol"}, {'k', "CAROL", "Pass", "2"}},
         kUsers + "[carol]\r\nPass=2\r\n\r\n"},
        {"erased and made again: a fresh section at the end, the key set again not folded into the older one", true,
         {{'k', "alice", "Pass", "1"}, {'-', "alice"}, {'+', "alice"}, {'k', "alice", "Pass", "2"}},
         "[bob]\r\nPass=y\r\n\r\n[alice]\r\nPass=2\r\n\r\n"},
        {"a section that exists is kept as it is", true,
         {{'+', "ALICE"}, {'k', "alice", "Pass", "q"}},
         "[alice]\r\nPass=q\r\nStat_Login=1\r\n\r\n[bob]\r\nPass=y\r\n\r\n"},
        {"erasing a missing section changes nothing", true,
         {{'-', "nobody"}, {'k', "nobody", "Pass", "1"}},
         kUsers},
        {"renamed where it stands; keys of the old name after it are dropped", true,
         {{'k', "alice", "Pass", "0"},
          {'>', "alice", "ann"},
          {'k', "alice", "Pass", "9"},
          {'k', "ann", "Stat_Login", "2"}},
         "[ann]\r\nPass=0\r\nStat_Login=2\r\n\r\n[bob]\r\nPass=y\r\n\r\n"},
        {"renamed onto another section, which goes", true,
         {{'>', "alice", "bob"}},
         "[bob]\r\nPass=x\r\nStat_Login=1\r\n\r\n"},
        {"two swap names through a free one", true,
         {{'>', "alice", "t"}, {'>', "bob", "alice"}, {'>', "t", "bob"}},
         "[bob]\r\nPass=x\r\nStat_Login=1\r\n\r\n[alice]\r\nPass=y\r\n\r\n"},
        {"a change of case alone", true,
         {{'>', "alice", "Alice"}},
         "[Alice]\r\nPass=x\r\nStat_Login=1\r\n\r\n[bob]\r\nPass=y\r\n\r\n"},
        {"renaming a missing section changes nothing", true,
         {{'>', "zed", "alice"}},
         kUsers},
        {"a missing file is made by a section added", false,
         {{'k', "a", "K", "1"}, {'+', "a"}, {'k', "a", "K", "2"}},
         "[a]\r\nK=2\r\n\r\n"},
        {"section changes after a snapshot apply on top of it", true,
         {{'=', both}, {'-', "x"}, {'+', "z"}, {'k', "z", "C", "3"}, {'k', "y", "B", "4"}},
         "[y]\r\nB=4\r\n\r\n[z]\r\nC=3\r\n\r\n"},
        {"a snapshot after section changes replaces them", true,
         {{'-', "alice"}, {'+', "carol"}, {'=', both}},
         both},
    };
    // One temporary folder, but a separate file per case (users0.ini, users1.ini, …), so no case
    // sees another's result.
    testfiles::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir / ("users" + std::to_string(n++) + ".ini");
        if (c.exists) testfiles::Write(file, kUsers);
        Errors errors;
        // A fresh writer per case; its steps are queued in order and only the final Flush writes,
        // so the expected text is the result of the whole sequence.
        TQLFWriteBehind w(errors.Sink(), kNever);
        for (const Step& s : c.steps) {
            switch (s.op) {
                case '+': w.EnsureSection(file, s.a); break;
                case '-': w.EraseSection(file, s.a); break;
                case '>': w.RenameSection(file, s.a, s.b); break;
                case 'k': w.SetKey(file, s.a, s.b, s.c); break;
                case '=': w.Replace(file, s.a, 0600); break;
            }
        }
        w.Flush();
        EXPECT_EQ(testfiles::Read(file), c.after);
        EXPECT_TRUE(errors.files.empty());
    }
}

TEST(TQLFWriteBehind, ChangesQueuedInABatchLandTogether) {
    testfiles::TempDir dir;
    const std::string users = dir / "users.ini";
    testfiles::Write(users, kUsers);
    Errors errors;
    TQLFWriteBehind w(errors.Sink(), kNever);
    {
        // While this object lives, changes queued through w are held back together, even one that
        // is due at once.
        const TQLFWriteBehind::Batch together(w);
        w.EnsureSection(users, "carol");  // due at once, and the writer is woken for it
        // Time for a writer that ignored the batch to write the section without its key.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        w.SetKey(users, "carol", "Pass", "c");
        // The file must be untouched while the batch is open.
        EXPECT_EQ(testfiles::Read(users), kUsers);
    }
    // Leaving the block ends the batch; Flush then waits for the section and its key to land in
    // one write.
    w.Flush();
    EXPECT_EQ(testfiles::Read(users), kUsers + "[carol]\r\nPass=c\r\n\r\n");
    EXPECT_TRUE(errors.files.empty());
}

}  // namespace
