/*
 * Turns control requests into actions on the running server and answers the asker in words.
 * StartPipe builds the pipe server and binds its callbacks. Perform requests go through a table
 * onto the command codes that OnAppMessage handles, so pipe requests and a second instance's
 * switches share one switch. StateLine and ListeningText build the short state texts that the
 * answers and StatusReport reuse. Once QLFGlobals.QLFTerminate.TerminateProgram is set, requests
 * that would change the listening state are refused, so a shutdown under way is not reversed.
 */
#include "app/QLFHostControl.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <utility>

#include "app/QLFGlobals.h"
#include "platform/net_address.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/unix_ipc.h"

TQLFHostControl::TQLFHostControl(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostAccounts& accounts,
                                 TQLFHostSessions& sessions, TQLFHostNetwork& network)
    : C(core), FLife(life), FAccounts(accounts), FSessions(sessions), FNetwork(network) {}

TQLFHostControl::~TQLFHostControl() = default;

void TQLFHostControl::BeginShutdown() {
    // Only passes the call on when the pipe was started; before StartPipe, FPipe is empty and
    // nothing happens.
    if (FPipe) FPipe->BeginShutdown();
}

void TQLFHostControl::StartPipe() {
    // The pipe lives in the runtime folder and is tied to the effective user id. A failed listen
    // is only logged, and the callbacks below are bound anyway.
    FPipe = std::make_unique<TQLFIPCServer>(C.Loop, platform::RuntimeDir() + "/QFFTPSERVER-PIPE",
                                            platform::EffectiveUserId());
    if (!FPipe->Active())
        C.Log(nullptr, QLFLogAction_IPCServer,
              "REMOTE CONTROL: Unable to listen, error:[" + std::to_string(FPipe->ListenError()) + "]");
    TQLFIPCServer& ipc = *FPipe;
    ipc.OnInfo = [this](TQLFIPCServer*, const std::string& m) { C.Log(nullptr, QLFLogAction_IPCServer, m); };
    ipc.OnPerform = [this](TQLFIPCServer*, TQLFCServerPerform action, bool& bResult, std::string& sAnswer) {
        // Entry n is the code for the perform action whose value is n, so the order here must
        // follow the action values.
        static const uint32_t kCodes[] = {QLF_APPMSGID_RELOAD,   QLF_APPMSGID_EXIT,    QLF_APPMSGID_EXITFORINSTALLER,
                                          QLF_APPMSGID_LOGSTART, QLF_APPMSGID_LOGSTOP, QLF_APPMSGID_KICKALL,
                                          QLF_APPMSGID_STAT,     QLF_APPMSGID_RESTART, QLF_APPMSGID_RELOADSETTINGS,
                                          QLF_APPMSGID_IPCHECK};
        bResult = true;
        // A second terminate while one is under way is answered as done without repeating
        // anything.
        if (action == QLFCServerPerformTerminate && QLFGlobals.QLFTerminate.TerminateProgram) {
            sAnswer = "already shutting down";
            return;
        }
        // Carried out now rather than posted, so that the asker hears how it went; a shutdown
        // only arms its timers here, the pipe server outlives this call.
        bResult = OnAppMessage(kCodes[action], &sAnswer);
    };
    ipc.OnSetGUIStatus = [this](TQLFIPCServer*, TQLFCServerStatus status, bool& bResult) {
        // No window to raise: the request is noted so the person at the terminal sees it.
        bResult = status == QLFCServerGUIBringToFront;
        if (bResult)
            C.Message(std::string(TQLFHostCore::kProductName) + " is already running (asked to come to the front).");
    };
    ipc.OnSetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus status, TQLFCServerStopAnswer answer,
                                   bool& bResult, std::string& sAnswer) {
        // Only the four listen states up to ActiveOpen are acted on; any other value returns with
        // bResult as the pipe server passed it in.
        if (status > QLFCServerStatusActiveOpen) return;
        // A stop under way is not undone: going online again would keep the process from ending.
        if (QLFGlobals.QLFTerminate.TerminateProgram) {
            bResult = false;
            sAnswer = "refused: " + StateLine();
            return;
        }
        // Example: InactiveOpen gives active false and open true, so a running server is toggled
        // off and a closed one is opened.
        const bool active = status == QLFCServerStatusActiveClosed || status == QLFCServerStatusActiveOpen;
        const bool open = status == QLFCServerStatusInactiveOpen || status == QLFCServerStatusActiveOpen;
        // One toggle flips the state when it differs from the wanted one. The asker's stop answer
        // is passed as the shutdown type, so it decides how sessions end.
        if (active != FLife.IsActive()) FLife.Toggle(false, TQLFStopServer_ShutDownType(answer));
        if (open && FLife.IsPaused()) FLife.SetOpen();
        if (!open && !FLife.IsPaused()) FLife.SetClosed();
        // Going offline may wait for sessions; going online fails when no listener could be made.
        bResult = !active || FLife.IsActive();
        // On failure the port text comes before the state, as in "unable to listen on port <port>
        // (see the log); offline, open".
        sAnswer = (bResult ? "" : "unable to listen on port " + C.Server->FPort + " (see the log); ") + StateLine();
    };
    ipc.OnGetInfo = [this](TQLFIPCServer*, std::string& sInfo) { sInfo = StatusReport(); };
    ipc.OnImportUsers = [this](TQLFIPCServer*, const std::string& sFile, bool& bResult, std::string& sAnswer) {
        bResult = FAccounts.ImportUsers(sFile, &sAnswer);
    };
    // Maps the two flags back to one of the four states, the reverse of the mapping in
    // OnSetListenStatus.
    ipc.OnGetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus& s) {
        const bool active = FLife.IsActive(), open = !FLife.IsPaused();
        s = active ? (open ? QLFCServerStatusActiveOpen : QLFCServerStatusActiveClosed)
                   : (open ? QLFCServerStatusInactiveOpen : QLFCServerStatusInactiveClosed);
    };
}

// Refuses state changes during a shutdown, looks the code up in kRows for its log name, flushes
// pending writes and then runs the matching case. A code without a row returns false and leaves
// *answer untouched.
bool TQLFHostControl::OnAppMessage(uint32_t code, std::string* answer) {
    struct Row {
        uint32_t code;
        const char* name;
    };
    static const Row kRows[] = {
        {QLF_APPMSGID_TEST, "test"},
        {QLF_APPMSGID_RELOAD, "reload"},
        {QLF_APPMSGID_OFFLINE, "offline"},
        {QLF_APPMSGID_ONLINE, "online"},
        {QLF_APPMSGID_EXIT, "exit"},
        {QLF_APPMSGID_EXITFORINSTALLER, "exit-for-installer"},
        {QLF_APPMSGID_OPEN, "open"},
        {QLF_APPMSGID_CLOSE, "close"},
        {QLF_APPMSGID_STAT, "stat"},
        {QLF_APPMSGID_LOGSTART, "start logging"},
        {QLF_APPMSGID_LOGSTOP, "stop logging"},
        {QLF_APPMSGID_KICKALL, "kickall"},
        {QLF_APPMSGID_RESTART, "restart"},
        {QLF_APPMSGID_RELOADSETTINGS, "reload-settings"},
        {QLF_APPMSGID_IPCHECK, "check-addresses"},
    };
    if (code == QLF_APPMSGID_SHOW) return true;  // no window to show
    static const uint32_t kStateChanges[] = {QLF_APPMSGID_ONLINE, QLF_APPMSGID_OPEN, QLF_APPMSGID_CLOSE,
                                             QLF_APPMSGID_OFFLINE, QLF_APPMSGID_RELOADSETTINGS, QLF_APPMSGID_IPCHECK};
    // SHOW is answered before this check, so it succeeds even during a shutdown; the codes in
    // kStateChanges would otherwise reopen or rebind what is being closed.
    if (QLFGlobals.QLFTerminate.TerminateProgram &&
        std::find(std::begin(kStateChanges), std::end(kStateChanges), code) != std::end(kStateChanges)) {
        if (answer) *answer = "refused: " + StateLine();
        return false;
    }
    const Row* row = nullptr;
    // There is no break, so if a code appeared twice the last row would win.
    for (const Row& r : kRows)
        if (r.code == code) row = &r;
    if (!row) return false;
    // What a switch does next may read or stop on these files; a settings file read
    // again must not first be overwritten with what it is to replace.
    if (code != QLF_APPMSGID_RELOADSETTINGS) C.Writer->Flush();
    C.Log(nullptr, QLFLogAction_Server_ExtCmdRcvd, std::string("External Command: '") + row->name + "' processed.");
    TQLFTerminate& t = QLFGlobals.QLFTerminate;
    bool done = true;
    std::string said;
    switch (code) {
        case QLF_APPMSGID_RELOAD:
            // The answer text comes from the accounts reload; the TLS files are read again
            // whatever that returned.
            done = FAccounts.Reload(&said);
            FLife.LoadTls(true);  // renewed certificate files
            break;
        case QLF_APPMSGID_OFFLINE:
            FLife.GoOffline();
            said = StateLine();
            break;
        case QLF_APPMSGID_ONLINE:
            // Toggle is only called when offline, so a second "online" just reports the state;
            // success is judged by the state afterwards.
            if (!FLife.IsActive()) FLife.Toggle();
            done = FLife.IsActive();
            said = done ? StateLine() : "unable to listen on port " + C.Server->FPort + " (see the log)";
            break;
        case QLF_APPMSGID_EXIT:
        case QLF_APPMSGID_EXITFORINSTALLER:
        case QLF_APPMSGID_RESTART:
            // The three exits share one path that drops every session at once. Restart also asks
            // for a new start, and the installer exit clears both the restart and the service
            // start at termination.
            t.TerminateProgram = true;
            t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
            if (code == QLF_APPMSGID_RESTART) QLFGlobals.QLFGlobal_TermAndRestartQLF = true;
            if (code == QLF_APPMSGID_EXITFORINSTALLER) {
                QLFGlobals.bGlobal_StartServiceAtTermination = false;
                QLFGlobals.QLFGlobal_TermAndRestartQLF = false;
            }
            // The count is read before Terminate_CheckAndProcess runs, so it names the sessions
            // still connected when the command arrived.
            said = std::to_string(C.Server->ClientCount()) + " session(s) disconnected; " +
                   (code == QLF_APPMSGID_RESTART ? "restarting" : "shutting down");
            FLife.Terminate_CheckAndProcess();
            break;
        case QLF_APPMSGID_OPEN:
            if (FLife.IsPaused()) FLife.SetOpen();
            said = StateLine();
            break;
        case QLF_APPMSGID_CLOSE:
            if (!FLife.IsPaused()) FLife.SetClosed();
            said = StateLine();
            break;
        case QLF_APPMSGID_STAT: done = C.StatFileReplace(&said); break;
        case QLF_APPMSGID_LOGSTART:
            // Opening only when no file is open keeps a second start from reopening it; success is
            // judged by the file state afterwards.
            if (!C.Logging->IsFileOpen()) FLife.StartFileLogging();
            done = C.Logging->IsFileOpen();
            said = done ? "logging to " + C.Logging->MainLogFileName
                        : "unable to write the log file " + C.Logging->MakeLogFileName() + " (see the log)";
            break;
        case QLF_APPMSGID_LOGSTOP:
            if (C.Logging->IsFileOpen()) FLife.StopFileLogging();
            said = "file logging is off";
            break;
        case QLF_APPMSGID_KICKALL: said = std::to_string(FSessions.KickAll()) + " session(s) disconnected"; break;
        case QLF_APPMSGID_RELOADSETTINGS: done = ReloadSettings(&said); break;
        case QLF_APPMSGID_IPCHECK:
            FNetwork.AddressCheck();
            // An empty FPASV_IP means passive replies carry the local address; the external lookup
            // only starts when a lookup URL is set.
            said = "listening: " + ListeningText() + "; passive address: " +
                   (C.Server->FPASV_IP.empty() ? "the local one" : C.Server->FPASV_IP) + "; external address: " +
                   (C.Settings().ExternalIP_URL().empty() ? "not looked up" : "looking up (see the log)");
            break;
        default: break;
    }
    // Every row that reaches here overwrites *answer, even with an empty text when a case sets
    // none.
    if (answer) *answer = said;
    return done;
}

std::string TQLFHostControl::StateLine() const {
    // Indexed by DisconnectUsers. For example, an active, paused server with TerminateProgram set
    // and DisconnectUsers 1 reads "online, closed; shutting down".
    static const char* const kPending[] = {"", "; shutting down", "; shutting down once the running transfers end",
                                           "; shutting down once every client has logged out"};
    const TQLFTerminate& t = QLFGlobals.QLFTerminate;
    return std::string(FLife.IsActive() ? "online" : "offline") + (FLife.IsPaused() ? ", closed" : ", open") +
           (t.TerminateProgram ? kPending[t.DisconnectUsers] : "");
}

std::string TQLFHostControl::ListeningText() const {
    std::string listening;
    for (int i = 0; i < C.Server->ServSocketCount(); ++i) {
        const QFTP_TWSocket* s = C.Server->ServSocket(i);
        // Null slots and sockets not in the listening state are left out; when none are left the
        // text is "none".
        if (!s || s->State() != QFTP_wsListening) continue;
        listening += (listening.empty() ? "" : " ") + platform::AddressWithPort(s->Addr(), C.Server->FPort);
    }
    return listening.empty() ? "none" : listening;
}

bool TQLFHostControl::ReloadSettings(std::string* said) {
    TQLFSettings& s = C.Settings();
    // Both listen-related values are taken before the reload so that a change can be seen after
    // it.
    const bool selectedBefore = s.MultiIP_ListenOnlyOnSelectedIPs();
    const std::vector<std::string> bindBefore = s.MultiIP_IPsToBind().Items;
    std::vector<std::string> changed;
    std::string err;
    // On a read failure nothing is applied and *said carries the error text.
    if (!s.ReloadFromFile(&changed, &err)) {
        *said = "unable to read the settings file " + err;
        return false;
    }
    FLife.ApplySettings();
    // The flag is only set here, never cleared, so a mode change noted earlier also triggers the
    // check below.
    if (s.MultiIP_ListenOnlyOnSelectedIPs() != selectedBefore) FNetwork.bGlobal_MultiIPModeChanged = true;
    // A changed listener set is taken up now rather than at the next periodic check.
    if (FNetwork.bGlobal_MultiIPModeChanged || s.MultiIP_IPsToBind().Items != bindBefore) FNetwork.AddressCheck();
    std::string keys;
    // Two changed keys a and b give "2 value(s) changed (a, b); listening: ...".
    for (const std::string& k : changed) keys += (keys.empty() ? "" : ", ") + k;
    *said = std::to_string(changed.size()) + " value(s) changed" + (keys.empty() ? "" : " (" + keys + ")") +
            "; listening: " + ListeningText();
    C.Log(nullptr, QLFLogAction_INFO, "Settings read again from " + s.FileName() + ": " + *said);
    return true;
}

std::string TQLFHostControl::StatusReport() const {
    const std::string listening = ListeningText();
    using std::chrono::steady_clock;
    // Uptime counts from FLife.Started() on the steady clock; 90061 seconds prints "1d 01:01:01".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - FLife.Started()).count();
    char uptime[48];
    std::snprintf(uptime, sizeof uptime, "%lldd %02lld:%02lld:%02lld", (long long)(secs / 86400),
                  (long long)(secs / 3600 % 24), (long long)(secs / 60 % 60), (long long)(secs % 60));
    char up[32], down[32];
    // KBUp and KBDown are rounded to whole numbers by %.0f.
    std::snprintf(up, sizeof up, "%.0f", C.Stats->UptimeData.KBUp);
    std::snprintf(down, sizeof down, "%.0f", C.Stats->UptimeData.KBDown);
    const std::pair<const char*, std::string> kRows[] = {
        {"state", StateLine()},
        {"listening", listening},
        {"passive ip", C.Server->FPASV_IP.empty() ? "the local address" : C.Server->FPASV_IP},
        {"external ip", FNetwork.ExternalIP()},
        {"sessions", std::to_string(FLife.SessionsOnline()) + " online"},
        {"uptime", uptime},
        {"bytes up", up},  // file data moved since this instance started
        {"bytes down", down},
        {"storage", C.Files().StorageDir()},
    };
    std::string out =
        std::string(TQLFHostCore::kProductName) + " " + QF_VERSION + ", pid " + std::to_string(platform::ProcessId());
    for (const auto& [name, value] : kRows) {
        char label[16];
        // Names with their colon are padded to 11 characters; "external ip:" has 12 and is printed
        // unpadded, still within the 16-byte buffer.
        std::snprintf(label, sizeof label, "%-11s", (std::string(name) + ":").c_str());
        out += "\n" + std::string(label) + " " + value;
    }
    return out;
}
