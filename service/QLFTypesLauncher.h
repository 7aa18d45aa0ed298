// TQLFLauncher: starts a program, document or web address, waits for it on
// the calling thread or on a thread of its own, and reports the end, a
// time-out or a failure. Programs get an argument vector; no shell is ever
// put in between.
//
// Verbs: "Open" (also empty) runs an executable directly and hands documents,
// folders and web addresses to xdg-open as its one argument; "RunAs" runs an
// executable with administrator rights: directly for root, else through
// pkexec when on PATH, else through "sudo -n". Other verbs report 31.
//
// Error codes (OnError, LastErrorCode, HInstance on failure) follow the
// system's instance codes that GetErrorMsg knows; errno values are mapped by
// platform::LaunchErrorCode. A refused elevation (pkexec exiting 126 or 127,
// sudo needing a password) reports 5, a missing StartDir 3.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class EventLoop;
}

enum TShowMode { smNormal, smMaximized, smMinimized, smHide };
enum TQLFWaitType { wtFullStop, wtProcessMessages };

class TQLFLauncher;
using TQLFLaunchNotifyEvent = std::function<void(TQLFLauncher* Sender)>;
using TQLFLaunchOnErrorEvent = std::function<void(TQLFLauncher* Sender, int ErrorCode)>;
using TQLFLaunchOnInfoEvent = std::function<void(TQLFLauncher* Sender, const std::string& sMsg)>;

class TQLFLauncher {
public:
    // HInstance after a successful start: above 32, as the system's codes are.
    static constexpr int kInstanceStarted = 33;

    // MainLoop: where the background wait delivers its events (OnInfo too);
    // the launcher must then be destroyed on the loop's thread. Without one
    // they are raised on the waiting thread, and a handler there must neither
    // destroy the launcher nor launch again.
    explicit TQLFLauncher(void* AOwner = nullptr, platform::EventLoop* MainLoop = nullptr);
    ~TQLFLauncher();
    TQLFLauncher(const TQLFLauncher&) = delete;
    TQLFLauncher& operator=(const TQLFLauncher&) = delete;

    // Starts and, by WaitUntilFinished, waits. Nothing when already running
    // or without a file name.
    void Launch();
    // Starts only; returns HInstance (above 32, or the error code). The child
    // is reaped in the background, so ExitCode stays unknown.
    int Execute();
    static std::string GetErrorMsg(int ErrorCode);

    const std::string& About() const { return FAboutInfo; }
    const std::string& Action() const { return FAction; }
    void SetAction(const std::string& v) { FAction = v; }
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& v) { FFileName = v; }
    // One text, split at blanks honouring double quotes.
    const std::string& Parameters() const { return FParameters; }
    void SetParameters(const std::string& v) { FParameters = v; }
    // An argument vector; when not empty it is used instead of Parameters,
    // so arguments holding quotes arrive exactly as given.
    const std::vector<std::string>& Arguments() const { return FArguments; }
    void SetArguments(const std::vector<std::string>& v) { FArguments = v; }
    // Kept for callers; a started program has no window to show here.
    TShowMode ShowMode() const { return FShowMode; }
    void SetShowMode(TShowMode v) { FShowMode = v; }
    const std::string& StartDir() const { return FStartDir; }
    void SetStartDir(const std::string& v) { FStartDir = v; }
    int Timeout() const { return FTimeout; }  // milliseconds, -1: no limit
    void SetTimeout(int v) { FTimeout = v; }
    TQLFWaitType WaitType() const { return FWaitType; }
    void SetWaitType(TQLFWaitType v) { FWaitType = v; }
    bool WaitUntilFinished() const { return FWaitUntilFinished; }
    void SetWaitUntilFinished(bool v) { FWaitUntilFinished = v; }

    TQLFLaunchNotifyEvent OnFinished;
    TQLFLaunchNotifyEvent OnTimeout;
    TQLFLaunchOnErrorEvent OnError;
    TQLFLaunchOnInfoEvent OnInfo;
    // One pass of the owner's event loop, run between polls of a
    // wtProcessMessages wait; it should block briefly (e.g. RunOnce(10)).
    // It must not destroy this launcher.
    std::function<void()> ProcessMessages;
    // Asked between those polls: true gives the wait up (the program runs on,
    // reaped in the background) and reports it as a time-out.
    std::function<bool()> Abandon;

    int HInstance() const { return FHInstance.load(); }
    int ExitCode() const { return FExitCode.load(); }
    int LastErrorCode() const { return FLastErrorCode.load(); }
    pid_t HProcess() const { return FHProcess.load(); }
    bool Running() const { return FRunning.load(); }

private:
    struct Plan;
    using Deliver = std::function<void(std::function<void(TQLFLauncher*)>)>;

    static bool MakePlan(Plan& plan, int* code, std::string* why);
    bool StartProcess(Plan& plan, const Deliver& deliver);
    void WaitHere(const Plan& plan);
    void WaitInBackground(const Plan& plan, const Deliver& deliver);
    void Finished(const Plan& plan, int exitCode, const Deliver& deliver);
    void Failed(int code, const Deliver& deliver);
    void JoinThread();

    std::string FAboutInfo = "TQLFLauncher: starts programs, documents and web addresses";
    void* FOwner;
    platform::EventLoop* FMainLoop;
    std::string FAction = "Open";
    std::string FFileName;
    std::string FParameters;
    std::vector<std::string> FArguments;
    TShowMode FShowMode = smNormal;
    std::string FStartDir;
    int FTimeout = -1;
    TQLFWaitType FWaitType = wtFullStop;
    bool FWaitUntilFinished = false;
    std::atomic<int> FHInstance{0};
    std::atomic<int> FExitCode{0};
    std::atomic<int> FLastErrorCode{0};
    std::atomic<pid_t> FHProcess{0};
    std::atomic<bool> FRunning{false};

    std::thread FBackgroundThread;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FTerminate = false;  // under FMutex: the background wait is to end
    bool FStarted = false;    // under FMutex: the thread started the program or gave up
    // Events posted to the main loop check it, so none reaches a freed launcher.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
