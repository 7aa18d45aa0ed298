/*
 * Checks how TQLFServiceControl drives a helper program for service, firewall and autostart
 * requests, using a fake helper copied into a temporary directory. Each helper run leaves a run-N
 * file with its arguments, one per line, and answers according to the N-th script line. The
 * fixture counts those files and reads them back. Clock returns the fixture's now, so the tests
 * move time by hand to test how long IsInstalled keeps an answer, how concurrent callers share one
 * run, and how ApplyInstalled avoids waiting. Other tests check exact argument lists, the batch of
 * five firewall rules with its error text, and the per-account autostart entry.
 */
#include "service/QLFServiceControl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_io.h"
#include "platform/text.h"
#include "test_files.h"
#include "test_settings.h"

namespace {

using testfiles::TempDir;

// The service page against the fake helper (tests/tools/fake_uacadmin.cpp):
// what it was asked, run by run, and what it answered.
class ServiceControl : public ::testing::Test {
protected:
    TempDir d;
    int64_t now = 1000000;
    std::unique_ptr<TQLFServiceControl> control;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs without elevation only for root";
        // The helper is placed in the directory the control is built with, under the name it looks
        // for.
        const std::string helper = d / TQLFUACRequestAction::kHelperName;
        std::filesystem::copy_file(QF_FAKE_UACADMIN, helper);
        chmod(helper.c_str(), 0755);
        control = std::make_unique<TQLFServiceControl>(d.path);
        // Time stands still unless a test changes now.
        control->Clock = [this] { return now; };
    }
    // One "CODE SLEEP_MS ANSWER" line per run.
    void Script(const std::string& lines) { testfiles::Write(d / "script", lines); }
    // Counts run files from run-1 upward; the first missing number ends the count.
    int Runs() {
        int n = 0;
        while (platform::FileExists(d / ("run-" + std::to_string(n + 1)))) ++n;
        return n;
    }
    // The last line is always the --output-file argument, which tests strip before comparing.
    std::vector<std::string> Args(int run) {
        return platform::text::Lines(testfiles::Read(d / ("run-" + std::to_string(run))));
    }
};

// An answer "[0]text" means success with the text after the bracket. The second call within the
// keep time makes no run.
TEST_F(ServiceControl, InstalledIsAskedOnceAMinute) {
    Script("0 0 [0]The service is installed\n1 0 [1]The service is not installed\n");
    for (int i = 0; i < 2; ++i) {
        const TQLFServiceResult r = control->IsInstalled();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.answer, "The service is installed");
    }
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(Args(1).front(), "--service-command=is-installed");

    // One millisecond short of kInstalledCacheMs the kept answer is still used. At exactly
    // kInstalledCacheMs a new run is made.
    now += TQLFServiceControl::kInstalledCacheMs - 1;
    EXPECT_TRUE(control->IsInstalled().ok);
    EXPECT_EQ(Runs(), 1);
    now += 1;
    const TQLFServiceResult r = control->IsInstalled();
    // Code 1 means "not installed": ok is false but the error stays empty, unlike a failure.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Runs(), 2);

    // An install or uninstall makes the kept answer stale at once.
    Script("0 0 [0]done\n");
    // Uninstall drops the kept answer, so the next IsInstalled is run 4.
    control->Uninstall();
    control->IsInstalled();
    EXPECT_EQ(Runs(), 4);
    EXPECT_EQ(Args(3).front(), "--service-uninstall");
    EXPECT_EQ(Args(4).front(), "--service-command=is-installed");
}

// Code 14 with no bracketed answer becomes an error carrying that code. Because it is not kept,
// the next call runs the helper again.
TEST_F(ServiceControl, FailedAnswersAreNotKept) {
    Script("14 0 -\n0 0 [0]The service is installed\n");
    const TQLFServiceResult failed = control->IsInstalled();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "UAC: Internal Action Failed. [14]");
    EXPECT_TRUE(control->IsInstalled().ok);
    EXPECT_EQ(Runs(), 2);
}

TEST_F(ServiceControl, ConcurrentReadsShareOneRun) {
    // The 300 ms sleep keeps the run open long enough for all four readers to overlap; all four
    // get its answer from one run.
    Script("0 300 [0]The service is installed\n");
    std::atomic<int> yes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] { yes += control->IsInstalled().ok ? 1 : 0; });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(yes, 4);
    EXPECT_EQ(Runs(), 1);
}

TEST_F(ServiceControl, SettingsTakeTheKeptAnswerWhileTheHelperRuns) {
    testfiles::SettingsFixture set;
    // With nothing kept yet, ApplyInstalled reports false.
    EXPECT_FALSE(control->ApplyInstalled(*set.s));  // nothing known yet
    Script("0 0 [0]The service is installed\n1 3000 [1]The service is not installed\n");
    control->IsInstalled();
    // Adding the full keep time makes the next IsInstalled run again; the script makes that run
    // sleep 3 s.
    now += TQLFServiceControl::kInstalledCacheMs;

    std::thread reader([&] { control->IsInstalled(); });
    while (Runs() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    // While that run is under way, the stale "installed" answer is applied at once, setting the
    // key to true.
    EXPECT_TRUE(control->ApplyInstalled(*set.s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));  // never waits for the run
    EXPECT_TRUE(set.s->UACAutoStartWindowsSystemServiceEnabledKey());
    reader.join();
    // After the run ends, its "not installed" answer is applied and the key turns false.
    EXPECT_TRUE(control->ApplyInstalled(*set.s));
    EXPECT_FALSE(set.s->UACAutoStartWindowsSystemServiceEnabledKey());
}

// Each request must produce exactly these arguments, followed by an absolute --output-file path.
TEST_F(ServiceControl, RequestsAndTheirArguments) {
    Script("0 0 [0]OK\n");
    struct Case {
        std::function<TQLFServiceResult()> call;
        std::vector<std::string> args;
    };
    // For an account install, --input-from-output-file replaces any password argument, and the
    // domain comes last.
    const Case cases[] = {
        {[&] { return control->Install(); }, {"--service-install", "--service-logon-type=localsystemaccount"}},
        {[&] { return control->Install("bob", "pa ss", "CORP"); },
         {"--service-install", "--service-logon-type=osuser", "--service-user=bob", "--input-from-output-file",
          "--service-domain=CORP"}},
        {[&] { return control->Uninstall(); }, {"--service-uninstall"}},
        {[&] { return control->Start(); }, {"--service-command=start"}},
        {[&] { return control->Stop(); }, {"--service-command=stop"}},
        {[&] { return control->IsRunning(); }, {"--service-command=is-running"}},
        {[&] { return control->SetStartAtLogin(true); }, {"--gui-start-at-login=ON"}},
        {[&] { return control->SetStartAtLogin(false); }, {"--gui-start-at-login=OFF"}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const TQLFServiceResult r = c.call();
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.answer, "OK");
        std::vector<std::string> args = Args(++run);
        ASSERT_FALSE(args.empty());
        EXPECT_TRUE(args.back().starts_with("--output-file=/")) << args.back();
        args.pop_back();
        EXPECT_EQ(args, c.args);
    }
    // The password never reaches a command line; without one nothing is run.
    for (int i = 1; i <= run; ++i)
        EXPECT_EQ(testfiles::Read(d / ("run-" + std::to_string(i))).find("pa ss"), std::string::npos);
    // An empty password fails before any run is made.
    const TQLFServiceResult noPassword = control->Install("bob", "");
    EXPECT_FALSE(noPassword.ok);
    EXPECT_EQ(noPassword.error, "Required Parameter(s) Missing.");
    EXPECT_EQ(Runs(), run);
}

// All five rules are requested in a fixed order, even after failures. Each failed rule adds one
// line under the header with its name and reason. A helper code gives the matching text, and a
// refusal passes on the helper's own answer.
TEST_F(ServiceControl, FirewallRulesInOrderAndTheFailures) {
    const std::string head =
        "Windows Firewall: Unable to make new rule.\r\n\r\nPlease see below for additional information:\r\n\r\n";
    struct Case {
        const char* script;  // rules: program, service, control port, data ports, remote debug
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"0 0 [0]ok\n", true, ""},
        {"0 0 [0]ok\n0 0 [0]ok\n15 0 -\n1 0 [1]refused\n0 0 [0]ok\n", false,
         head + "Rule:Quillfort FTP Server (Control Port) (UAC: Invalid Port(s) specified. [15])\r\n"
                "Rule:Quillfort FTP Server (Data Ports) (refused)\r\n"},
        {"0 0 [7]odd\n0 0 [0]ok\n", false,
         head + "Rule:Quillfort FTP Server (Executable) (UAC: The Communication-File did not contain an OK respons "
                "from the Elevated-Child-Process.\n[7]odd)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Deletes the run files of the previous case, so Runs and Args count from 1 again.
        for (int i = 1; platform::FileExists(d / ("run-" + std::to_string(i))); ++i)
            unlink((d / ("run-" + std::to_string(i))).c_str());
        Script(c.script);
        const TQLFServiceResult r = control->AddFirewallRules("/opt/qf/qfftpserver", 21, 30000, 30100);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        ASSERT_EQ(Runs(), 5);
        const std::vector<std::vector<std::string>> expected = {
            {"--windows-firewall", "--add-rule=program", "--executable-path=/opt/qf/qfftpserver"},
            {"--windows-firewall", "--add-rule=service"},
            {"--windows-firewall", "--add-rule=control-port", "--port=21"},
            {"--windows-firewall", "--add-rule=data-ports", "--port-start=30000", "--port-end=30100"},
            {"--windows-firewall", "--add-rule=remote-debug"},
        };
        for (int i = 0; i < 5; ++i) {
            std::vector<std::string> args = Args(i + 1);
            // Drops the --output-file argument before comparing.
            args.pop_back();
            EXPECT_EQ(args, expected[size_t(i)]);
        }
    }
}

// StartAtLogin is true once autostart/qfftpserver.desktop exists under XDG_CONFIG_HOME. The
// variable is saved and restored, or unset, so other tests see the original value.
TEST(ServiceControlAutostart, ReadsTheEntryOfThisAccount) {
    TempDir d;
    const char* old = getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", d.path.c_str(), 1);
    EXPECT_FALSE(TQLFServiceControl::StartAtLogin());
    mkdir((d / "autostart").c_str(), 0700);
    testfiles::Write(d / "autostart/qfftpserver.desktop", "[Desktop Entry]\n");
    EXPECT_TRUE(TQLFServiceControl::StartAtLogin());
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
