/*
 * Starts a program directly, opens a document or web address with xdg-open, or runs a program
 * elevated, and reports the start, the end, a failure or a timeout through OnInfo, OnFinished,
 * OnError and OnTimeout. Launch copies the properties into a Plan, MakePlan turns the verb and
 * file into an argv, and StartProcess spawns it. Then either the caller's thread waits (WaitHere),
 * or a background thread polls the process (WaitInBackground) while Launch blocks until the spawn
 * attempt has finished. With a main loop, background events are posted to it and dropped once the
 * launcher is gone. Execute starts without waiting.
 */
#include "service/QLFTypesLauncher.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/QLFTypesFiles.h"
#include "platform/event_loop.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The background poll step. The elapsed time is counted in these steps, not read from a clock.
constexpr int kBackgroundPollMs = 100;
// The pause between polls in WaitHere when no ProcessMessages is set.
constexpr int kIdlePollMs = 10;
// pkexec's own exits: authorisation refused or failed, dialog dismissed.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;
// These codes match entries of GetErrorMsg's table: 3 is the missing path, 5 the refused access,
// 31 the missing association.
constexpr int kCodePathNotFound = 3;
constexpr int kCodeAccessDenied = 5;
constexpr int kCodeNoAssociation = 31;

bool IsWebAddress(const std::string& s) {
    size_t colon = s.find("://");
    if (colon != std::string::npos && colon > 0) {
        for (size_t i = 0; i < colon; ++i)
            if (!std::isalpha(static_cast<unsigned char>(s[i]))) return false;
        return true;
    }
    return platform::text::StartsWithText(s, "mailto:");
}

// The shared splitter wraps parts holding a blank in quotes again; a part
// itself never holds a quote, so a leading one is always that wrapping.
std::vector<std::string> SplitParameters(const std::string& text) {
    std::vector<std::string> out;
    TQLFCmdLineParams params(text.c_str());
    for (int i = 0; i < params.GetParamCount(); ++i) out.push_back(platform::text::Unquoted(params.GetParamStr(i)));
    return out;
}

}  // namespace

// What one start needs, copied at Launch so the waiting thread never reads
// properties the owner may be changing.
struct TQLFLauncher::Plan {
    std::string action, fileName, startDir;
    std::vector<std::string> args;
    int timeout = -1;
    TQLFWaitType waitType = wtFullStop;
    // Resolved by MakePlan.
    std::vector<std::string> argv;
    platform::Elevation elevation = platform::Elevation::Direct;
    pid_t pid = 0;
};

TQLFLauncher::TQLFLauncher(void* AOwner, platform::EventLoop* MainLoop) : FOwner(AOwner), FMainLoop(MainLoop) {}

// FTerminate is set under the lock so that the wait_for predicate in WaitInBackground sees it.
// That thread then hands the process to ReapInBackground and returns without a timeout event, and
// the destructor joins it.
TQLFLauncher::~TQLFLauncher() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FTerminate = true;
    }
    FWake.notify_all();
    JoinThread();
}

// Skips the join on the background thread itself, because a thread cannot join itself.
void TQLFLauncher::JoinThread() {
    if (FBackgroundThread.joinable() && FBackgroundThread.get_id() != std::this_thread::get_id())
        FBackgroundThread.join();
}

// Verbs are compared after lower-casing. For "" and "open", an executable runs directly with the
// arguments, and a document or web address is passed to xdg-open without them. "runas" requires an
// executable; a file that exists but is not executable is reported as EACCES. Each failure sets
// *code and *why and returns false.
bool TQLFLauncher::MakePlan(Plan& plan, int* code, std::string* why) {
    if (!plan.startDir.empty() && !platform::DirectoryExists(plan.startDir)) {
        *code = kCodePathNotFound;
        *why = "start directory missing: " + plan.startDir;
        return false;
    }
    const std::string verb = platform::text::ToLower(plan.action);
    if (verb.empty() || verb == "open") {
        std::string target = plan.fileName;
        if (!IsWebAddress(target)) {
            platform::Target t = platform::LocateTarget(target);
            if (t.kind == platform::TargetKind::Missing) {
                *code = platform::LaunchErrorCode(t.err);
                *why = std::strerror(t.err);
                return false;
            }
            if (t.kind == platform::TargetKind::Executable) {
                plan.argv = {t.path};
                plan.argv.insert(plan.argv.end(), plan.args.begin(), plan.args.end());
                return true;
            }
            target = t.path;
        }
        std::string opener = platform::FindOnPath("xdg-open");
        if (opener.empty()) {
            *code = kCodeNoAssociation;
            *why = "xdg-open not found";
            return false;
        }
        plan.argv = {opener, target};
        return true;
    }
    if (verb == "runas") {
        platform::Target t = platform::LocateTarget(plan.fileName);
        if (t.kind != platform::TargetKind::Executable) {
            int err = t.kind == platform::TargetKind::Missing ? t.err : EACCES;
            *code = platform::LaunchErrorCode(err);
            *why = std::strerror(err);
            return false;
        }
        // Sudo is accepted only when it can run without a password.
        plan.elevation = platform::ChooseElevation();
        if (plan.elevation == platform::Elevation::Sudo && !platform::SudoWithoutPassword()) {
            *code = kCodeAccessDenied;
            *why = "no pkexec, and sudo -n needs a password";
            return false;
        }
        std::vector<std::string> argv = {t.path};
        argv.insert(argv.end(), plan.args.begin(), plan.args.end());
        plan.argv = platform::ElevatedArgv(argv, plan.elevation, platform::FindOnPath("pkexec"));
        return true;
    }
    *code = kCodeNoAssociation;
    *why = "unknown verb: " + plan.action;
    return false;
}

// The result fields are cleared first so that nothing from an earlier start remains. On success
// FHInstance becomes kInstanceStarted and FHProcess the pid. On failure FHInstance holds the same
// code that Failed reports.
bool TQLFLauncher::StartProcess(Plan& plan, const Deliver& deliver) {
    FHInstance = 0;
    FHProcess = 0;
    FExitCode = 0;
    FLastErrorCode = 0;
    int code = 0;
    std::string why;
    if (MakePlan(plan, &code, &why)) {
        int rc = platform::SpawnProcess(plan.argv, plan.startDir, &plan.pid);
        if (rc == 0) {
            deliver([](TQLFLauncher* s) {
                if (s->OnInfo) s->OnInfo(s, "TQLFLauncher.StartProcess::posix_spawn()==TRUE");
            });
            FHInstance = kInstanceStarted;
            FHProcess = plan.pid;
            FRunning = true;
            return true;
        }
        // A non-zero rc is an errno value, mapped to a launch code like the lookup errors.
        code = platform::LaunchErrorCode(rc);
        why = std::strerror(rc);
    }
    std::string msg = "TQLFLauncher.StartProcess::posix_spawn()==FALSE::errno::[" + why + " [" + std::to_string(code) + "]]";
    deliver([msg](TQLFLauncher* s) {
        if (s->OnInfo) s->OnInfo(s, msg);
    });
    FHInstance = code;
    Failed(code, deliver);
    return false;
}

void TQLFLauncher::Failed(int code, const Deliver& deliver) {
    FLastErrorCode = code;
    FRunning = false;
    deliver([code](TQLFLauncher* s) {
        if (s->OnError) s->OnError(s, code);
    });
}

// Under pkexec, exit 127 or 126 is reported through OnError as access denied and is not treated as
// the program's own exit.
void TQLFLauncher::Finished(const Plan& plan, int exitCode, const Deliver& deliver) {
    if (plan.elevation == platform::Elevation::Pkexec &&
        (exitCode == kPkexecNotAuthorized || exitCode == kPkexecDismissed)) {
        Failed(kCodeAccessDenied, deliver);
        return;
    }
    FExitCode = exitCode;
    FRunning = false;
    deliver([](TQLFLauncher* s) {
        if (s->OnFinished) s->OnFinished(s);
    });
}

// wtFullStop blocks in WaitProcess for the timeout. Other wait types poll without blocking and run
// ProcessMessages, or sleep, between polls. Leaving the loop on a timeout or when Abandon returns
// true both end in the last branch, which hands the process to ReapInBackground and calls
// OnTimeout.
void TQLFLauncher::WaitHere(const Plan& plan) {
    const Deliver direct = [this](const std::function<void(TQLFLauncher*)>& ev) { ev(this); };
    int exitCode = 0, err = 0;
    platform::WaitStatus st;
    if (plan.waitType == wtFullStop) {
        st = platform::WaitProcess(plan.pid, plan.timeout, &exitCode, &err);
    } else {
        const int64_t start = platform::EventLoop::NowMs();
        for (;;) {
            st = platform::WaitProcess(plan.pid, 0, &exitCode, &err);
            if (st != platform::WaitStatus::Running) break;
            // A negative timeout means no limit. With 500, the first poll at or after 500 ms ends
            // the wait.
            if (plan.timeout >= 0 && platform::EventLoop::NowMs() - start >= plan.timeout) break;
            if (Abandon && Abandon()) break;
            if (ProcessMessages)
                ProcessMessages();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
        }
    }
    if (st == platform::WaitStatus::Exited) {
        Finished(plan, exitCode, direct);
    } else if (st == platform::WaitStatus::Failed) {
        Failed(platform::LaunchErrorCode(err), direct);
    } else {
        platform::ReapInBackground(plan.pid);
        FRunning = false;
        if (OnTimeout) OnTimeout(this);
    }
}

// With a timeout of 250 the checks fall at elapsed 0, 100, 200 and 300, so the wait stops at 300.
// The steps do not include the time WaitProcess takes. A wake from the destructor stops the wait
// without delivering OnTimeout.
void TQLFLauncher::WaitInBackground(const Plan& plan, const Deliver& deliver) {
    for (int elapsed = 0;; elapsed += kBackgroundPollMs) {
        int exitCode = 0, err = 0;
        platform::WaitStatus st = platform::WaitProcess(plan.pid, 0, &exitCode, &err);
        if (st == platform::WaitStatus::Exited) return Finished(plan, exitCode, deliver);
        if (st == platform::WaitStatus::Failed) return Failed(platform::LaunchErrorCode(err), deliver);
        bool timedOut = plan.timeout >= 0 && elapsed >= plan.timeout;
        bool stop = timedOut;
        if (!stop) {
            std::unique_lock<std::mutex> lock(FMutex);
            stop = FWake.wait_for(lock, std::chrono::milliseconds(kBackgroundPollMs), [this] { return FTerminate; });
        }
        if (stop) {
            platform::ReapInBackground(plan.pid);
            FRunning = false;
            if (timedOut)
                deliver([](TQLFLauncher* s) {
                    if (s->OnTimeout) s->OnTimeout(s);
                });
            return;
        }
    }
}

void TQLFLauncher::Launch() {
    // Ignored while a process is running, without a file name, and when called from the background
    // thread, whose own handle cannot be joined.
    if (FRunning || FFileName.empty()) return;
    if (FBackgroundThread.joinable() && FBackgroundThread.get_id() == std::this_thread::get_id()) return;
    Plan plan;
    plan.action = FAction;
    plan.fileName = FFileName;
    plan.startDir = FStartDir;
    // FArguments, when set, wins over splitting FParameters.
    plan.args = FArguments.empty() ? SplitParameters(FParameters) : FArguments;
    plan.timeout = FTimeout;
    plan.waitType = FWaitType;

    if (FWaitUntilFinished) {
        const Deliver direct = [this](const std::function<void(TQLFLauncher*)>& ev) { ev(this); };
        if (StartProcess(plan, direct)) WaitHere(plan);
        return;
    }

    // FRunning is false here, so any earlier thread has finished its wait; the join waits until
    // that thread has exited.
    JoinThread();  // an earlier background wait that has ended
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FTerminate = false;
        FStarted = false;
    }
    Deliver deliver;
    if (FMainLoop) {
        std::weak_ptr<int> alive = FAlive;
        platform::EventLoop* loop = FMainLoop;
        // The weak pointer is checked on the loop thread when the task runs, so events for a
        // launcher destroyed in the meantime are dropped.
        deliver = [this, alive, loop](const std::function<void(TQLFLauncher*)>& ev) {
            loop->PostTaskFromThread([this, alive, ev] {
                if (alive.lock()) ev(this);
            });
        };
    } else {
        deliver = [this](const std::function<void(TQLFLauncher*)>& ev) { ev(this); };
    }
    FBackgroundThread = std::thread([this, plan, deliver]() mutable {
        bool started = StartProcess(plan, deliver);
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStarted = true;
        }
        FWake.notify_all();
        if (started) WaitInBackground(plan, deliver);
    });
    // Launch returns only after StartProcess has finished, so FRunning, FHInstance and FHProcess
    // are set by then. Events sent through the loop arrive later.
    std::unique_lock<std::mutex> lock(FMutex);
    FWake.wait(lock, [this] { return FStarted; });
}

// Uses neither the timeout nor the wait type, and discards every event. On success the process is
// handed to ReapInBackground and FRunning is cleared, so the result is kInstanceStarted or an
// error code.
int TQLFLauncher::Execute() {
    if (FRunning) return FHInstance;
    Plan plan;
    plan.action = FAction;
    plan.fileName = FFileName;
    plan.startDir = FStartDir;
    plan.args = FArguments.empty() ? SplitParameters(FParameters) : FArguments;
    if (StartProcess(plan, [](const std::function<void(TQLFLauncher*)>&) {})) {
        platform::ReapInBackground(plan.pid);
        FRunning = false;
    }
    return FHInstance;
}

// Codes missing from the table, including negative ones, give "Unknown Error".
std::string TQLFLauncher::GetErrorMsg(int ErrorCode) {
    switch (ErrorCode) {
        case 0: return "Out of memory or executable file is corrupt";
        case 2: return "File was not found";
        case 3: return "Path was not found";
        case 5: return "Sharing violation or netword error";
        case 6: return "A library required separate data segments for each task";
        case 8: return "Insufficient memory to start application";
        case 10: return "Incorrect version of Windows";
        case 11: return "File is not a Windows application or there was an error in the .EXE image";
        case 12: return "Application was designed for a different operating system";
        case 13: return "Application was designed for MS-DOS 4.0";
        case 14: return "Unknown executable file type";
        case 15: return "Cannot load a real-mode application";
        case 16: return "Cannot load a second instance of an executable file containing multiple, non-read-only data segments";
        case 19: return "Cannot load a compressed executable file";
        case 20: return "A dynamic-link library (DLL) file is invalid";
        case 21: return "Application requires Windows 32-bit extensions";
        case 31: return "No association for specified file type";
        default: return "Unknown Error";
    }
}
