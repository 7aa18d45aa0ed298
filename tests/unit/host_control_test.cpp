/*
 * Builds the host's parts over a fixture core in the order the program builds them, then drives
 * them through OnAppMessage and the lifecycle, checking each answer string, its success flag and
 * the state left in the core and the settings file. Host owns the parts, HostControl gives each
 * test a fresh Host with shortcuts to control and lifecycle, and HostScheduler adds a scheduler
 * and captures console lines. Tests that change the global terminate state restore or reset it,
 * because it outlives every fixture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "app/QLFGlobals.h"
#include "app/QLFHostAccounts.h"
#include "app/QLFHostControl.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostListings.h"
#include "app/QLFHostNetwork.h"
#include "app/QLFHostPaths.h"
#include "app/QLFHostScheduler.h"
#include "app/QLFHostSessions.h"
#include "app/QLFHostSite.h"
#include "app/QLFHostTransfers.h"
#include "host_fixture.h"
#include "platform/file_io.h"

namespace {

using hosttest::HostFixture;

// The parts as the program builds them, each on the heap and pointing only at
// those before it; nothing listens and no control pipe is opened.
struct Host {
    // Members are initialised in declaration order, so each constructor receives references only
    // to parts already built; moving a field above one it depends on would dereference an empty
    // unique_ptr.
    explicit Host(TQLFHostCore& c)
        : core(c),
          accounts(std::make_unique<TQLFHostAccounts>(c)),
          paths(std::make_unique<TQLFHostPaths>(c)),
          listings(std::make_unique<TQLFHostListings>(c, *paths)),
          transfers(std::make_unique<TQLFHostTransfers>(c)),
          site(std::make_unique<TQLFHostSite>(c)),
          sessions(std::make_unique<TQLFHostSessions>(c, *accounts, *site)),
          life(std::make_unique<TQLFHostLifecycle>(c, *sessions, *listings)),
          network(std::make_unique<TQLFHostNetwork>(c, *life)),
          control(std::make_unique<TQLFHostControl>(c, *life, *accounts, *sessions, *network)) {
        // The network is built from the lifecycle, so the lifecycle cannot receive the network in
        // its constructor; the link back is this callback, set once both exist.
        life->OnNetworkSettings = [this] { network->ApplySettings(); };
    }

    // Borrowed from the fixture, which outlives the Host, so a test can reset the Host and still
    // use the core.
    TQLFHostCore& core;
    std::unique_ptr<TQLFHostAccounts> accounts;
    std::unique_ptr<TQLFHostPaths> paths;
    std::unique_ptr<TQLFHostListings> listings;
    std::unique_ptr<TQLFHostTransfers> transfers;
    std::unique_ptr<TQLFHostSite> site;
    std::unique_ptr<TQLFHostSessions> sessions;
    std::unique_ptr<TQLFHostLifecycle> life;
    std::unique_ptr<TQLFHostNetwork> network;
    std::unique_ptr<TQLFHostControl> control;
};

// The fixture is built first, then the Host over its core, then references into it; control and
// life are valid only until host is reset.
class HostControl : public ::testing::Test {
protected:
    HostFixture f;
    std::unique_ptr<Host> host = std::make_unique<Host>(f.core);
    TQLFHostControl& control = *host->control;
    TQLFHostLifecycle& life = *host->life;

    // The sentinel shows whether OnAppMessage wrote an answer, and done gets the return value only
    // when a pointer is given. Example: closing from open returns "offline, closed" with done
    // true.
    std::string Ask(uint32_t code, bool* done = nullptr) {
        std::string answer = "(none)";
        const bool ok = control.OnAppMessage(code, &answer);
        if (done) *done = ok;
        return answer;
    }
};

// Unknown codes return false and leave the answer untouched; SHOW and TEST succeed with no answer
// string passed at all.
TEST_F(HostControl, UnknownCodesAreRefused) {
    for (uint32_t code : {1u, 3072u, 3088u, 0xFFFFFFFFu}) {
        std::string answer = "untouched";
        EXPECT_FALSE(control.OnAppMessage(code, &answer)) << code;
        EXPECT_EQ(answer, "untouched") << code;
    }
    EXPECT_TRUE(control.OnAppMessage(QLF_APPMSGID_SHOW));  // no window to show, and nothing wrong
    EXPECT_TRUE(control.OnAppMessage(QLF_APPMSGID_TEST));
}

// Repeating OPEN or CLOSE still succeeds and reports the same state, OFFLINE while already offline
// keeps logins open, and KICKALL with nobody online reports 0.
TEST_F(HostControl, OpenAndCloseAnswerWithTheState) {
    struct Step {
        uint32_t code;
        const char* answer;
        bool open;
    } steps[] = {
        {QLF_APPMSGID_CLOSE, "offline, closed", false},
        {QLF_APPMSGID_CLOSE, "offline, closed", false},
        {QLF_APPMSGID_OPEN, "offline, open", true},
        {QLF_APPMSGID_OPEN, "offline, open", true},
        {QLF_APPMSGID_OFFLINE, "offline, open", true},
        {QLF_APPMSGID_KICKALL, "0 session(s) disconnected", true},
    };
    for (const Step& s : steps) {
        bool done = false;
        EXPECT_EQ(Ask(s.code, &done), s.answer) << s.code;
        EXPECT_TRUE(done) << s.code;
        EXPECT_EQ(f.core.LoginsOpen, s.open) << s.code;
    }
}

// The shutdown clause appears only while TerminateProgram is set, and its wording follows
// DisconnectUsers; Cancel adds nothing even with the flag set.
TEST_F(HostControl, StateLineTellsAPendingShutdown) {
    const TQLFTerminate saved = QLFGlobals.QLFTerminate;
    struct Case {
        bool terminate;
        TQLFStopServer_ShutDownType how;
        const char* line;
    } cases[] = {
        {false, QLFStopServer_ShutDownType_Now, "offline, open"},
        {true, QLFStopServer_ShutDownType_Now, "offline, open; shutting down"},
        {true, QLFStopServer_ShutDownType_WaitForDataThenLogoff,
         "offline, open; shutting down once the running transfers end"},
        {true, QLFStopServer_ShutDownType_WhenIdle, "offline, open; shutting down once every client has logged out"},
        {true, QLFStopServer_ShutDownType_Cancel, "offline, open"},
    };
    for (const Case& c : cases) {
        QLFGlobals.QLFTerminate.TerminateProgram = c.terminate;
        QLFGlobals.QLFTerminate.DisconnectUsers = c.how;
        EXPECT_EQ(control.StateLine(), c.line);
    }
    QLFGlobals.QLFTerminate = saved;
}

// The page is rendered from stat.mdl into stat.top, both in the storage folder; with no model the
// request fails and no page is written. The written page has CRLF line ends.
TEST_F(HostControl, StatisticsPageFromItsModel) {
    const std::string dir = f.StorageDir();
    bool done = true;
    const std::string missing = Ask(QLF_APPMSGID_STAT, &done);
    EXPECT_FALSE(done);
    EXPECT_EQ(missing, "no statistics model " + dir + "stat.mdl to make the page from");
    EXPECT_FALSE(platform::FileExists(dir + "stat.top"));

    testfiles::Write(dir + "stat.mdl", "Who: %UNAME\nend");
    EXPECT_EQ(Ask(QLF_APPMSGID_STAT, &done), "statistics page written to " + dir + "stat.top");
    EXPECT_TRUE(done);
    // Server-wide values only: no session asked for it.
    EXPECT_EQ(testfiles::Read(dir + "stat.top"), "Who: UNKNOWN\r\nend\r\n");
}

// Starting writes the log inside the storage folder and stores the choice in the settings;
// stopping closes the file and clears the setting.
TEST_F(HostControl, FileLoggingOnAndOff) {
    bool done = false;
    const std::string on = Ask(QLF_APPMSGID_LOGSTART, &done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(f.core.Logging->IsFileOpen());
    EXPECT_EQ(on, "logging to " + f.core.Logging->MainLogFileName);
    EXPECT_TRUE(f.core.Logging->MainLogFileName.starts_with(f.StorageDir()));
    EXPECT_TRUE(f.Settings().LogOptions_LogFile_IsLoggingOn());  // the next run logs too
    EXPECT_EQ(Ask(QLF_APPMSGID_LOGSTOP, &done), "file logging is off");
    EXPECT_TRUE(done);
    EXPECT_FALSE(f.core.Logging->IsFileOpen());
    EXPECT_FALSE(f.Settings().LogOptions_LogFile_IsLoggingOn());
}

// Labels are padded so values begin at a fixed column; storage is the last row with no trailing
// newline, and uptime is days plus hh:mm:ss. Closing logins changes the state row.
TEST_F(HostControl, StatusReportRows) {
    const std::string report = control.StatusReport();
    EXPECT_TRUE(report.starts_with(std::string("Quillfort FTP Server ") + QF_VERSION + ", pid ")) << report;
    for (const std::string& row :
         {std::string("\nstate:      offline, open\n"), std::string("\nlistening:  none\n"),
          std::string("\nsessions:   0 online\n"),
          std::string("\nbytes up:   0\n"), std::string("\nbytes down: 0\n"),
          std::string("\npassive ip: the local address\n"), std::string("\nexternal ip: 0.0.0.0\n"),
          "\nstorage:    " + f.StorageDir()})
        EXPECT_NE(report.find(row), std::string::npos) << row << "\nin:\n" << report;
    EXPECT_TRUE(report.ends_with(f.StorageDir())) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("\nuptime:     [0-9]+d [0-9]{2}:[0-9]{2}:[0-9]{2}\n"))) << report;
    life.SetClosed();
    EXPECT_NE(control.StatusReport().find("\nstate:      offline, closed\n"), std::string::npos);
}

// RELOAD answers at once and loads the account files in the background; WaitForReload waits for
// that load, but core.Users is replaced only when the event loop runs, hence the pumping below.
TEST_F(HostControl, ReloadStartsAndTheListsArrive) {
    testfiles::Write(f.core.Users->FileName, "[ann]\r\nDir0=" + f.Dir("ann") + "\r\n");
    const TQLFUserAcctList* before = f.core.Users.get();
    bool done = false;
    EXPECT_EQ(Ask(QLF_APPMSGID_RELOAD, &done), "reloading the account files; the new counts go to the log");
    EXPECT_TRUE(done);
    host->accounts->WaitForReload();
    // The pointer comparison works because a reload installs a new list object; the bound of ten
    // turns a reload that never arrives into a failed count instead of a hang.
    for (int i = 0; i < 10 && f.core.Users.get() == before; ++i) f.loop.RunOnce(0);
    EXPECT_EQ(f.core.Users->Count(), 1);
}

// --- the lifecycle's part of it

TEST_F(HostControl, ClosedAndOpenAreKeptForTheNextRun) {
    // Every change sets LoginsOpen, the paused flag and the Closed setting together, and the file
    // stores 1 for closed and 0 for open; ToggleOpen flips whatever the previous step left.
    struct Step {
        const char* name;
        std::function<void()> act;
        bool open;
    } steps[] = {
        {"SetClosed", [this] { life.SetClosed(); }, false},
        {"SetOpen", [this] { life.SetOpen(); }, true},
        {"ToggleOpen", [this] { life.ToggleOpen(); }, false},
        {"ToggleOpen", [this] { life.ToggleOpen(); }, true},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(f.core.LoginsOpen, s.open) << s.name;
        EXPECT_EQ(life.IsPaused(), !s.open) << s.name;
        EXPECT_EQ(f.Settings().Window_Closed(), !s.open) << s.name;
        f.core.Writer->Flush();
        std::string stored;
        EXPECT_TRUE(TQLFINIFile(f.Settings().FileName()).ReadValue("FtpServer", "Closed", &stored));
        EXPECT_EQ(stored, s.open ? "0" : "1") << s.name;
    }
}

// Only text that is wholly a decimal number from 1 to 65535 replaces the port; the port is reset
// to 2121 before each case so each one starts from the same stored value.
TEST_F(HostControl, PortParameter) {
    struct Case {
        const char* text;
        int32_t port;  // 2121: the stored port stays
    } cases[] = {
        {"2222", 2222}, {"65535", 65535}, {"1", 1},  {"0", 2121}, {"65536", 2121},
        {"-21", 2121},  {"21x", 2121},    {"", 2121}, {"x", 2121},
    };
    for (const Case& c : cases) {
        f.Settings().SetSystemControlPort(2121);
        life.ApplyPortParam(c.text);
        EXPECT_EQ(f.Settings().SystemControlPort(), c.port) << c.text;
    }
}

// Tearing down the parts while file logging is on, then stopping the logger, leaves the logging
// setting on.
TEST_F(HostControl, EndingWhileLoggingLogsAgainNextRun) {
    life.StartFileLogging();
    ASSERT_TRUE(f.core.Logging->IsFileOpen());
    host.reset();  // as the program ends when it cannot go on: the core outlives its parts
    f.core.Logging->Stop();
    EXPECT_TRUE(f.Settings().LogOptions_LogFile_IsLoggingOn());
}

}  // namespace

namespace {

class HostScheduler : public HostControl {
protected:
    std::unique_ptr<TQLFHostScheduler> scheduler = std::make_unique<TQLFHostScheduler>(f.core, life, *host->accounts);
    std::vector<std::string> lines;

    void SetUp() override {
        f.core.ConsoleLog.OnLine = [this](const TQLFConsoleLogLine& l) { lines.push_back(l.FLogLineText); };
    }
    void TearDown() override {
        f.core.ConsoleLog.OnLine = nullptr;  // lines goes before the core
        // The power-action test leaves TerminateProgram set; without this later tests would see a
        // pending stop.
        QLFGlobals.QLFTerminate.Reset();
    }
    // Keys are Schedule0, Schedule1 and so on in the order given, so that order is the list order
    // the scheduler loads.
    void Plan(std::initializer_list<const char*> values) {
        int i = 0;
        for (const char* v : values) f.Settings().INIWriteString("Scheduler", "Schedule" + std::to_string(i++), v);
        scheduler->Entries().LoadEntries();
    }
    // Each kept line is cut at the tag, so any prefix the log adds before it is dropped.
    std::vector<std::string> CronLines() const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find("SCHEDULER: ") != std::string::npos) out.push_back(l.substr(l.find("SCHEDULER: ")));
        return out;
    }
    static tm At(int h, int m, int s) {
        tm t{};
        t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 14, t.tm_wday = 1;  // Monday 14 December 2026
        t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
        return t;
    }
};

// Nothing runs while disabled or at any second but zero; once enabled at second zero the due
// entries run in planned order. The login recorded beforehand shows the reset clearing the
// connection count.
TEST_F(HostScheduler, DueEntriesRunInListOrderInSecondZeroOnly) {
    Plan({"2026-12-14,10:15:00,8,1", "1970-01-01,10:15:00,0,8", "1970-01-01,10:15:00,3,0", "2026-12-15,10:15:00,8,0",
          "1970-01-01,10:15:00,2,0"});
    f.Settings().SetSchedulerEnabled(false);
    scheduler->Tick(At(10, 15, 0));
    EXPECT_TRUE(CronLines().empty());

    f.Settings().SetSchedulerEnabled(true);
    scheduler->Tick(At(10, 15, 30));
    scheduler->Tick(At(10, 16, 0));
    EXPECT_TRUE(CronLines().empty());

    f.core.Stats->LoginAccepted(false);
    scheduler->Tick(At(10, 15, 0));  // close, reset, then Monday's open; Tuesday's and the other date's stay
    EXPECT_EQ(CronLines(), (std::vector<std::string>{
                               "SCHEDULER: Executing action defined in scheduler: Close FTP-Server.",
                               "SCHEDULER: Executing action defined in scheduler: Reset Stats.",
                               "SCHEDULER: Executing action defined in scheduler: Open FTP-Server."}));
    EXPECT_FALSE(life.IsPaused());
    EXPECT_EQ(f.core.Stats->Connections.Accepted, 0);
}

// Each minute's entries run at most once however many ticks fall in it, and a minute whose second
// zero got no tick still runs on its first later tick: 08:01:01 runs the 08:01 entry.
TEST_F(HostScheduler, EachMinuteRunsOnceEvenWhenTheTimerDrifts) {
    Plan({"1970-01-01,08:00:00,0,8"});
    f.Settings().SetSchedulerEnabled(true);
    scheduler->Tick(At(8, 0, 0));
    scheduler->Tick(At(8, 0, 0));  // a second tick within second 0
    scheduler->Tick(At(8, 0, 1));
    EXPECT_EQ(CronLines().size(), 1u);
    Plan({"1970-01-01,08:01:00,0,8"});
    scheduler->Tick(At(8, 0, 59));
    scheduler->Tick(At(8, 1, 1));  // second 0 never had a tick of its own
    EXPECT_EQ(CronLines().size(), 2u);
}

// With machine power actions disallowed the action only logs that the machine is left running, yet
// TerminateProgram is still set.
TEST_F(HostScheduler, MachinePowerIsRefusedUnlessAllowedButTheProgramStillEnds) {
    f.Settings().SetSchedulerAllowMachinePowerActions(false);  // never the real thing from a test
    Plan({"1970-01-01,23:59:00,0,6"});
    f.Settings().SetSchedulerEnabled(true);
    scheduler->Tick(At(23, 59, 0));
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("Exit and OS-Reboot: the machine is left running"), std::string::npos) << all;
    EXPECT_TRUE(QLFGlobals.QLFTerminate.TerminateProgram);
}

}  // namespace

// The file is edited on disk under the running program; RELOADSETTINGS names each changed key as
// section/key and applies it to the running server. With the file gone, the answer starts with the
// read error and loaded values stay.
TEST_F(HostControl, ReloadSettingsTakesAnEditOfTheFileAndNamesWhatChanged) {
    TQLFSettings& s = f.Settings();
    s.SetSystemMaxNumberOfUsers(7);
    f.core.Writer->Flush();
    std::string text;
    ASSERT_TRUE(platform::ReadWholeFile(s.FileName(), &text));
    // An administrator's edit: one value changed, one added, one line removed.
    const size_t at = text.find("MaxUser=7");
    ASSERT_NE(at, std::string::npos) << text;
    // 9 is the length of "MaxUser=7", so exactly that text is replaced.
    text.replace(at, 9, "MaxUser=3");
    const size_t section = text.find("[FtpServer]");
    ASSERT_NE(section, std::string::npos);
    // Inserting after the first newline following the header places the new key inside the
    // FtpServer section.
    text.insert(text.find('\n', section) + 1, "PASV_ModeIP=198.51.100.4\r\n");
    ASSERT_TRUE(platform::WriteFileAtomic(s.FileName(), text, 0600));

    bool done = false;
    const std::string said = Ask(QLF_APPMSGID_RELOADSETTINGS, &done);
    EXPECT_TRUE(done) << said;
    EXPECT_NE(said.find("FtpServer/MaxUser"), std::string::npos) << said;
    EXPECT_NE(said.find("FtpServer/PASV_ModeIP"), std::string::npos) << said;
    EXPECT_EQ(s.SystemMaxNumberOfUsers(), 3);
    EXPECT_EQ(f.core.Server->FPASV_IP, "198.51.100.4");  // applied, not only read

    // Unreadable: refused, nothing changes.
    platform::DeleteFileAt(s.FileName());
    EXPECT_EQ(Ask(QLF_APPMSGID_RELOADSETTINGS, &done).find("unable to read the settings file"), 0u);
    EXPECT_FALSE(done);
    EXPECT_EQ(s.SystemMaxNumberOfUsers(), 3);
}

// While a stop is pending these requests answer with a "refused: " prefix and fail; after Reset
// the same CLOSE succeeds, so the refusal comes from the terminate flag alone.
TEST_F(HostControl, StateChangesAreRefusedOnceAStopIsUnderWay) {
    QLFGlobals.QLFTerminate.TerminateProgram = true;
    for (uint32_t code : {QLF_APPMSGID_ONLINE, QLF_APPMSGID_OPEN, QLF_APPMSGID_CLOSE, QLF_APPMSGID_RELOADSETTINGS}) {
        bool done = true;
        // rfind starting at position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(Ask(code, &done).rfind("refused: ", 0), 0u) << code;
        EXPECT_FALSE(done) << code;
    }
    EXPECT_FALSE(life.IsActive());  // nothing went online again
    QLFGlobals.QLFTerminate.Reset();
    bool done = false;
    Ask(QLF_APPMSGID_CLOSE, &done);
    EXPECT_TRUE(done);
}
