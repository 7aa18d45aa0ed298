/*
 * Builds the program's main object and connects its parts. The constructor creates the shared core
 * and then each host part, handing every part references to parts built before it. It then links
 * those parts through callbacks, so that timers, session ends, log lines, chat and log rotation
 * reach the part that handles them. WireServerHooks routes each FTP engine event to one part
 * method, mostly by passing the arguments on unchanged. The destructor tears down in a fixed order
 * while the parts the engine's hooks use still exist, and HandleMessage passes control messages to
 * the control part.
 */
#include "app/QLFMain.h"

#include "monitor/QLFLoggingDebug.h"

// The initializer list runs in the members' declaration order, and each make_unique dereferences
// parts that must already be built. Reordering either the members or these arguments would
// dereference a pointer that is still null. The core is told it is interactive when the program
// does not run as a service, while event actions get the service flag itself.
TFQLFMain::TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm)
    : Endpoint(loop),
      FCore(std::make_unique<TQLFHostCore>(loop, dm, !QLFGlobals.bGlobal_RunningAsService)),
      FEventActions(std::make_unique<TQLFHostEventActions>(*FCore, QLFGlobals.bGlobal_RunningAsService)),
      FAccounts(std::make_unique<TQLFHostAccounts>(*FCore)),
      FPaths(std::make_unique<TQLFHostPaths>(*FCore)),
      FListings(std::make_unique<TQLFHostListings>(*FCore, *FPaths)),
      FTransfers(std::make_unique<TQLFHostTransfers>(*FCore)),
      FSite(std::make_unique<TQLFHostSite>(*FCore)),
      FSessions(std::make_unique<TQLFHostSessions>(*FCore, *FAccounts, *FSite)),
      FLifecycle(std::make_unique<TQLFHostLifecycle>(*FCore, *FSessions, *FListings)),
      FScheduler(std::make_unique<TQLFHostScheduler>(*FCore, *FLifecycle, *FAccounts)),
      FNetwork(std::make_unique<TQLFHostNetwork>(*FCore, *FLifecycle)),
      FControl(std::make_unique<TQLFHostControl>(*FCore, *FLifecycle, *FAccounts, *FSessions, *FNetwork)),
      FConsole(std::make_unique<TQLFHostConsole>(*FCore, *FLifecycle, *FSessions, *FNetwork, *FControl, *FAccounts)) {
    // The paths part is built after the core, so the core reaches it through this callback, which
    // is set once both exist.
    FCore->ShownPath = [this](QFTP_TFtpCtrlSocket* c, const std::string& path) { return FPaths->Shown(c, path); };
    // Each session end re-checks a pending termination request, so the program can finish as soon
    // as the last session is gone.
    FSessions->OnSessionEnded = [this] {
        if (QLFGlobals.QLFTerminate.TerminateProgram) FLifecycle->Terminate_CheckAndProcess();
    };
    // The lifecycle part is built before the control, scheduler and network parts, so its closing,
    // timer and settings events reach them only through the callbacks set here.
    FLifecycle->OnClosing = [this] { FControl->BeginShutdown(); };
    // The scheduler tick and the event-hook tick each receive the local time at the moment the
    // timer fires.
    FLifecycle->OnTimerScheduler = [this] { FScheduler->Tick(QLFLocalNow()); };
    FLifecycle->OnTimerHitMeter = [this] { FCore->HitMeterSave(); };
    FLifecycle->OnTimerTopStats = [this] { FCore->TopStatsRun(); };
    FLifecycle->OnTimerEventHooks = [this] { FScheduler->EventHooksTick(QLFLocalNow()); };
    FLifecycle->OnNetworkSettings = [this] { FNetwork->ApplySettings(); };
    FLifecycle->OnListenerDescription = [this](bool countOnly) { return FNetwork->ListenerDescription(countOnly); };
    FLifecycle->OnTimerDynHost = [this] { FNetwork->DynHostTick(); };
    FLifecycle->OnTimerIPCheck = [this] { FNetwork->AddressCheck(); };
    FLifecycle->OnTimerExternalIPAndVersionCheck = [this] { FNetwork->RefreshExternalIP(); };
    {
        // The handler already installed is kept and chained, so it still sees every line before
        // the web console does.
        auto echo = FCore->ConsoleLog.OnLine;
        FCore->ConsoleLog.OnLine = [this, echo](const TQLFConsoleLogLine& l) {
            if (echo) echo(l);
            if (FConsole) FConsole->LogLine(l);  // lines logged while the end tears down come after it
        };
    }
    // The management routes are built on the console's object and given the parts they read and
    // change. The destructor drops them before the console.
    FManagement = std::make_unique<TQLFHostConsoleSettings>(
        FConsole->Console(),
        TQLFHostConsoleSettings::Parts{*FCore, *FLifecycle, *FSessions, *FNetwork, *FListings, *FScheduler});
    // This repeating one-second timer drives the console's tick. Its id is kept so the destructor
    // can kill it before the console is destroyed.
    FConsoleTick = loop.SetTimer(1000, true, [this] { FConsole->Tick(); });
    // Chat lines go to the console only while it exists, the same guard as the log-line handler
    // above.
    FSite->OnSiteChatAddMsg = [this](const std::string& from, const std::string& text) {
        if (FConsole) FConsole->ChatMessage(from, text);
    };
    // Once now; then daily and at each address check.
    FNetwork->RefreshExternalIP();
    // The rotation handler only posts a task, with the message captured by value. Logging the line
    // and raising the rotate event both happen later on the event loop.
    FCore->Logging->FOnRotateSuccess = [this](TQLFLogging*, const std::string& m) {
        // Raised inside the rotation: the line and the event follow once it is done.
        FCore->Loop.PostTaskFromThread([this, m] {
            FCore->Log(nullptr, QLFLogAction_LOG_INFO, m);
            FCore->Event(nullptr, QLFEventMgrType_OnServerLogFileRotate);
        });
    };
    // Once the log file is open: a service has no console, the file is all it leaves.
    if (QLFTraceOn()) {
        // This logs where the debug trace file is, then routes the tracer's own info and error
        // messages into the trace.
        FCore->Log(nullptr, QLFLogAction_LOG_INFO,
                   "Debug logging is being sent to filename:[" + QLFGlobalTracer()->CurrentFile() + "]");
        QLFGlobalTracer()->OnInfoOrError = [](const std::string& m) { QLFTrace(m); };
    }
    // The control pipe starts, and the engine hooks are wired, only after every callback above is
    // set. Any message or engine event that arrives afterwards therefore finds its handler in
    // place.
    FControl->StartPipe();
    WireServerHooks();
    FCore->Server->FFtpVersion = kFtpVersion;
    FCore->Log(nullptr, QLFLogAction_INFO, std::string("Version: ") + TQLFHostCore::kProductName + " " + QF_VERSION);
}

// Teardown is done by hand in this order before the members are destroyed in reverse declaration
// order.
TFQLFMain::~TFQLFMain() {
    FAccounts->WaitForReload();  // its lists are dropped with it
    // The tick is killed first so it cannot fire into a console that is about to be destroyed.
    Loop().KillTimer(FConsoleTick);
    FManagement.reset();  // its worker's answers go out through the console
    // The console and then the control part are destroyed while the network, lifecycle, sessions
    // and accounts parts they were built on still exist.
    FConsole.reset();
    FControl.reset();
    FNetwork->Shutdown();  // the router's mappings go while the engine still points at them
    FCore->ReleaseEngine();  // while the parts its hooks point into still live
}

// Only the private control message with a zero lParam is handled. Its wParam carries the control
// code, narrowed to 32 bits, and every other message is ignored.
void TFQLFMain::HandleMessage(const platform::Message& msg) {
    if (msg.id == QLFGlobals.QLFControlMessageId && msg.lParam == 0) FControl->OnAppMessage(uint32_t(msg.wParam));
}

// --- the engine's hooks ------------------------------------------------------------

void TFQLFMain::WireServerHooks() {
    QFTP_TFtpServer& s = *FCore->Server;
    // The debug hook is installed only if tracing is on at the moment the hooks are wired.
    if (QLFTraceOn()) s.FOnDebug = [](QFTP_TFtpServer*, const std::string& m) { QLFTrace(m); };
    // The connect and disconnect hooks drop the engine's trailing code argument and pass only the
    // connection to the sessions part.
    s.FOnClientConnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t) { FSessions->ClientConnect(c); };
    s.FOnClientDisconnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t) {
        FSessions->ClientDisconnect(c);
    };
    s.FOnClientCommand = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& k, std::string& p,
                                std::string& a) { FSessions->ClientCommand(c, k, p, a); };
    s.FOnAnswerToClient = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& a) {
        FSessions->AnswerToClient(c, a);
    };
    s.FOnClientQuit = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { FSessions->ClientQuit(c); };
    // The account check and authentication results go back to the engine through its reference
    // arguments, taken from the sessions part's return values.
    s.FOnCheckAccount = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, bool& allowed) {
        allowed = FSessions->CheckAccount(c);
    };
    s.FOnAuthenticate = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string& user,
                               const std::string& pass,
                               int32_t& result) { result = FSessions->Authenticate(c, user, pass); };
    s.FOnLogged = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { FSessions->Logged(c); };
    // The site part's STAT answer replaces whatever text the engine placed in the answer argument.
    s.FOnCmdSTAT = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& a) { a = FSite->StatAnswer(c); };
    s.FOnStop = [this](QFTP_TFtpServer*) { FLifecycle->ServerStopped(); };
    using C = QFTP_TFtpCtrlSocket;
    using Srv = QFTP_TFtpServer;
    // Path building, directory changes and the validate hooks go to the paths part. That part sets
    // the allowed flag and may rewrite the path argument in place.
    s.FOnBuildFilePath = [this](Srv*, C* c, const std::string& d, const std::string& f, std::string& r, bool& l) {
        FPaths->BuildFilePath(c, d, f, r, l);
    };
    s.FOnAskForDirToShow = [this](Srv*, C* c, std::string& d) { FPaths->AskForDirToShow(c, d); };
    s.FOnChangeDirectory = [this](Srv*, C* c, const std::string& d, bool& a, QFTP_cwdError& e) {
        FPaths->ChangeDirectory(c, d, a, e);
    };
    s.FOnValidateDele = [this](Srv*, C* c, std::string& p, bool& a) { FPaths->ValidateDele(c, p, a); };
    s.FOnValidateDeleDir = [this](Srv*, C* c, std::string& p, bool& a) { FPaths->ValidateDeleDir(c, p, a); };
    s.FOnMakeDirectory = [this](Srv*, C* c, const std::string& d, bool& a) { FPaths->MakeDirectory(c, d, a); };
    s.FOnValidateRenameFile = [this](Srv*, C* c, bool& a) { FPaths->ValidateRename(c, a); };
    s.FOnValidateListing = [this](Srv*, C* c, std::string& p, bool& a) { FPaths->ValidateListing(c, p, a); };
    s.FOnValidatePermission = [this](Srv*, C* c, std::string& p, bool& a) { FPaths->ValidatePermission(c, p, a); };
    // Only a directory that was actually created reaches the paths part. When creation failed, the
    // hook does nothing.
    s.FOnDirMade = [this](Srv*, C* c, std::string& p, bool created) {
        if (created) FPaths->DirMade(c, p);
    };
    // Removals and renames only raise an event through the core, with no paths-part call.
    s.FOnDirRemoved = [this](Srv*, C* c, std::string&) { FCore->Event(c, QLFEventMgrType_OnFolderDeleted); };
    s.FOnFileRenamed = [this](Srv*, C* c) { FCore->Event(c, QLFEventMgrType_OnFileRenamed); };
    s.FOnBuildDirectory = [this](Srv*, C* c, std::string& p, QFTP_TStream* st, QFTP_TListFormat f, std::string& m,
                                 bool& ok) {
        FListings->BuildDirectory(c, p, st, f, m, ok);
    };
    s.FOnValidateGet = [this](Srv*, C* c, std::string& p, bool& a) { FTransfers->ValidateGet(c, p, a); };
    // The engine's trailing bool is ignored on both put and append. The append flag passed on is
    // fixed by which hook fired: false for store, true for append.
    s.FOnValidatePut = [this](Srv*, C* c, std::string& p, bool& a, bool) { FTransfers->ValidatePut(c, p, a, false); };
    s.FOnValidateAppend = [this](Srv*, C* c, std::string& p, bool& a, bool) { FTransfers->ValidatePut(c, p, a, true); };
    // Only the upload block's length is passed on, by reference, so the transfers part can change
    // what the engine sees. The socket, data pointer and error are unused here.
    s.FOnStorDataAvailable = [this](Srv*, C* c, QFTP_TWSocket*, char*, int32_t& n, uint16_t) {
        FTransfers->StorDataAvailable(c, n);
    };
    s.FOnUploadAllowance = [this](Srv*, C* c, int64_t& a) { FTransfers->UploadAllowance(c, a); };
    // The byte count is passed by value, so the transfers part cannot change the engine's own
    // count.
    s.FOnUpdateXfer = [this](Srv*, C* c, int32_t& n) { FTransfers->UpdateXfer(c, n); };
    s.FOnRetrDataSent = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { FTransfers->RetrDataSent(c, e); };
    s.FOnRetrSessionConnected = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) {
        FTransfers->RetrSessionConnected(c, e);
    };
    s.FOnRetrSessionClosed = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { FTransfers->RetrSessionClosed(c, e); };
    s.FOnStorSessionConnected = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) {
        FTransfers->StorSessionConnected(c, e);
    };
    s.FOnStorSessionClosed = [this](Srv*, C* c, QFTP_TWSocket*, uint16_t e) { FTransfers->StorSessionClosed(c, e); };
    s.FOnUpdateQuota = [this](Srv*, C* c, int64_t n) { FTransfers->UpdateQuota(c, n); };
    // The notices are one log line each, without a connection.
    auto note = [this](int kind) {
        return [this, kind](QFTP_TFtpServer*, const std::string& m) { FCore->Log(nullptr, kind, m); };
    };
    s.FQLFOnInfo = note(QLFLogAction_INFO);
    s.FQLFOnError = note(QLFLogAction_ERROR);
    // All seven refusal notices, covering account, home directory, login tries, connection counts
    // and addresses, share the user-error log kind.
    for (auto* n : {&s.FQLFOnErrorAccountDisabled, &s.FQLFOnErrorNoAccountMatch, &s.FQLFOnErrorInvalidHomeDir,
                    &s.FQLFOnErrorTooManyTriesUserPassOut, &s.FQLFOnErrorTooManyConnForCurrentAccount,
                    &s.FQLFOnErrorUnauthorizedIP, &s.FQLFOnErrorTooManyConnForSameIP})
        *n = note(QLFLogAction_ERROR_USER);
    // Exceptions the engine reports are logged by their what() text alone.
    s.FQLFOnException = [this](QFTP_TFtpServer*, const std::exception& e) {
        FCore->Log(nullptr, QLFLogAction_EXCEPTION, e.what());
    };
}
