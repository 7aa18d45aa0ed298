/*
 * Runs the server's life on the event loop: file logging tied to its setting, the repeating
 * timers, going online and offline, opening and closing logins, and the path to program exit.
 * Every timer id goes through SetTimer, which kills the old timer first, and the timer lambdas
 * capture this, so the destructor stops them all and clears the logging hooks. Shutdown state
 * lives in QLFGlobals.QLFTerminate. Terminate_CheckAndProcess disconnects as the chosen answer
 * says and starts a 500 ms check, and ExitAfterLastDisconnect waits until CanTerminate agrees. A
 * one-shot timer then runs Terminate_FormCloseQuery and Terminate_FormClose, which saves state,
 * stops the worker and quits the loop.
 */
#include "app/QLFHostLifecycle.h"

#include <algorithm>
#include <ctime>

#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/netinfo.h"
#include "platform/system.h"

namespace {
// 30 minutes: the interval used when a setting given in minutes is out of range.
constexpr unsigned kFallbackIntervalMs = 1800000;
// How long the closing step lets queued event actions finish.
constexpr int kActionsGraceMs = 10000;

unsigned MinutesToMs(int32_t minutes) {
    // Valid minutes are 1 to 35790, which keeps minutes times 60000 below 2^31: 15 gives 900000
    // ms, while 0, a negative value or 40000 give 30 minutes.
    return minutes > 0 && minutes < 35791 ? unsigned(minutes) * 60000u : kFallbackIntervalMs;
}
}  // namespace

TQLFHostLifecycle::TQLFHostLifecycle(TQLFHostCore& core, TQLFHostSessions& sessions, TQLFHostListings& listings)
    : C(core), FSessions(sessions), FListings(listings) {
    TQLFLogging& log = *C.Logging;
    // Whenever the log file opens, the setting is marked on and a rotation timer starts that fires
    // every minute.
    log.FOnStart = [this](TQLFLogging*, const std::string&) {
        C.Settings().SetLogOptions_LogFile_IsLoggingOn(true);
        SetTimer(timerLogRotate, 60000, true, [this] { C.Logging->Rotate(); });
    };
    // Stop and error share this handler: the rotation timer ends, and the setting is cleared
    // unless the program is closing.
    auto off = [this](TQLFLogging*, const std::string&) {
        // Stays off until the administrator turns it on again.
        if (!C.Closing) C.Settings().SetLogOptions_LogFile_IsLoggingOn(false);
        SetTimer(timerLogRotate, 0, false, nullptr);
    };
    log.FOnStop = off;
    log.FOnError = off;
    // The hooks are set before this start, so a file opened here already starts rotation.
    if (C.Settings().LogOptions_LogFile_IsLoggingOn()) StartFileLogging();
    TimerInit();
    // Logins as they were when the program last ended.
    C.LoginsOpen = !C.Settings().Window_Closed();
    // The one-second tick that drives uptime, the statistics and the sessions' and listings'
    // checks.
    SetTimer(timerMainFormUpdateId, 1000, true, [this] { Tick(); });
}

TQLFHostLifecycle::~TQLFHostLifecycle() {
    // Every timer lambda captures this, so all of them are stopped before the object goes.
    StopTimers();
    // The core outlives this part and closes a log file still open: that must not call back here.
    TQLFLogging& log = *C.Logging;
    log.FOnStart = log.FOnStop = log.FOnError = nullptr;
}

// Any timer already held in id is killed first, so each id holds at most one repeating timer; with
// on false, ms 0 or no work, the id ends as 0 and nothing runs.
void TQLFHostLifecycle::SetTimer(platform::EventLoop::TimerId& id, unsigned ms, bool on, std::function<void()> work) {
    if (id) C.Loop.KillTimer(id);
    id = 0;
    if (on && ms > 0 && work) id = C.Loop.SetTimer(ms, true, std::move(work));
}

void TQLFHostLifecycle::StopTimers() {
    for (auto* id : {&timerMainFormUpdateId, &timerEventHooks, &timerScheduler, &timerLogRotate, &timerTopStats,
                     &timerIPCheck, &timerDynHost, &timerExternalIPAndVersionCheck, &timerHitMeter,
                     &timerExitAfterLastDisconnectId, &timerQLFEngineTerminate})
        SetTimer(*id, 0, false, nullptr);
}

void TQLFHostLifecycle::StartFileLogging() {
    // Opens only when no file is open, and StopFileLogging closes only when one is, so the hooks
    // do not fire twice.
    if (!C.Logging->IsFileOpen()) C.Logging->Start();
}

void TQLFHostLifecycle::StopFileLogging() {
    if (C.Logging->IsFileOpen()) C.Logging->Stop();
}

// --- start-up ----------------------------------------------------------------------

void TQLFHostLifecycle::TimerInit() {
    TQLFSettings& s = C.Settings();
    // Each wrapper refers to the hook member itself, not a copy, so a hook assigned after
    // construction is the one called, and an unset hook is skipped.
    auto run = [](const std::function<void()>& f) {
        return [&f] {
            if (f) f();
        };
    };
    SetTimer(timerEventHooks, 1000, true, run(OnTimerEventHooks));
    SetTimer(timerScheduler, 1000, true, run(OnTimerScheduler));
    // The external-address and version check runs daily; the hit-meter timer runs every 30
    // minutes, and only while either summary setting is on.
    SetTimer(timerExternalIPAndVersionCheck, 86400000, true, run(OnTimerExternalIPAndVersionCheck));
    SetTimer(timerHitMeter, 1800000,
             s.SummaryStats_HitMeter_UploadedFiles() || s.SummaryStats_HitMeter_DownloadedFiles(),
             run(OnTimerHitMeter));
}

void TQLFHostLifecycle::ApplyEngineSettings() {
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    srv.FBlockFXP = s.AdvancedFXPBlock();
    srv.FResolveIPAdress = s.OptionsResolveIPToHost();
    srv.FPASV_PortLow = uint16_t(s.PassivePortRangeStart());
    srv.FPASV_PortHigh = uint16_t(s.PassivePortRangeEnd());
    srv.FDeleteToRecycleBin = s.Window_DeleteToRecycleBin();
    // The engine options are copied first, then the network hook, the dynamic-host timer and the
    // interval timers follow the current settings.
    if (OnNetworkSettings) OnNetworkSettings();
    ApplyDynHostTimer();
    SetTimer(timerTopStats, MinutesToMs(s.StatGenRefreshEveryXMin()), s.StatGenEnabled(), [this] {
        if (OnTimerTopStats) OnTimerTopStats();
    });
    SetTimer(timerIPCheck, MinutesToMs(s.DynIPCheckEveryXMin()), s.DynIPEnabled(), [this] {
        if (OnTimerIPCheck) OnTimerIPCheck();
    });
}

void TQLFHostLifecycle::ApplySettings() {
    TQLFSettings& s = C.Settings();
    ApplyEngineSettings();
    // The client limit is applied now only while active; otherwise StartedListening sets it when
    // the server next listens.
    if (IsActive()) C.Server->FMaxClients = s.SystemMaxNumberOfUsers();
    SetTimer(timerHitMeter, 1800000,
             s.SummaryStats_HitMeter_UploadedFiles() || s.SummaryStats_HitMeter_DownloadedFiles(),
             [this] {
                 if (OnTimerHitMeter) OnTimerHitMeter();
             });
    C.HitMeterApplySettings();
    // Reload mode keeps a working certificate if the new one fails to load.
    LoadTls(true);
    const std::string port = std::to_string(s.SystemControlPort());
    // A changed control port is not rebound while active; the engine keeps its current port, and
    // the message names both ports.
    if (IsActive() && port != C.Server->FPort)
        C.Log(nullptr, QLFLogAction_INFO_SERVER,
              "The control port " + port + " is used from the next time the server goes online; it listens on " +
                  C.Server->FPort + " until then.");
}

void TQLFHostLifecycle::ApplyDynHostTimer() {
    TQLFSettings& s = C.Settings();
    const bool on = s.PassiveEnabled() && s.PassiveIPAddrDynIPEnabled() && !s.PassiveIPAddrDynIPHostname().empty();
    SetTimer(timerDynHost, 60000, on, [this] {
        if (OnTimerDynHost) OnTimerDynHost();
    });
}

void TQLFHostLifecycle::ApplyPortParam(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    // Only a whole decimal number from 1 to 65535 is taken: "2121" is stored, while "21x", "0",
    // "70000" or an empty text leave the setting alone.
    if (!text.empty() && end && *end == '\0' && port > 0 && port <= 65535)
        C.Settings().SetSystemControlPort(int32_t(port));
}

void TQLFHostLifecycle::StartYourEngines() {
    // The port is set before the engine settings, so the engine starts from the stored port.
    C.Server->FPort = std::to_string(C.Settings().SystemControlPort());
    ApplyEngineSettings();
    TQLFSettings& s = C.Settings();
    // A failed priority change is only logged, and start-up goes on.
    if (!platform::SetProcessPriority(s.AdvancedServerPriority()))
        C.Log(nullptr, QLFLogAction_ERROR,
              "Unable to set the process priority to [" + std::to_string(s.AdvancedServerPriority()) + "].");
    // With auto-start on, the server goes online if it is not already, then logins are opened if
    // they were closed.
    if (s.AutoStartActivateOnExecute()) {
        if (!IsActive()) Toggle(true);
        if (IsPaused()) SetOpen();
    }
}

// --- online and offline ------------------------------------------------------------------

void TQLFHostLifecycle::SetActive() {
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    const std::string port = std::to_string(s.SystemControlPort());
    srv.FPort = port;
    srv.FAddrList = s.MultiIP_IPsToBind().Items;
    // The buffer in KB is clamped to 0 to 65536 before conversion, so 64 gives 65536 bytes;
    // threads are clamped to -1 to 64; the hash limit in MB is shifted into bytes, so 10 gives
    // 10485760, and a negative limit counts as 0.
    srv.FDataSndBufBytes = std::clamp(s.AdvancedDataSendBufferKB(), 0, 65536) * 1024;
    srv.FPumpThreads = std::clamp(s.AdvancedTransferThreads(), -1, 64);
    LoadTls(false);
    srv.FHashMaxBytes = int64_t(std::max(0, s.AdvancedHashMaxSizeMB())) << 20;
    // Whatever Start throws is dropped; success is judged afterwards from FPort and Active().
    try {
        srv.Start();
    } catch (...) {
    }
    // The engine may listen on another port than the one asked for; that is logged as an error but
    // does not stop the start.
    if (srv.FPort != port)
        C.Log(nullptr, QLFLogAction_ERROR,
              "Unable to set listening port to [" + port + "], new port is [" + srv.FPort + "].");
    if (srv.Active()) {
        StartedListening();
        return;
    }
    // A failed start clears the flag, so ServerStopped has nothing to undo.
    FStatusToggleChecked = false;
    C.Log(nullptr, QLFLogAction_ERROR,
          "Unable to start a listener on tcp/ip port " + port +
              " as another process running on the computer is already listening on that port.");
}

void TQLFHostLifecycle::LoadTls(bool reload) {
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    QFTP_TTlsSettings t;
    t.CertificateFile = s.FtpsCertificateFile();
    t.PrivateKeyFile = s.FtpsPrivateKeyFile();
    t.MinProtocol = s.FtpsMinProtocol();
    // The implicit port is set even when TLS stays off; with neither a certificate nor a key set,
    // FTPS is turned off without a log line.
    srv.FImplicitPort = uint16_t(std::clamp(s.FtpsImplicitPort(), 0, 65535));
    if (t.CertificateFile.empty() && t.PrivateKeyFile.empty()) {
        srv.FTls.reset();
        return;
    }
    std::string error;
    // An unrecognised reuse value is reported the same way as a load failure.
    if (!QFTP_ParseTlsReuse(s.FtpsDataSessionReuse(), &t.DataSessionReuse)) {
        error = "DataSessionReuse " + s.FtpsDataSessionReuse() + " is not one of disabled, enabled, enforced";
    } else if (auto ctx = QFTP_TTlsContext::Load(t, &error)) {
        srv.FTls = std::move(ctx);
        C.Log(nullptr, QLFLogAction_INFO,
              std::string("FTPS ") + (reload ? "certificate reloaded" : "ready") + ": " + t.CertificateFile +
                  ", SHA-256 fingerprint " + srv.FTls->Fingerprint() + ", data session reuse " +
                  s.FtpsDataSessionReuse() +
                  (srv.FImplicitPort ? ", implicit FTPS on port " + std::to_string(srv.FImplicitPort) : ""));
        return;
    }
    // On reload, with a context already in use, the old one stays; at start, or with none loaded,
    // FTPS is turned off and logged.
    if (reload && srv.FTls) {
        C.Log(nullptr, QLFLogAction_ERROR, "FTPS certificate reload failed, the previous one stays in use: " + error);
        return;
    }
    srv.FTls.reset();
    C.Log(nullptr, QLFLogAction_ERROR, "FTPS is off: " + error);
}

void TQLFHostLifecycle::StartedListening() {
    C.Server->FMaxClients = C.Settings().SystemMaxNumberOfUsers();
    FStatusToggleChecked = true;
    std::string ips;
    if (OnListenerDescription)
        ips = OnListenerDescription(false);
    else
        for (const std::string& ip : C.Server->ServerIP()) ips += (ips.empty() ? "" : ",") + ip;
    C.Log(nullptr, QLFLogAction_Server_IsStartedAndReady, ips);
    // What the address check compares with next.
    C.Settings().DynIP_LastDetectedIPList().Items = platform::LocalIPv4Addresses();
    C.Event(nullptr, QLFEventMgrType_OnServerStarted);
    // Tells a service manager that start-up has finished.
    platform::ServiceNotify("READY=1");
}

void TQLFHostLifecycle::ServerStopped() {
    // Acts once per start: only after StartedListening set the flag, and only when the engine is
    // really inactive.
    if (!FStatusToggleChecked || C.Server->Active()) return;
    FStatusToggleChecked = false;
    C.Log(nullptr, QLFLogAction_Server_GoingInactive, "Server-State is changing to INACTIVE");
    C.Stats->SaveToIni(C.Settings());
    C.Event(nullptr, QLFEventMgrType_OnServerStopped);
}

void TQLFHostLifecycle::GoOffline() {
    if (!IsActive()) return;
    // Listening stops first, then every client gets the 421 line before all are disconnected.
    C.Server->Stop();
    InformClientsServerClosing("421 Quillfort FTP Server is shutting down, you have been disconnected. Bye");
    C.Server->DisconnectAll();
    OfflineStep();
}

void TQLFHostLifecycle::OfflineStep() { C.Log(nullptr, QLFLogAction_Server_IsInactive, "Server-State is INACTIVE"); }

namespace {

const char* StopChoiceText(TQLFStopServer_ShutDownType answer) {
    switch (answer) {
        case QLFStopServer_ShutDownType_Now:
            return "Yes: Abort all current data-transfers and forcibly log-out all users.";
        case QLFStopServer_ShutDownType_WaitForDataThenLogoff:
            return "Not just yet: Wait for all data-transfers to complete and then forcibly logout all-users.";
        case QLFStopServer_ShutDownType_WhenIdle:
            return "Soon: When idle and all users have finished their transfers and logout themselves.";
        default: return "Cancel";
    }
}

}  // namespace

void TQLFHostLifecycle::Toggle(bool fromWindow, TQLFStopServer_ShutDownType answer) {
    if (!IsActive()) {
        SetActive();
        return;
    }
    // A stop that does not come from the window clears any earlier terminate state before the new
    // answer is applied.
    if (!fromWindow) QLFGlobals.QLFTerminate.Reset();
    SetInactive(answer);
}

void TQLFHostLifecycle::SetInactive(TQLFStopServer_ShutDownType answer) {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    if (!IsActive()) return;
    // With nobody online, the stop is immediate and TerminateProgram is set, which leads through
    // the exit timer to the program's close.
    if (SessionsOnline() == 0) {
        t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
        t.TerminateProgram = true;
        Terminate_CheckAndProcess();
        return;
    }
    // A disconnect already pending is left to run, so a second request changes nothing.
    if (t.IsPendingClientDisconnects()) return;
    // The question was answered before the request came (preselected: now).
    const int n = SessionsOnline();
    // The answer is logged with the question it answers; with n = 1 the line reads "There is
    // currently 1 user".
    C.Log(nullptr, QLFLogAction_INFO_SERVER,
          "QUESTION: WARNING: There " + std::string(n == 1 ? "is" : "are") + " currently " + std::to_string(n) +
              " user" + (n == 1 ? "" : "s") + " connected to the server. Do you really want to stop the server ? " +
              "ANSWER: " + StopChoiceText(answer));
    t.DisconnectUsers = answer;
    // An answer that leaves no disconnect pending ends here without setting TerminateProgram.
    if (!t.IsPendingClientDisconnects()) return;
    t.TerminateProgram = true;
    Terminate_CheckAndProcess();
}

void TQLFHostLifecycle::SetOpen() {
    C.Log(nullptr, QLFLogAction_Server_GoingOpen, "Server-State is changing to OPEN");
    C.LoginsOpen = true;
    // Stored so that the next run starts with logins in the same state.
    C.Settings().SetWindow_Closed(false);
}

void TQLFHostLifecycle::SetClosed() {
    C.Log(nullptr, QLFLogAction_Server_GoingClosed, "Server-State is changing to CLOSED");
    C.LoginsOpen = false;
    C.Settings().SetWindow_Closed(true);
}

void TQLFHostLifecycle::ToggleOpen() {
    if (IsPaused())
        SetOpen();
    else
        SetClosed();
}

// --- timers ------------------------------------------------------------------------

void TQLFHostLifecycle::Tick() {
    // Uptime counts only while active; the hourly statistics and each client's connected seconds
    // are fed on every tick regardless.
    if (IsActive()) {
        ++FUptimeSeconds;
        C.Stats->UptimeTick();
    }
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    C.Stats->HourTick(local.tm_hour);
    for (int i = C.Server->ClientCount(); i-- > 0;) C.Server->Client(i)->CountConnectedSecond();
    // One step failing does not keep the others from their second.
    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (...) {
        }
    };
    guarded([this] { FSessions.Tick(); });
    guarded([this] { FSessions.HammerTick(); });
    guarded([this] { FListings.Tick(); });
}

// --- shutdown ----------------------------------------------------------------------

void TQLFHostLifecycle::InformClientsServerClosing(const std::string& text) {
    for (int i = 0; i < C.Server->ClientCount(); ++i) C.Server->SendAnswer(C.Server->Client(i), text);
}

void TQLFHostLifecycle::Terminate_CheckAndProcess() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    switch (t.DisconnectUsers) {
        // Now ends every session at once and logs the offline line; WhenIdle only asks clients to
        // leave with a 214 line.
        case QLFStopServer_ShutDownType_Now:
            C.Server->Stop();
            InformClientsServerClosing("421 Quillfort FTP Server is shutting down, you have been disconnected. Bye");
            C.Server->DisconnectAll();
            OfflineStep();  // logged even when already offline
            break;
        case QLFStopServer_ShutDownType_WhenIdle:
            InformClientsServerClosing(
                "214 Quillfort FTP Server is shutting down. Please logout and disconnect as soon as possible.");
            break;
        // Clients with an open file or an active data session are skipped and stay connected; the
        // others are told, have their data socket closed if it is open, and are closed.
        case QLFStopServer_ShutDownType_WaitForDataThenLogoff:
            for (int i = 0; i < C.Server->ClientCount(); ++i) {
                QFTP_TFtpCtrlSocket* c = C.Server->Client(i);
                if (c->HasOpenedFile || c->DataSessionActive) continue;
                C.Server->SendAnswer(c, "214 Quillfort FTP Server is shutting down, you have been disconnected. Bye.");
                if (c->FDataSocket->State() != QFTP_wsClosed) c->FDataSocket->Close();
                c->Close();
            }
            break;
        default: break;
    }
    // With TerminateProgram set, a 500 ms check starts that waits for the last disconnect;
    // otherwise any such check is stopped.
    SetTimer(timerExitAfterLastDisconnectId, 500, t.TerminateProgram, [this] { ExitAfterLastDisconnect(); });
}

void TQLFHostLifecycle::ExitAfterLastDisconnect() {
    // The check stops either when TerminateProgram has been cleared meanwhile or when CanTerminate
    // agrees; only the second case goes on to the terminate timer.
    if (!QLFGlobals.QLFTerminate.TerminateProgram || CanTerminate()) {
        const bool done = QLFGlobals.QLFTerminate.TerminateProgram;
        SetTimer(timerExitAfterLastDisconnectId, 0, false, nullptr);
        if (done) InitTerminateTimer();
    }
}

bool TQLFHostLifecycle::CanTerminate() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    bool answer;
    // With nobody online, confirmation is asked only for a plain exit with the setting on, and Ask
    // returns its preselected yes; with sessions left, the server is stopped, and the answer is
    // yes only once it is inactive and terminating.
    if (SessionsOnline() == 0) {
        answer = true;
        if (!t.TerminateProgram && !t.IsUserLogoff && C.Settings().Window_ConfirmExit()) {
            std::string q = std::string("Are you sure you want to close ") + TQLFHostCore::kProductName + "?";
            if (QLFGlobals.bGlobal_StartServiceAtTermination)
                q += "\r\n\r\nNOTE: QFFTP Server will continue running in Windows System Service-Mode.";
            answer = C.Ask(q, true);
        }
    } else {
        if (IsActive()) SetInactive();
        answer = !IsActive() && t.TerminateProgram;
    }
    // A yes commits the exit for later checks.
    if (answer) t.TerminateProgram = true;
    return answer;
}

void TQLFHostLifecycle::InitTerminateTimer() {
    // The timer kills itself on its first run, which makes it a one-second one-shot.
    SetTimer(timerQLFEngineTerminate, 1000, true, [this] {
        SetTimer(timerQLFEngineTerminate, 0, false, nullptr);
        if (Terminate_FormCloseQuery()) Terminate_FormClose();
    });
}

void TQLFHostLifecycle::PerformTerminate(bool bRestartApp) {
    QLFGlobals.QLFTerminate.TerminateProgram = true;
    // The restart flag is left in the globals for what runs after the loop.
    QLFGlobals.QLFGlobal_TermAndRestartQLF = bRestartApp;
    InitTerminateTimer();
}

bool TQLFHostLifecycle::Terminate_FormCloseQuery() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    // The forced-close question is asked only while sessions remain during a terminate; a user
    // logoff skips it.
    if (SessionsOnline() == 0 || !t.TerminateProgram) return CanTerminate();
    if (t.IsUserLogoff) return true;
    return C.Ask("We are currently " + t.GetPendingStatusAsString() +
                     ".\r\n\r\nWould you like to forcefully close the program now?",
                 true);
}

void TQLFHostLifecycle::Terminate_FormClose() {
    // Guards against a second close.
    if (FClosed) return;
    // Setting Closing first keeps the logging stop below from clearing the file-logging setting.
    C.Closing = true;
    platform::ServiceNotify("STOPPING=1");
    // State is saved before the worker stops and the loop quits: the statistics, the hit-meter
    // files and the pending writes.
    C.Stats->SaveToIni(C.Settings());
    C.HitMeterSave();
    C.Writer->Flush();
    // The repeating timers are stopped so that nothing fires while the rest of the close runs.
    for (auto* id : {&timerMainFormUpdateId, &timerDynHost, &timerHitMeter, &timerLogRotate, &timerTopStats,
                     &timerScheduler, &timerIPCheck, &timerEventHooks, &timerExternalIPAndVersionCheck})
        SetTimer(*id, 0, false, nullptr);
    if (OnClosing) OnClosing();
    // Mail and posts of the last events (server stopped) still go out, within bounds.
    const size_t dropped = C.Worker->Stop(kActionsGraceMs);
    if (dropped)
        C.Log(nullptr, QLFLogAction_ERROR,
              std::to_string(dropped) + " event action(s) not carried out: the program is closing.");
    // Records whether logins were closed, for the next run.
    C.Settings().SetWindow_Closed(IsPaused());
    if (C.Logging->IsFileOpen()) {
        C.Logging->Stop();
        C.Settings().SetLogOptions_LogFile_IsLoggingOn(true);  // the next run logs to file again
    }
    FClosed = true;
    // Leaving the loop ends the run.
    C.Loop.Quit();
}

void TQLFHostLifecycle::SessionEnd(const char* signalName) {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    if (t.IsUserLogoff) return;  // handled once
    C.Log(nullptr, QLFLogAction_INFO_SERVER, std::string(signalName) + " received (session end). Shutting down...");
    if (QLFGlobals.bGlobal_StartServiceAtTermination)
        C.Settings().SetUACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedKey(true);
    // The logoff path forces an immediate disconnect and exit without any question.
    t.IsUserLogoff = true;
    t.TerminateProgram = true;
    t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
    Terminate_CheckAndProcess();
}
