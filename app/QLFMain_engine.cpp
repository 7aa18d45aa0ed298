// Online and offline, logins, control commands, timers, shutdown and reload.
#include <ctime>

#include "app/QLFMain.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/system.h"

namespace {
// This is the interval used when a minutes setting is out of range: 1800000 ms, which is thirty
// minutes.
constexpr unsigned kFallbackIntervalMs = 1800000;

// Minutes are converted in unsigned arithmetic and accepted only from 1 to 35790. For example, 5
// gives 300000 and 35790 gives 2147400000, still under the signed 32-bit limit. Zero, negatives
// and 35791 or more all give the fallback.
unsigned MinutesToMs(int32_t minutes) {
    return minutes > 0 && minutes < 35791 ? unsigned(minutes) * 60000u : kFallbackIntervalMs;
}
}  // namespace

// --- start-up ----------------------------------------------------------------------

void TFQLFMain::QFEngine_FormCreate_TimerInit() {
    // The run helper captures the callback member by reference. A timer therefore calls whatever
    // callback is assigned when it fires, including one set after this runs, and does nothing
    // while that callback is empty.
    TQLFSettings& s = DM.QLFSettings();
    auto run = [](const std::function<void()>& f) {
        return [&f] {
            if (f) f();
        };
    };
    // The third argument switches a timer on or off. Event hooks and the scheduler run every
    // second, and the external address check runs daily (86400000 ms). The hit meter runs every
    // thirty minutes, and only if either hit-meter statistic is enabled.
    SetTimer(timerEventHooks, 1000, true, run(OnTimerEventHooks));
    SetTimer(timerScheduler, 1000, true, run(OnTimerScheduler));
    SetTimer(timerExternalIPAndVersionCheck, 86400000, true, run(OnTimerExternalIPAndVersionCheck));
    SetTimer(timerHitMeter, 1800000,
             s.SummaryStats_HitMeter_UploadedFiles() || s.SummaryStats_HitMeter_DownloadedFiles(), run(OnTimerHitMeter));
}

// The setting changes only when strtol consumes the whole non-empty text and the value is 1 to
// 65535. Inputs such as "80x", "" or "70000" leave the port as it was.
void TFQLFMain::ApplyPortParam(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && port > 0 && port <= 65535)
        DM.QLFSettings().SetSystemControlPort(int32_t(port));
}

// This copies settings onto the engine before it listens, arms the timers that depend on those
// settings, and then optionally goes online.
void TFQLFMain::QFEngine_StartYourEngines() {
    TQLFSettings& s = DM.QLFSettings();
    QFTP_TFtpServer& srv = *FtpServer;
    srv.FBlockFXP = s.AdvancedFXPBlock();
    srv.FResolveIPAdress = s.OptionsResolveIPToHost();
    if (s.PassiveEnabled()) {
        const std::string fixed = s.PassiveIPAddrFixedIP();
        srv.FPASV_IP = fixed == "0.0.0.0" ? "" : fixed;  // the external address arrives with address detection
        // The one-minute dynamic-host timer is set only when passive mode, the dynamic address
        // option and a non-empty hostname are all present. With passive mode off, the passive
        // address is cleared instead.
        if (s.PassiveIPAddrDynIPEnabled() && !s.PassiveIPAddrDynIPHostname().empty())
            SetTimer(timerDynHost, 60000, true, [this] {
                if (OnTimerDynHost) OnTimerDynHost();
            });
    } else {
        srv.FPASV_IP.clear();
    }
    srv.FPort = std::to_string(s.SystemControlPort());
    srv.FPASV_PortLow = uint16_t(s.PassivePortRangeStart());
    srv.FPASV_PortHigh = uint16_t(s.PassivePortRangeEnd());
    srv.FDeleteToRecycleBin = s.Window_DeleteToRecycleBin();
    // Both intervals come from minute settings through MinutesToMs, and each timer is switched on
    // only by its own enabled setting.
    SetTimer(timerTopStats, MinutesToMs(s.StatGenRefreshEveryXMin()), s.StatGenEnabled(), [this] {
        if (OnTimerTopStats) OnTimerTopStats();
    });
    SetTimer(timerIPCheck, MinutesToMs(s.DynIPCheckEveryXMin()), s.DynIPEnabled(), [this] {
        if (OnTimerIPCheck) OnTimerIPCheck();
    });
    // A failure to set the priority is logged, and start-up continues.
    if (!platform::SetProcessPriority(s.AdvancedServerPriority()))
        QFLog_Perform(nullptr, QLFLogAction_ERROR, false,
                      "Unable to set the process priority to [" + std::to_string(s.AdvancedServerPriority()) + "].");
    // Auto-start goes online only if the server is inactive, and then reopens logins if they are
    // closed.
    if (s.AutoStartActivateOnExecute()) {
        if (!QLFServerIsActive()) actionServerStatusToggle(true);
        if (QLFServerIsPaused()) actionServerNewConnSetOpen();
    }
}

// --- online and offline ------------------------------------------------------------------

void TFQLFMain::actionServerStatusSetActive() {
    TQLFSettings& s = DM.QLFSettings();
    QFTP_TFtpServer& srv = *FtpServer;
    const std::string port = std::to_string(s.SystemControlPort());
    srv.FPort = port;
    srv.FAddrList = s.MultiIP_IPsToBind().Items;
    // The buffer setting in KB is clamped to 0 to 65536 before being turned into bytes. For
    // example, 64 becomes 65536, and 100000 is clamped to 65536, giving 67108864.
    srv.FDataSndBufBytes = std::clamp(s.AdvancedDataSendBufferKB(), 0, 65536) * 1024;
    // Exceptions from Start are discarded, and success is judged only by Active() below.
    try {
        srv.Start();
    } catch (...) {
    }
    // If the engine's port differs from the requested one after Start, both values are logged.
    if (srv.FPort != port)
        QFLog_Perform(nullptr, QLFLogAction_ERROR, false,
                      "Unable to set listening port to [" + port + "], new port is [" + srv.FPort + "].");
    if (srv.Active()) {
        StartedListening();
        return;
    }
    // On failure the toggle flag is cleared, so ServerStopped will ignore the stop that follows.
    FStatusToggleChecked = false;
    QFLog_Perform(nullptr, QLFLogAction_ERROR, false,
                  "Unable to start a listener on tcp/ip port " + port +
                      " as another process running on the computer is already listening on that port.");
}

// This runs only once the engine listens. It applies the connection limit, sets the toggle flag
// that ServerStopped needs, logs the listening addresses joined by commas, raises the started
// event and tells the service manager the program is ready.
void TFQLFMain::StartedListening() {
    FtpServer->FMaxClients = DM.QLFSettings().SystemMaxNumberOfUsers();
    FStatusToggleChecked = true;
    std::string ips;
    for (const std::string& ip : FtpServer->ServerIP()) ips += (ips.empty() ? "" : ",") + ip;
    QFLog_Perform(nullptr, QLFLogAction_Server_IsStartedAndReady, false, ips);
    QFEngine_EventProcess(nullptr, QLFEventMgrType_OnServerStarted);
    platform::ServiceNotify("READY=1");
}

void TFQLFMain::ServerStopped() {
    // The stop is reported once per active period: only while the toggle flag is set and the
    // engine is no longer active. Clearing the flag stops a second report.
    if (!FStatusToggleChecked || FtpServer->Active()) return;
    FStatusToggleChecked = false;
    QFLog_Perform(nullptr, QLFLogAction_Server_GoingInactive, false, "Server-State is changing to INACTIVE");
    // Statistics are saved before the stopped event is raised.
    FStats->SaveToIni(DM.QLFSettings());
    QFEngine_EventProcess(nullptr, QLFEventMgrType_OnServerStopped);
}

void TFQLFMain::OfflineStep() {
    QFLog_Perform(nullptr, QLFLogAction_Server_IsInactive, false, "Server-State is INACTIVE");
}

namespace {

// This maps the stop choice to its text for the log. Any value not listed, including a cancel,
// reads as "Cancel".
const char* StopChoiceText(TQLFStopServer_ShutDownType answer) {
    switch (answer) {
        case QLFStopServer_ShutDownType_Now: return "Yes: Abort all current data-transfers and forcibly log-out all users.";
        case QLFStopServer_ShutDownType_WaitForDataThenLogoff:
            return "Not just yet: Wait for all data-transfers to complete and then forcibly logout all-users.";
        case QLFStopServer_ShutDownType_WhenIdle:
            return "Soon: When idle and all users have finished their transfers and logout themselves.";
        default: return "Cancel";
    }
}

}  // namespace

// An inactive server is started. An active one is stopped, and a request not made from the window
// first resets the termination state.
void TFQLFMain::actionServerStatusToggle(bool fromWindow, TQLFStopServer_ShutDownType answer) {
    if (!QLFServerIsActive()) {
        actionServerStatusSetActive();
        return;
    }
    if (!fromWindow) QLFGlobals.QLFTerminate.Reset();
    actionServerStatusSetInactive(answer);
}

void TFQLFMain::actionServerStatusSetInactive(TQLFStopServer_ShutDownType answer) {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    if (!QLFServerIsActive()) return;
    // With nobody online the stop is immediate, and it also arms program termination.
    if (SessionsOnline() == 0) {
        t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
        t.TerminateProgram = true;
        QFEngine_Terminate_CheckAndProcess();
        return;
    }
    // While disconnects are already pending, a repeated request neither logs the question again
    // nor changes the choice.
    if (t.IsPendingClientDisconnects()) return;
    // The question was answered before the request came (preselected: now).
    const int n = SessionsOnline();
    QFLog_Perform(nullptr, QLFLogAction_INFO_SERVER, false,
                  "QUESTION: WARNING: There " + std::string(n == 1 ? "is" : "are") + " currently " + std::to_string(n) +
                      " user" + (n == 1 ? "" : "s") + " connected to the server. Do you really want to stop the server ? " +
                      "ANSWER: " + StopChoiceText(answer));
    t.DisconnectUsers = answer;
    // A choice that leaves no disconnect pending, such as cancel, returns without stopping or
    // arming termination.
    if (!t.IsPendingClientDisconnects()) return;
    t.TerminateProgram = true;
    QFEngine_Terminate_CheckAndProcess();
}

void TFQLFMain::actionServerNewConnSetOpen() {
    QFLog_Perform(nullptr, QLFLogAction_Server_GoingOpen, false, "Server-State is changing to OPEN");
    // The login state is mirrored into the Window_Closed setting, which
    // QFEngine_Terminate_FormClose also writes at the end.
    FLoginsOpen = true;
    DM.QLFSettings().SetWindow_Closed(false);
}

void TFQLFMain::actionServerNewConnSetClosed() {
    QFLog_Perform(nullptr, QLFLogAction_Server_GoingClosed, false, "Server-State is changing to CLOSED");
    FLoginsOpen = false;
    DM.QLFSettings().SetWindow_Closed(true);
}

void TFQLFMain::actionServerNewConnToggle() {
    if (QLFServerIsPaused())
        actionServerNewConnSetOpen();
    else
        actionServerNewConnSetClosed();
}

// --- control commands ------------------------------------------------------------------

void TFQLFMain::HandleMessage(const platform::Message& msg) {
    if (msg.id == QLFGlobals.QLFControlMessageId && msg.lParam == 0) OnAppMessage(uint32_t(msg.wParam));
}

// A known code is handled and returns whether the step succeeded, with a reply line in *answer
// when answer is not null. SHOW is accepted with no action. An unknown code returns false before
// any flush or log.
bool TFQLFMain::OnAppMessage(uint32_t code, std::string* answer) {
    struct Row {
        uint32_t code;
        const char* name;
    };
    static const Row kRows[] = {
        {QLF_APPMSGID_TEST, "test"},       {QLF_APPMSGID_RELOAD, "reload"}, {QLF_APPMSGID_OFFLINE, "offline"},
        {QLF_APPMSGID_ONLINE, "online"},   {QLF_APPMSGID_EXIT, "exit"},     {QLF_APPMSGID_EXITFORINSTALLER, "exit-for-installer"},
        {QLF_APPMSGID_OPEN, "open"},       {QLF_APPMSGID_CLOSE, "close"},   {QLF_APPMSGID_STAT, "stat"},
        {QLF_APPMSGID_LOGSTART, "start logging"}, {QLF_APPMSGID_LOGSTOP, "stop logging"},
        {QLF_APPMSGID_KICKALL, "kickall"}, {QLF_APPMSGID_RESTART, "restart"},
    };
    if (code == QLF_APPMSGID_SHOW) return true;  // no window to show
    const Row* row = nullptr;
    // The scan does not stop at the first match, so the last row with the code is the one used.
    for (const Row& r : kRows)
        if (r.code == code) row = &r;
    if (!row) return false;
    FWriteBehind->Flush();  // what a switch does next may read or stop on these files
    QFLog_Perform(nullptr, QLFLogAction_Server_ExtCmdRcvd, false,
                  std::string("External Command: '") + row->name + "' processed.");
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    bool done = true;
    std::string said;
    switch (code) {
        case QLF_APPMSGID_RELOAD: done = QFEngine_Reload_UsersAndGroups(&said); break;
        // Going offline stops the listener, sends 421 to every client and disconnects them all,
        // but only while the server is active. The state line is the reply either way.
        case QLF_APPMSGID_OFFLINE:
            if (QLFServerIsActive()) {
                FtpServer->Stop();
                QFEngine_InformClientsServerClosing("421 Quillfort FTP Server is shutting down, you have been disconnected. Bye");
                FtpServer->DisconnectAll();
                OfflineStep();
            }
            said = StateLine();
            break;
        case QLF_APPMSGID_ONLINE:
            if (!QLFServerIsActive()) actionServerStatusToggle();
            // Success means the server actually listens after the toggle, not merely that a start
            // was tried.
            done = QLFServerIsActive();
            said = done ? StateLine() : "unable to listen on port " + FtpServer->FPort + " (see the log)";
            break;
        // All three commands terminate now. A restart also sets the restart flag, while the
        // installer variant clears both the restart flag and the start-service-at-termination
        // flag. The session count is taken before QFEngine_Terminate_CheckAndProcess disconnects
        // anyone.
        case QLF_APPMSGID_EXIT:
        case QLF_APPMSGID_EXITFORINSTALLER:
        case QLF_APPMSGID_RESTART:
            t.TerminateProgram = true;
            t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
            if (code == QLF_APPMSGID_RESTART) QLFGlobals.QLFGlobal_TermAndRestartQLF = true;
            if (code == QLF_APPMSGID_EXITFORINSTALLER) {
                QLFGlobals.bGlobal_StartServiceAtTermination = false;
                QLFGlobals.QLFGlobal_TermAndRestartQLF = false;
            }
            said = std::to_string(FtpServer->ClientCount()) + " session(s) disconnected; " +
                   (code == QLF_APPMSGID_RESTART ? "restarting" : "shutting down");
            QFEngine_Terminate_CheckAndProcess();
            break;
        case QLF_APPMSGID_OPEN:
            if (QLFServerIsPaused()) actionServerNewConnSetOpen();
            said = StateLine();
            break;
        case QLF_APPMSGID_CLOSE:
            if (!QLFServerIsPaused()) actionServerNewConnSetClosed();
            said = StateLine();
            break;
        case QLF_APPMSGID_STAT: done = QFEngine_StatFile_Replace(&said); break;
        case QLF_APPMSGID_LOGSTART:
            if (!FLogging->IsFileOpen()) StartFileLogging();
            // Success means the log file is open after the attempt. A stop request always
            // succeeds.
            done = FLogging->IsFileOpen();
            said = done ? "logging to " + FLogging->MainLogFileName
                        : "unable to write the log file " + FLogging->MakeLogFileName() + " (see the log)";
            break;
        case QLF_APPMSGID_LOGSTOP:
            if (FLogging->IsFileOpen()) StopFileLogging();
            said = "file logging is off";
            break;
        case QLF_APPMSGID_KICKALL:
            // The count is taken before the disconnect, so the reply reports how many sessions
            // were dropped.
            said = std::to_string(FtpServer->ClientCount()) + " session(s) disconnected";
            FtpServer->DisconnectAll();
            break;
        default: break;
    }
    if (answer) *answer = said;
    return done;
}

// --- timers ------------------------------------------------------------------------

void TFQLFMain::timerMainFormUpdate() {
    // Uptime counts only while the server is active, and the hour tick gets the local hour on
    // every call.
    if (QLFServerIsActive()) {
        ++FUptimeSeconds;
        FStats->UptimeTick();
    }
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    FStats->HourTick(local.tm_hour);
    // Each client's seconds counter rolls into minutes at 60, with clients visited from the last
    // index down to zero.
    for (int i = FtpServer->ClientCount(); i-- > 0;) {
        QFTP_TFtpCtrlSocket* c = FtpServer->Client(i);
        if (++c->ConSecs >= 60) {
            c->ConSecs = 0;
            ++c->ConMins;
        }
    }
    // Each step runs inside its own try, so an exception in one is discarded without skipping the
    // steps after it.
    for (auto step : {&TFQLFMain::SessionsTick, &TFQLFMain::HammerTick, &TFQLFMain::DirCacheTick}) {
        try {
            (this->*step)();
        } catch (...) {
        }
    }
}

// --- shutdown ----------------------------------------------------------------------

void TFQLFMain::QFEngine_InformClientsServerClosing(const std::string& text) {
    for (int i = 0; i < FtpServer->ClientCount(); ++i) FtpServer->SendAnswer(FtpServer->Client(i), text);
}

// Acts on the chosen disconnect mode. Now stops the listener, sends 421 and disconnects everyone.
// WhenIdle only sends a 214 notice. WaitForDataThenLogoff closes the clients that have no open
// file and no active data session, leaving busy ones for a later call.
void TFQLFMain::QFEngine_Terminate_CheckAndProcess() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    switch (t.DisconnectUsers) {
        case QLFStopServer_ShutDownType_Now:
            FtpServer->Stop();
            QFEngine_InformClientsServerClosing("421 Quillfort FTP Server is shutting down, you have been disconnected. Bye");
            FtpServer->DisconnectAll();
            OfflineStep();
            break;
        case QLFStopServer_ShutDownType_WhenIdle:
            QFEngine_InformClientsServerClosing(
                "214 Quillfort FTP Server is shutting down. Please logout and disconnect as soon as possible.");
            break;
        case QLFStopServer_ShutDownType_WaitForDataThenLogoff:
            for (int i = 0; i < FtpServer->ClientCount(); ++i) {
                QFTP_TFtpCtrlSocket* c = FtpServer->Client(i);
                if (c->HasOpenedFile || c->DataSessionActive) continue;
                FtpServer->SendAnswer(c, "214 Quillfort FTP Server is shutting down, you have been disconnected. Bye.");
                if (c->FDataSocket->State() != QFTP_wsClosed) c->FDataSocket->Close();
                c->Close();
            }
            break;
        default: break;
    }
    // The 500 ms exit timer is armed only while termination is requested. Otherwise this call
    // switches it off.
    SetTimer(timerExitAfterLastDisconnectId, 500, t.TerminateProgram, [this] { timerExitAfterLastDisconnect(); });
}

void TFQLFMain::timerExitAfterLastDisconnect() {
    // When termination is no longer requested, the timer is simply stopped. When it is requested
    // and QFEngine_CanTerminate agrees, the timer is stopped and the terminate timer is started.
    if (!QLFGlobals.QLFTerminate.TerminateProgram || QFEngine_CanTerminate()) {
        const bool done = QLFGlobals.QLFTerminate.TerminateProgram;
        SetTimer(timerExitAfterLastDisconnectId, 0, false, nullptr);
        if (done) QFEngine_InitTerminateTimer();
    }
}

// With nobody online the answer is yes, except that when nothing requested termination and
// confirm-exit is set, the user is asked. With sessions online, an active server is stopped first,
// and the answer is yes only if it is now inactive and termination was requested. A yes also sets
// TerminateProgram.
bool TFQLFMain::QFEngine_CanTerminate() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    bool answer;
    if (SessionsOnline() == 0) {
        answer = true;
        if (!t.TerminateProgram && !t.IsUserLogoff && DM.QLFSettings().Window_ConfirmExit()) {
            std::string q = std::string("Are you sure you want to close ") + kProductName + "?";
            if (QLFGlobals.bGlobal_StartServiceAtTermination)
                q += "\r\n\r\nNOTE: QFFTP Server will continue running in Windows System Service-Mode.";
            answer = QFUI_Ask(q, true);
        }
    } else {
        if (QLFServerIsActive()) actionServerStatusSetInactive();
        answer = !QLFServerIsActive() && t.TerminateProgram;
    }
    if (answer) t.TerminateProgram = true;
    return answer;
}

void TFQLFMain::QFEngine_InitTerminateTimer() {
    // This is a one-shot: the repeating one-second timer stops itself on its first firing, then
    // runs the close query and, if that agrees, the close.
    SetTimer(timerQLFEngineTerminate, 1000, true, [this] {
        SetTimer(timerQLFEngineTerminate, 0, false, nullptr);
        if (QFEngine_Terminate_FormCloseQuery()) QFEngine_Terminate_FormClose();
    });
}

// Sets the termination and restart flags before asking the program to exit.
void TFQLFMain::QFEngine_PerformTerminate(bool bRestartApp) {
    QLFGlobals.QLFTerminate.TerminateProgram = true;
    QLFGlobals.QLFGlobal_TermAndRestartQLF = bRestartApp;
    actionUIExit();
}

bool TFQLFMain::QFEngine_Terminate_FormCloseQuery() {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    // With nobody online, or without a termination request, the normal check decides. A session
    // end closes without asking. Otherwise the user is asked whether to force the close despite
    // the pending state.
    if (SessionsOnline() == 0 || !t.TerminateProgram) return QFEngine_CanTerminate();
    if (t.IsUserLogoff) return true;
    return QFUI_Ask("We are currently " + t.GetPendingStatusAsString() +
                        ".\r\n\r\nWould you like to forcefully close the program now?",
                    true);
}

void TFQLFMain::QFEngine_Terminate_FormClose() {
    // FClosed makes the close run only once, and FClosing marks it as under way. Statistics and
    // buffered writes are saved before the timers stop and the loop quits.
    if (FClosed) return;
    FClosing = true;
    platform::ServiceNotify("STOPPING=1");
    FStats->SaveToIni(DM.QLFSettings());
    FWriteBehind->Flush();
    for (auto* id : {&timerMainFormUpdateId, &timerDynHost, &timerHitMeter, &timerLogRotate, &timerTopStats,
                     &timerScheduler, &timerIPCheck, &timerEventHooks, &timerExternalIPAndVersionCheck})
        SetTimer(*id, 0, false, nullptr);
    if (QLFIPCServer) QLFIPCServer->BeginShutdown();
    DM.QLFSettings().SetWindow_Closed(QLFServerIsPaused());
    // An open log file is stopped, and the log-to-file setting is stored as on.
    if (FLogging->IsFileOpen()) {
        FLogging->Stop();
        DM.QLFSettings().SetLogOptions_LogFile_IsLoggingOn(true);  // the next run logs to file again
    }
    FClosed = true;
    FLoop.Quit();
}

void TFQLFMain::QFEngine_SessionEnd(const char* signalName) {
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    // IsUserLogoff is set below, so only the first session-end signal is acted on.
    if (t.IsUserLogoff) return;  // handled once
    QFLog_Perform(nullptr, QLFLogAction_INFO_SERVER, false,
                  std::string(signalName) + " received (session end). Shutting down...");
    // When the service is meant to start at termination, a settings key is set before the forced
    // shutdown.
    if (QLFGlobals.bGlobal_StartServiceAtTermination)
        DM.QLFSettings().SetUACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedKey(true);
    t.IsUserLogoff = true;
    t.TerminateProgram = true;
    // A session end always disconnects everyone at once rather than waiting.
    t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
    QFEngine_Terminate_CheckAndProcess();
}

