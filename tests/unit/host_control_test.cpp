#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "app/QLFGlobals.h"
#include "app/QLFHostAccounts.h"
#include "app/QLFHostControl.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostListings.h"
#include "app/QLFHostPaths.h"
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
    explicit Host(TQLFHostCore& c)
        : core(c),
          accounts(std::make_unique<TQLFHostAccounts>(c)),
          paths(std::make_unique<TQLFHostPaths>(c)),
          listings(std::make_unique<TQLFHostListings>(c, *paths)),
          transfers(std::make_unique<TQLFHostTransfers>(c)),
          site(std::make_unique<TQLFHostSite>(c)),
          sessions(std::make_unique<TQLFHostSessions>(c, *accounts, *site)),
          life(std::make_unique<TQLFHostLifecycle>(c, *sessions, *listings)),
          control(std::make_unique<TQLFHostControl>(c, *life, *accounts, *sessions)) {}

    TQLFHostCore& core;
    std::unique_ptr<TQLFHostAccounts> accounts;
    std::unique_ptr<TQLFHostPaths> paths;
    std::unique_ptr<TQLFHostListings> listings;
    std::unique_ptr<TQLFHostTransfers> transfers;
    std::unique_ptr<TQLFHostSite> site;
    std::unique_ptr<TQLFHostSessions> sessions;
    std::unique_ptr<TQLFHostLifecycle> life;
    std::unique_ptr<TQLFHostControl> control;
};

class HostControl : public ::testing::Test {
protected:
    HostFixture f;
    std::unique_ptr<Host> host = std::make_unique<Host>(f.core);
    TQLFHostControl& control = *host->control;
    TQLFHostLifecycle& life = *host->life;

    std::string Ask(uint32_t code, bool* done = nullptr) {
        std::string answer = "(none)";
        const bool ok = control.OnAppMessage(code, &answer);
        if (done) *done = ok;
        return answer;
    }
};

TEST_F(HostControl, UnknownCodesAreRefused) {
    for (uint32_t code : {1u, 3072u, 3086u, 0xFFFFFFFFu}) {
        std::string answer = "untouched";
        EXPECT_FALSE(control.OnAppMessage(code, &answer)) << code;
        EXPECT_EQ(answer, "untouched") << code;
    }
    EXPECT_TRUE(control.OnAppMessage(QLF_APPMSGID_SHOW));  // no window to show, and nothing wrong
    EXPECT_TRUE(control.OnAppMessage(QLF_APPMSGID_TEST));
}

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

TEST_F(HostControl, StatusReportRows) {
    const std::string report = control.StatusReport();
    EXPECT_TRUE(report.starts_with(std::string("Quillfort FTP Server ") + QF_VERSION + ", pid ")) << report;
    for (const std::string& row :
         {std::string("\nstate:      offline, open\n"), std::string("\nlistening:  none\n"),
          std::string("\nsessions:   0 online\n"),
          std::string("\nbytes up:   0\n"), std::string("\nbytes down: 0\n"),
          "\nstorage:    " + f.StorageDir()})
        EXPECT_NE(report.find(row), std::string::npos) << row << "\nin:\n" << report;
    EXPECT_TRUE(report.ends_with(f.StorageDir())) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("\nuptime:     [0-9]+d [0-9]{2}:[0-9]{2}:[0-9]{2}\n"))) << report;
    life.SetClosed();
    EXPECT_NE(control.StatusReport().find("\nstate:      offline, closed\n"), std::string::npos);
}

TEST_F(HostControl, ReloadStartsAndTheListsArrive) {
    testfiles::Write(f.core.Users->FileName, "[ann]\r\nDir0=" + f.Dir("ann") + "\r\n");
    const TQLFUserAcctList* before = f.core.Users.get();
    bool done = false;
    EXPECT_EQ(Ask(QLF_APPMSGID_RELOAD, &done), "reloading the account files; the new counts go to the log");
    EXPECT_TRUE(done);
    host->accounts->WaitForReload();
    for (int i = 0; i < 10 && f.core.Users.get() == before; ++i) f.loop.RunOnce(0);
    EXPECT_EQ(f.core.Users->Count(), 1);
}

// --- the lifecycle's part of it

TEST_F(HostControl, ClosedAndOpenAreKeptForTheNextRun) {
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

TEST_F(HostControl, EndingWhileLoggingLogsAgainNextRun) {
    life.StartFileLogging();
    ASSERT_TRUE(f.core.Logging->IsFileOpen());
    host.reset();  // as the program ends when it cannot go on: the core outlives its parts
    f.core.Logging->Stop();
    EXPECT_TRUE(f.Settings().LogOptions_LogFile_IsLoggingOn());
}

}  // namespace
