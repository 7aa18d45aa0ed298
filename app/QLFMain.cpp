// Construction of the host, the log entry and the engine's hooks.
#include "app/QLFMain.h"

#include <cstdio>
#include <cstdlib>

#include "monitor/QLFLoggingDebug.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/unix_ipc.h"

TFQLFMain::TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm)
    : Endpoint(loop),
      FLoop(loop),
      DM(dm),
      FConsoleLog(dm.QLFSettings().LogOptions_MaxNumLines()),
      FLogWatchErrors(dm.QLFSettings().LogOptions_MaxNumLines()),
      FLogging(std::make_unique<TQLFLogging>(dm.QLFSettings(), &FConsoleLog, &FLogWatchErrors,
                                             QLFGlobals.bGlobal_RunningAsService)),
      FWriteBehind(std::make_unique<TQLFWriteBehind>([&loop, this](const std::string& file, const std::string& err) {
          loop.PostTaskFromThread([this, file, err] {
              QFLog_Perform(nullptr, QLFLogAction_LOG_ERROR, false, "Cannot write the file [" + file + "]: " + err);
          });
      })),
      FtpServer(std::make_unique<QFTP_TFtpServer>(loop)),
      FQLFUserAcctList(std::make_unique<TQLFUserAcctList>(
          false, dm.QLFFiles().GetFilePath(QLFFileSettingsUsers, QLFFileLocationAPPDATA))),
      FQLFGroupAcctList(std::make_unique<TQLFGroupAcctList>(
          dm.QLFFiles().GetFilePath(QLFFileSettingsGroups, QLFFileLocationAPPDATA))),
      FEvents(std::make_unique<TQLFEventMgrEntryList>(&dm.QLFSettings())),
      FStats(std::make_unique<TQLFStatVars>()) {
    FStats->Init();
    FStats->LoadFromIni(dm.QLFSettings());
    dm.QLFSettings().WriteBehind = FWriteBehind.get();
    TQLFSettings& set = DM.QLFSettings();
    set.IPMatchesMasks = [](const std::string& ip, const TQLFStringList& masks) {
        for (const std::string& m : masks.Items)
            if (TQLFCheckIPACL::IPMatchLevel(m, ip) != -2) return true;
        return false;
    };
    set.ErrorEvent = [this](TQLFSettings*, const std::string& m) {
        QFLog_Perform(nullptr, QLFLogAction_ERROR, false, "QLFSettings: " + m);
    };
    if (!QLFGlobals.bGlobal_RunningAsService)  // the terminal is this instance's log window
        FConsoleLog.OnLine = [this](const TQLFConsoleLogLine& l) {
            std::fputs(l.FLogLineText.c_str(), stdout);
            std::fputc('\n', stdout);
            RequestFlush();
        };
    // Lines of one loop pass go to the file in one write.
    FLogging->FBuffered = true;
    FLogging->OnFlushWanted = [this] { RequestFlush(); };
    FLogging->FOnStart = [this](TQLFLogging*, const std::string&) {
        DM.QLFSettings().SetLogOptions_LogFile_IsLoggingOn(true);
        SetTimer(timerLogRotate, 60000, true, [this] { FLogging->Rotate(); });
    };
    auto off = [this](TQLFLogging*, const std::string&) {
        // Stays off until the administrator turns it on again.
        if (!FClosing) DM.QLFSettings().SetLogOptions_LogFile_IsLoggingOn(false);
        SetTimer(timerLogRotate, 0, false, nullptr);
    };
    FLogging->FOnStop = off;
    FLogging->FOnError = off;
    if (set.LogOptions_LogFile_IsLoggingOn()) StartFileLogging();
    // Once the log file is open: a service has no console, the file is all it leaves.
    if (QLFTraceOn()) {
        QFLog_Perform(nullptr, QLFLogAction_LOG_INFO, false,
                      "Debug logging is being sent to filename:[" + QLFGlobalTracer()->CurrentFile() + "]");
        QLFGlobalTracer()->OnInfoOrError = [](const std::string& m) { QLFTrace(m); };
    }
    WireIPCServer();
    QFEngine_FormCreate_TimerInit();
    WireServerHooks();
    FtpServer->FFtpVersion = kFtpVersion;
    QFLog_Perform(nullptr, QLFLogAction_INFO, false, std::string("Version: ") + kProductName + " " + QF_VERSION);
    // After-create: logins as they were when the program last ended.
    FLoginsOpen = !set.Window_Closed();
    SetTimer(timerMainFormUpdateId, 1000, true, [this] { timerMainFormUpdate(); });
}

TFQLFMain::~TFQLFMain() {
    WaitForReload();  // its lists are dropped with it
    // What the settings save from here on is written at once; all before it first.
    FWriteBehind->Hold(false);
    FWriteBehind->Flush();
    DM.QLFSettings().WriteBehind = nullptr;
    for (auto* id : {&timerMainFormUpdateId, &timerEventHooks, &timerScheduler, &timerLogRotate, &timerTopStats,
                     &timerIPCheck, &timerDynHost, &timerExternalIPAndVersionCheck, &timerHitMeter,
                     &timerExitAfterLastDisconnectId, &timerQLFEngineTerminate})
        SetTimer(*id, 0, false, nullptr);
    QLFIPCServer.reset();
    FtpServer.reset();  // its hooks point into this object
    if (FLogging->IsFileOpen()) FLogging->Stop();
    FLogging->Flush();
    std::fflush(stdout);
}

void TFQLFMain::SetTimer(platform::EventLoop::TimerId& id, unsigned ms, bool on, std::function<void()> work) {
    if (id) FLoop.KillTimer(id);
    id = 0;
    if (on && ms > 0 && work) id = FLoop.SetTimer(ms, true, std::move(work));
}

void TFQLFMain::RequestFlush() {
    if (FFlushPosted) return;
    FFlushPosted = true;
    FLoop.PostTaskFromThread([this] {
        FFlushPosted = false;
        FLogging->Flush();
        std::fflush(stdout);
    });
}

// --- logging -----------------------------------------------------------------------

TQLFLoggingFtpInfo TFQLFMain::MakeQLFLoggingFtpInfoFromClient(QFTP_TFtpCtrlSocket* c) {
    TQLFLoggingFtpInfo i;
    i.Pointer = c->Pointer;
    i.PeerAddr = c->GetPeerAddr();
    i.HostName = c->HostName;
    i.IpConnectedTo = c->IpConnectedTo;
    i.ConnectedDate = c->FConnectedSince;
    i.Logged = c->Logged;
    i.Login = c->Login;
    i.UserName = c->FUserName;
    i.Password = c->FPassWord;
    i.Directory = c->Directory();
    i.FilePath = c->FilePath;
    i.FileName = c->FileName;
    i.FromFileName = c->FromFileName;
    i.ToFileName = c->ToFileName;
    char id[16];
    std::snprintf(id, sizeof id, "[%.6u]", c->FID);
    i.ConnectionID = id;
    i.AccountName = c->FAccount.empty() ? i.PeerAddr : c->FAccount;
    if (const auto* u = static_cast<const TQLFOnlineUser*>(c->Pointer)) {
        i.ConnectionID = u->FConnectionID;
        i.AccountName = u->FAccountName;
        i.IsAnonymous = u->FIsAnonymous;
        i.PQLFGroupAccount = u->PQLFGroupAccount;
        i.GroupName = u->PQLFGroupAccount ? u->PQLFGroupAccount->GroupName : "";
        i.IsIPLoggedToFile = u->FIsIPLoggedToFile;
        i.IsIPLoggedToScreen = u->FIsIPLoggedToScreen;
    }
    return i;
}

void TFQLFMain::QFLog_Perform(QFTP_TFtpCtrlSocket* Client, int LogAction, bool bOnlyScreen, const std::string& text) {
    if (!Client) return FLogging->LogIt(nullptr, LogAction, bOnlyScreen, text);
    const TQLFLoggingFtpInfo info = MakeQLFLoggingFtpInfoFromClient(Client);
    FLogging->LogIt(&info, LogAction, bOnlyScreen, text);
}

void TFQLFMain::QFUI_Message(const std::string& text) {
    if (QLFGlobals.bGlobal_RunningAsService)
        platform::SysLogError(text);
    else
        std::fprintf(stderr, "qfftpserver: %s\n", text.c_str());
    QFLog_Perform(nullptr, QLFLogAction_INFO_SERVER, false, text);
}

bool TFQLFMain::QFUI_Ask(const std::string& question, bool preselected) {
    QFLog_Perform(nullptr, QLFLogAction_INFO_SERVER, false,
                  "QUESTION: " + question + " ANSWER (preselected): " + (preselected ? "Yes" : "No"));
    return preselected;
}

void TFQLFMain::StartFileLogging() {
    if (!FLogging->IsFileOpen()) FLogging->Start();
}

void TFQLFMain::StopFileLogging() {
    if (FLogging->IsFileOpen()) FLogging->Stop();
}

// --- the engine's hooks ------------------------------------------------------------

void TFQLFMain::WireServerHooks() {
    QFTP_TFtpServer& s = *FtpServer;
    if (QLFTraceOn()) s.FOnDebug = [](QFTP_TFtpServer*, const std::string& m) { QLFTrace(m); };
    s.FOnClientConnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t e) { ClientConnect(c, e); };
    s.FOnClientDisconnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t) { ClientDisconnect(c); };
    s.FOnClientCommand = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& k, std::string& p,
                                std::string& a) { ClientCommand(c, k, p, a); };
    s.FOnAnswerToClient = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& a) { AnswerToClient(c, a); };
    s.FOnClientQuit = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { ClientQuit(c); };
    s.FOnCheckAccount = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, bool&) { CheckAccount(c); };
    s.FOnAuthenticate = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string& user,
                               const std::string& pass, int32_t& result) { result = Authenticate(c, user, pass); };
    s.FOnLogged = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { Logged(c); };
    s.FOnCmdSTAT = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& a) { a = StatAnswer(c); };
    s.FOnStop = [this](QFTP_TFtpServer*) { ServerStopped(); };
    using C = QFTP_TFtpCtrlSocket;
    using Srv = QFTP_TFtpServer;
    s.FOnBuildFilePath = [this](Srv*, C* c, const std::string& d, const std::string& f, std::string& r, bool& l) {
        BuildFilePath(c, d, f, r, l);
    };
    s.FOnAskForDirToShow = [this](Srv*, C* c, std::string& d) { AskForDirToShow(c, d); };
    s.FOnChangeDirectory = [this](Srv*, C* c, const std::string& d, bool& a, QFTP_cwdError& e) {
        ChangeDirectory(c, d, a, e);
    };
    s.FOnValidateDele = [this](Srv*, C* c, std::string& p, bool& a) { ValidateDele(c, p, a); };
    s.FOnValidateDeleDir = [this](Srv*, C* c, std::string& p, bool& a) { ValidateDeleDir(c, p, a); };
    s.FOnMakeDirectory = [this](Srv*, C* c, const std::string& d, bool& a) { MakeDirectory(c, d, a); };
    s.FOnValidateRenameFile = [this](Srv*, C* c, bool& a) { ValidateRename(c, a); };
    s.FOnValidateListing = [this](Srv*, C* c, std::string& p, bool& a) { ValidateListing(c, p, a); };
    s.FOnValidatePermission = [this](Srv*, C* c, std::string& p, bool& a) { ValidatePermission(c, p, a); };
    s.FOnDirMade = [this](Srv*, C* c, std::string& p, bool created) {
        if (!created) return;
        QFLog_Perform(c, QLFLogAction_FTPClient_CreatedFolder, false, p);
        c->FilePath = p;
        QFEngine_EventProcess(c, QLFEventMgrType_OnFolderCreated);
        c->FilePath.clear();
    };
    s.FOnDirRemoved = [this](Srv*, C* c, std::string&) { QFEngine_EventProcess(c, QLFEventMgrType_OnFolderDeleted); };
    s.FOnFileRenamed = [this](Srv*, C* c) { QFEngine_EventProcess(c, QLFEventMgrType_OnFileRenamed); };
    s.FOnBuildDirectory = [this](Srv*, C* c, std::string& p, QFTP_TStream* st, bool d, std::string& m, bool& ok) {
        BuildDirectory(c, p, st, d, m, ok);
    };
    s.FOnValidateGet = [this](Srv*, C* c, std::string& p, bool& a) { ValidateGet(c, p, a); };
    s.FOnValidatePut = [this](Srv*, C* c, std::string& p, bool& a, bool) { ValidatePut(c, p, a, false); };
    s.FOnValidateAppend = [this](Srv*, C* c, std::string& p, bool& a, bool) { ValidatePut(c, p, a, true); };
    s.FOnStorDataAvailable = [this](Srv*, C* c, QFTP_TWSocket*, char*, int32_t& n, uint16_t) { StorDataAvailable(c, n); };
    s.FOnUpdateXfer = [this](Srv*, C* c, int32_t& n) { UpdateXfer(c, n); };
    s.FOnRetrDataSent = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) {
        if (TQLFOnlineUser* u = SessionOf(c); u && e == 0) u->FStatsIdleSec = 0;
    };
    s.FOnRetrSessionConnected = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { RetrSessionConnected(c, e); };
    s.FOnRetrSessionClosed = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { RetrSessionClosed(c, e); };
    s.FOnStorSessionConnected = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { StorSessionConnected(c, e); };
    s.FOnStorSessionClosed = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { StorSessionClosed(c, e); };
    s.FOnUpdateQuota = [this](Srv*, C* c, int64_t n) {
        if (TQLFOnlineUser* u = SessionOf(c); u && u->FDiskQuotaEnabled) u->ChangeQuotaCurrent(n);
    };
    // The notices are one log line each, without a connection.
    auto note = [this](int kind) {
        return [this, kind](QFTP_TFtpServer*, const std::string& m) { QFLog_Perform(nullptr, kind, false, m); };
    };
    s.FQLFOnInfo = note(QLFLogAction_INFO);
    s.FQLFOnError = note(QLFLogAction_ERROR);
    s.FQLFOnInfoNATPMP = note(QLFLogAction_NATPMP_Info);
    s.FQLFOnErrorNATPMPUnableToCreateRule = note(QLFLogAction_NATPMP_Error);
    for (auto* n : {&s.FQLFOnErrorAccountDisabled, &s.FQLFOnErrorNoAccountMatch, &s.FQLFOnErrorInvalidHomeDir,
                    &s.FQLFOnErrorTooManyTriesUserPassOut, &s.FQLFOnErrorTooManyConnForCurrentAccount,
                    &s.FQLFOnErrorUnauthorizedIP, &s.FQLFOnErrorTooManyConnForSameIP})
        *n = note(QLFLogAction_ERROR_USER);
    s.FQLFOnException = [this](QFTP_TFtpServer*, const std::exception& e) {
        QFLog_Perform(nullptr, QLFLogAction_EXCEPTION, false, e.what());
    };
}

// --- the pipe server ---------------------------------------------------------------

void TFQLFMain::WireIPCServer() {
    QLFIPCServer =
        std::make_unique<TQLFIPCServer>(FLoop, platform::RuntimeDir() + "/QFFTPSERVER-PIPE", platform::EffectiveUserId());
    if (!QLFIPCServer->Active())
        QFLog_Perform(nullptr, QLFLogAction_IPCServer, false,
                      "REMOTE CONTROL: Unable to listen, error:[" + std::to_string(QLFIPCServer->ListenError()) + "]");
    TQLFIPCServer& ipc = *QLFIPCServer;
    ipc.OnInfo = [this](TQLFIPCServer*, const std::string& m) { QFLog_Perform(nullptr, QLFLogAction_IPCServer, false, m); };
    ipc.OnPerform = [this](TQLFIPCServer*, TQLFCServerPerform action, bool& bResult, std::string& sAnswer) {
        static const uint32_t kCodes[] = {QLF_APPMSGID_RELOAD,   QLF_APPMSGID_EXIT,    QLF_APPMSGID_EXITFORINSTALLER,
                                          QLF_APPMSGID_LOGSTART, QLF_APPMSGID_LOGSTOP, QLF_APPMSGID_KICKALL,
                                          QLF_APPMSGID_STAT,     QLF_APPMSGID_RESTART};
        bResult = true;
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
        if (bResult) QFUI_Message(std::string(kProductName) + " is already running (asked to come to the front).");
    };
    ipc.OnSetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus status, TQLFCServerStopAnswer answer,
                                   bool& bResult, std::string& sAnswer) {
        if (status > QLFCServerStatusActiveOpen) return;
        const bool active = status == QLFCServerStatusActiveClosed || status == QLFCServerStatusActiveOpen;
        const bool open = status == QLFCServerStatusInactiveOpen || status == QLFCServerStatusActiveOpen;
        if (active != QLFServerIsActive()) actionServerStatusToggle(false, TQLFStopServer_ShutDownType(answer));
        if (open && QLFServerIsPaused()) actionServerNewConnSetOpen();
        if (!open && !QLFServerIsPaused()) actionServerNewConnSetClosed();
        // Going offline may wait for sessions; going online fails when no listener could be made.
        bResult = !active || QLFServerIsActive();
        sAnswer = (bResult ? "" : "unable to listen on port " + FtpServer->FPort + " (see the log); ") + StateLine();
    };
    ipc.OnGetInfo = [this](TQLFIPCServer*, std::string& sInfo) { sInfo = StatusReport(); };
    ipc.OnGetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus& s) {
        const bool active = QLFServerIsActive(), open = !QLFServerIsPaused();
        s = active ? (open ? QLFCServerStatusActiveOpen : QLFCServerStatusActiveClosed)
                   : (open ? QLFCServerStatusInactiveOpen : QLFCServerStatusInactiveClosed);
    };
}
