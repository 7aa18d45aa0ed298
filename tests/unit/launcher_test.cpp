/*
 * Runs real programs through TQLFLauncher and checks what it reports. Each test sets the launcher
 * up with setters, calls Launch or Execute, and then reads the callbacks that fired, the exit or
 * error code, HInstance, HProcess and Running. The blocking waits (wtFullStop, wtProcessMessages)
 * are compared with the background wait, which delivers its result through a platform::EventLoop.
 * Other tests cover timeouts, destroying the launcher mid-wait, the start folder, argument
 * passing, handing targets to xdg-open, the mapping of errno to codes and texts, and building
 * elevated argv lists.
 */
#include "service/QLFTypesLauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/event_loop.h"
#include "platform/process.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// What a launcher reported, and on which thread.
struct Seen {
    // Every report in the order it came, so one vector comparison checks both that the expected
    // event fired and that nothing else did.
    std::vector<std::string> events;
    // Thread of the latest report, compared with the test thread to prove background results
    // arrive through the loop.
    std::thread::id thread;
    // Wires all three callbacks; an error is recorded as "error:N" so its code takes part in the
    // same comparison.
    void Attach(TQLFLauncher& l) {
        l.OnFinished = [this](TQLFLauncher*) { Note("finished"); };
        l.OnTimeout = [this](TQLFLauncher*) { Note("timeout"); };
        l.OnError = [this](TQLFLauncher*, int code) { Note("error:" + std::to_string(code)); };
    }
    void Note(const std::string& e) {
        events.push_back(e);
        thread = std::this_thread::get_id();
    }
};

// The shebang plus mode 0755 let the launcher execute the script directly by path.
void MakeScript(const std::string& path, const std::string& body) {
    testfiles::Write(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Pumps the loop until something was reported; the bound only keeps a broken
// launcher from hanging the suite.
void PumpUntilReported(platform::EventLoop& loop, const Seen& seen) {
    // Thirty seconds on NowMs's clock; the loop below stops as soon as a report arrives.
    const int64_t giveUp = platform::EventLoop::NowMs() + 30000;
    while (seen.events.empty() && platform::EventLoop::NowMs() < giveUp) loop.RunOnce(50);
}

// Puts a folder at the front of PATH for one scope and restores the saved value in the destructor,
// so a stub found by name wins over the system program.
struct PathPrepended {
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    explicit PathPrepended(const std::string& dir) { setenv("PATH", (dir + ":" + old).c_str(), 1); }
    ~PathPrepended() { setenv("PATH", old.c_str(), 1); }
};

TEST(TQLFLauncher, WaitsAndReadsExitCodes) {
    struct Case {
        const char* file;
        const char* params;
        int exitCode;
    };
    // Both absolute paths and bare names looked up through PATH; a child killed by a signal
    // reports 128 plus the signal, so SIGKILL (9) gives 137.
    const Case cases[] = {
        {"/bin/sh", "-c \"exit 3\"", 3},
        {"sh", "-c \"exit 0\"", 0},
        {"/bin/sh", "-c \"kill -9 $$\"", 128 + SIGKILL},
        {"true", "", 0},
    };
    // Each wait style must give the same results for the same program.
    for (TQLFWaitType wait : {wtFullStop, wtProcessMessages}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + " " + c.params);
            TQLFLauncher l;
            Seen seen;
            seen.Attach(l);
            l.SetFileName(c.file);
            l.SetParameters(c.params);
            l.SetWaitUntilFinished(true);
            l.SetWaitType(wait);
            l.Launch();
            EXPECT_EQ(seen.events, std::vector<std::string>{"finished"});
            EXPECT_EQ(l.ExitCode(), c.exitCode);
            // On success HInstance is above 32; on a failed start it equals the error code, as
            // ReportsWhyAProgramCannotStart checks.
            EXPECT_GT(l.HInstance(), 32);
            EXPECT_FALSE(l.Running());
        }
    }
}

TEST(TQLFLauncher, ReportsWhyAProgramCannotStart) {
    TempDir d;
    testfiles::Write(d / "plain", "not a program");
    struct Case {
        const char* action;
        std::string file;
        std::string startDir;
        int code;
        const char* text;
    };
    // One case per route to failure: a missing absolute or PATH-searched file gives 2, "RunAs" on
    // a plain non-program file gives 5, a missing start folder gives 3, and the "Print" action
    // gives 31.
    const Case cases[] = {
        {"Open", "/nonexistent/prog", "", 2, "File was not found"},
        {"Open", "no-such-program-qf", "", 2, "File was not found"},
        {"RunAs", "/nonexistent/prog", "", 2, "File was not found"},
        {"RunAs", d / "plain", "", 5, "Sharing violation or netword error"},
        {"Open", "/bin/true", d / "absent", 3, "Path was not found"},
        {"Print", "/bin/true", "", 31, "No association for specified file type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.file);
        TQLFLauncher l;
        Seen seen;
        seen.Attach(l);
        std::string info;
        // OnInfo keeps only the latest message, which must name the failed spawn step.
        l.OnInfo = [&](TQLFLauncher*, const std::string& m) { info = m; };
        l.SetAction(c.action);
        l.SetFileName(c.file);
        l.SetStartDir(c.startDir);
        l.SetWaitUntilFinished(true);
        l.Launch();
        EXPECT_EQ(seen.events, std::vector<std::string>{"error:" + std::to_string(c.code)});
        EXPECT_EQ(l.LastErrorCode(), c.code);
        EXPECT_EQ(l.HInstance(), c.code);
        EXPECT_EQ(TQLFLauncher::GetErrorMsg(c.code), c.text);
        EXPECT_NE(info.find("TQLFLauncher.StartProcess::posix_spawn()==FALSE"), std::string::npos) << info;
        EXPECT_FALSE(l.Running());
    }
}

TEST(TQLFLauncher, ErrorTextsAndErrnoMapping) {
    // Codes without a text of their own, including the errno-based ones above 1000, all fall back
    // to "Unknown Error".
    const std::pair<int, const char*> texts[] = {
        {0, "Out of memory or executable file is corrupt"},
        {11, "File is not a Windows application or there was an error in the .EXE image"},
        {16, "Cannot load a second instance of an executable file containing multiple, non-read-only data segments"},
        {1, "Unknown Error"},
        {1000 + EIO, "Unknown Error"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(TQLFLauncher::GetErrorMsg(code), text) << code;

    // Several errno values collapse onto one code (EACCES and ETXTBSY both give 5); an errno with
    // no entry becomes 1000 plus itself, so EIO becomes 1000 + EIO.
    const std::pair<int, int> codes[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {ETXTBSY, 5}, {ENOMEM, 8}, {ENOEXEC, 11}, {EIO, 1000 + EIO},
    };
    for (const auto& [err, code] : codes) EXPECT_EQ(platform::LaunchErrorCode(err), code) << err;
}

TEST(TQLFLauncher, TimeOutEndsTheWaitNotTheProgram) {
    for (TQLFWaitType wait : {wtFullStop, wtProcessMessages}) {
        TQLFLauncher l;
        Seen seen;
        seen.Attach(l);
        l.SetFileName("/bin/sleep");
        l.SetParameters("30");
        // The timeout ends only the wait: the launcher reports "timeout" and stops counting the
        // program as running, but the process lives on.
        l.SetTimeout(50);
        l.SetWaitType(wait);
        l.SetWaitUntilFinished(true);
        l.Launch();
        EXPECT_EQ(seen.events, std::vector<std::string>{"timeout"});
        EXPECT_FALSE(l.Running());
        // Signal 0 only checks that the process exists; the next line kills it so it does not
        // outlive the test.
        EXPECT_EQ(kill(l.HProcess(), 0), 0);
        kill(l.HProcess(), SIGKILL);
    }
}

TEST(TQLFLauncher, ProcessMessagesWaitRunsTheOwnersLoop) {
    // The program ends only after a task posted to the loop has run.
    TempDir d;
    platform::EventLoop loop;
    // The shell loops until "go" exists in its start folder, and only this posted task creates it,
    // so the program can finish only if the launcher pumped the loop while waiting.
    loop.PostTaskFromThread([&] { testfiles::Write(d / "go", ""); });
    TQLFLauncher l;
    Seen seen;
    seen.Attach(l);
    l.SetFileName("/bin/sh");
    l.SetParameters("-c \"while [ ! -e go ]; do sleep 0.01; done\"");
    l.SetStartDir(d.path);
    l.SetWaitType(wtProcessMessages);
    l.SetWaitUntilFinished(true);
    // The hook that wtProcessMessages calls while it waits; here it runs one pass of the test's
    // loop.
    l.ProcessMessages = [&] { loop.RunOnce(10); };
    l.Launch();
    EXPECT_EQ(seen.events, std::vector<std::string>{"finished"});
    EXPECT_EQ(l.ExitCode(), 0);
}

TEST(TQLFLauncher, BackgroundWaitDeliversOnTheLoop) {
    struct Case {
        const char* file;
        const char* params;
        int timeout;
        const char* event;
        int exitCode;
    };
    // No WaitUntilFinished, so Launch returns at once and the result arrives later; a failed start
    // is also reported through the loop and leaves ExitCode at 0.
    const Case cases[] = {
        {"/bin/sh", "-c \"exit 4\"", -1, "finished", 4},
        {"/bin/sleep", "30", 100, "timeout", 0},
        {"/nonexistent/prog", "", -1, "error:2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        platform::EventLoop loop;
        // The second constructor argument is the loop that background results are delivered on.
        TQLFLauncher l(nullptr, &loop);
        Seen seen;
        seen.Attach(l);
        l.SetFileName(c.file);
        l.SetParameters(c.params);
        l.SetTimeout(c.timeout);
        l.Launch();
        PumpUntilReported(loop, seen);
        EXPECT_EQ(seen.events, std::vector<std::string>{c.event});
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
        EXPECT_EQ(l.ExitCode(), c.exitCode);
        EXPECT_FALSE(l.Running());
        // A timed-out program is still alive, so it is killed here.
        if (std::string(c.event) == "timeout") kill(l.HProcess(), SIGKILL);
    }
}

// Neither a launcher destroyed while its program still runs, nor one whose finish is already
// queued on the loop, may call back afterwards.
TEST(TQLFLauncher, DestroyingStopsTheBackgroundWait) {
    platform::EventLoop loop;
    bool touched = false;
    pid_t pid = 0;
    {
        TQLFLauncher l(nullptr, &loop);
        l.OnFinished = [&](TQLFLauncher*) { touched = true; };
        l.OnTimeout = [&](TQLFLauncher*) { touched = true; };
        l.SetFileName("/bin/sleep");
        l.SetParameters("30");
        l.Launch();
        EXPECT_TRUE(l.Running());
        pid = l.HProcess();
    }
    // The sleep started in the first block outlived its launcher and is ended here.
    kill(pid, SIGKILL);
    {
        // Its end is already queued on the loop when the launcher goes away.
        TQLFLauncher l(nullptr, &loop);
        l.OnFinished = [&](TQLFLauncher*) { touched = true; };
        l.SetFileName("/bin/true");
        l.Launch();
        while (l.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loop.RunOnce(0);
    EXPECT_FALSE(touched);
}

TEST(TQLFLauncher, StartsInStartDir) {
    TempDir d;
    TQLFLauncher l;
    l.SetFileName("/bin/sh");
    // "where" is written relative to the working folder, so it lands in d only if the start folder
    // was applied.
    l.SetParameters("-c \"pwd > where\"");
    l.SetStartDir(d.path);
    l.SetWaitUntilFinished(true);
    l.Launch();
    EXPECT_EQ(testfiles::Read(d / "where"), d.path + "\n");
}

TEST(TQLFLauncher, ArgumentsArriveIntact) {
    TempDir d;
    // The script writes every argument after the first, one per line, into the file the first one
    // names.
    MakeScript(d / "args", "out=$1; shift; printf '%s\\n' \"$@\" > \"$out\"\n");
    struct Case {
        std::string parameters;
        std::vector<std::string> arguments;
        std::string received;
    };
    // Parameters is split like a command line: quotes group "a b" and "c  d" with their inner
    // spaces kept, and "" becomes an empty argument; Arguments are passed verbatim, with no
    // quoting, expansion or globbing.
    const Case cases[] = {
        {d / "out \"a b\" plain \"c  d\" \"\" x", {}, "a b\nplain\nc  d\n\nx\n"},
        {"", {d / "out", "say \"hi\"", "it's", "$HOME", "a;b|c", "back\\slash", "*", " lead"},
         "say \"hi\"\nit's\n$HOME\na;b|c\nback\\slash\n*\n lead\n"},
    };
    for (const Case& c : cases) {
        TQLFLauncher l;
        l.SetFileName(d / "args");
        l.SetParameters(c.parameters);
        l.SetArguments(c.arguments);
        l.SetWaitUntilFinished(true);
        l.Launch();
        EXPECT_EQ(l.ExitCode(), 0);
        EXPECT_EQ(testfiles::Read(d / "out"), c.received);
    }
}

TEST(TQLFLauncher, OpenHandsDocumentsAndAddressesToXdgOpen) {
    TempDir d;
    mkdir((d / "bin").c_str(), 0700);
    // Stub xdg-open that records the arguments it was given.
    MakeScript(d / "bin/xdg-open", "printf '%s\\n' \"$@\" > \"" + d / "opened" + "\"\n");
    testfiles::Write(d / "my doc.txt", "text");
    PathPrepended path(d / "bin");
    // A URL containing spaces and query characters, a document, and a folder are each passed as
    // xdg-open's only argument; Parameters ("ignored") is not passed.
    for (const std::string& target : {std::string("https://example.org/a b?x=1&y=2"), d / "my doc.txt", d.path}) {
        TQLFLauncher l;
        l.SetFileName(target);
        l.SetParameters("ignored");
        l.SetWaitUntilFinished(true);
        l.Launch();
        EXPECT_EQ(testfiles::Read(d / "opened"), target + "\n");
    }
}

TEST(TQLFLauncher, ElevationRoutes) {
    const std::vector<std::string> argv = {"/opt/qf/helper", "--a=b c"};
    using V = std::vector<std::string>;
    // Direct returns argv unchanged; Pkexec prepends the given pkexec path; Sudo prepends "sudo -n
    // --".
    EXPECT_EQ(platform::ElevatedArgv(argv, platform::Elevation::Direct), argv);
    EXPECT_EQ(platform::ElevatedArgv(argv, platform::Elevation::Pkexec, "/usr/bin/pkexec"),
              (V{"/usr/bin/pkexec", "/opt/qf/helper", "--a=b c"}));
    EXPECT_EQ(platform::ElevatedArgv(argv, platform::Elevation::Sudo),
              (V{"sudo", "-n", "--", "/opt/qf/helper", "--a=b c"}));
}

TEST(TQLFLauncher, ExecuteStartsWithoutWaiting) {
    TQLFLauncher l;
    l.SetFileName("/bin/true");
    // Execute starts the program without waiting and returns the same kind of value as HInstance:
    // above 32 on success, the error code (here 2) on failure.
    EXPECT_GT(l.Execute(), 32);
    EXPECT_GT(l.HProcess(), 0);
    l.SetFileName("/nonexistent/prog");
    EXPECT_EQ(l.Execute(), 2);
}

}  // namespace
