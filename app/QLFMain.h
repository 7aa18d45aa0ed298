// The engine's host: builds the FTP server from the settings, owns the main
// log and the pipe server, runs the timers, takes the server online and
// offline, and carries out shutdowns. A console would sit on top of it; in
// a terminal or under systemd it runs on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/QLFGlobals.h"
#include "config/QLFTypesSettings.h"
#include "config/QLFWriteBehind.h"
#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAuth.h"
#include "accounts/QLFTypesCheckIPACL.h"
#include "accounts/QLFTypesHammerIP.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "listing/QLFTypesFtpDirCache.h"
#include "ftp/qftp_ftpsrv.h"
#include "events/QLFTypesEvents.h"
#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "monitor/QLFTypesServerVarsToStr.h"
#include "monitor/QLFTypesStats.h"
#include "platform/event_loop.h"
#include "service/QLFIPCServer.h"

class TFQLFMain : public platform::Endpoint {
public:
    static constexpr const char* kFtpVersion = "Quillfort FTP Server 2014";
    static constexpr const char* kProductName = "Quillfort FTP Server";

    TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm);
    ~TFQLFMain() override;

    // Start-up after construction: settings applied, maybe online.
    void QFEngine_StartYourEngines();
    // Applies a "-p:" port: a number is used and stored, anything else keeps the stored port.
    void ApplyPortParam(const std::string& text);
    // Account files: backups, then groups and users loaded again; see QFEngine_LoadAccounts.
    bool QFEngine_Reload_UsersAndGroups(std::string* summary = nullptr);
    // The session of the machine ends (signalName: "SIGTERM", "SIGINT"): disconnect now, save, exit.
    void QFEngine_SessionEnd(const char* signalName);

    // --- actions
    void actionServerStatusSetActive();
    // answer: the stop question's answer when sessions are online.
    void actionServerStatusSetInactive(TQLFStopServer_ShutDownType answer = QLFStopServer_ShutDownType_Now);
    void actionServerStatusToggle(bool fromWindow = false,
                                  TQLFStopServer_ShutDownType answer = QLFStopServer_ShutDownType_Now);
    void actionServerNewConnSetOpen();
    void actionServerNewConnSetClosed();
    void actionServerNewConnToggle();
    void actionUIExit() { QFEngine_InitTerminateTimer(); }
    bool QLFServerIsActive() const { return FtpServer->Active(); }
    bool QLFServerIsPaused() const { return !FLoginsOpen; }
    // "online, open", with a pending shutdown after it.
    std::string StateLine() const;
    // The answer to -status: state, listeners, sessions, uptime, bytes moved.
    std::string StatusReport() const;

    // --- shutdown
    void QFEngine_Terminate_CheckAndProcess();
    bool QFEngine_CanTerminate();
    void QFEngine_InformClientsServerClosing(const std::string& text);
    void QFEngine_InitTerminateTimer();
    void QFEngine_PerformTerminate(bool bRestartApp);
    bool QFEngine_Terminate_FormCloseQuery();
    void QFEngine_Terminate_FormClose();
    // True once the main window has closed: the loop may end.
    bool Closed() const { return FClosed; }

    // The private control message, posted to this object.
    void PostControl(uint32_t code) { Post(QLFGlobals.QLFControlMessageId, code, 0); }
    void HandleMessage(const platform::Message& msg) override;
    // Carries out a control command; false when it could not be done. *answer: what the asker is told.
    bool OnAppMessage(uint32_t code, std::string* answer = nullptr);

    // The one entry for every log line; Client may be absent.
    void QFLog_Perform(QFTP_TFtpCtrlSocket* Client, int LogAction, bool bOnlyScreen, const std::string& text);
    static TQLFLoggingFtpInfo MakeQLFLoggingFtpInfoFromClient(QFTP_TFtpCtrlSocket* Client);
    // A question the design asks in a dialog: with no console the preselected
    // answer applies; question and answer are logged.
    bool QFUI_Ask(const std::string& question, bool preselected);
    void QFUI_Message(const std::string& text);

    QFTP_TFtpServer& Server() { return *FtpServer; }
    TQLFConsoleLog& ConsoleLog() { return FConsoleLog; }
    TQLFLogging& Logging() { return *FLogging; }
    int64_t UptimeSeconds() const { return FUptimeSeconds; }

    // Work of the periodic timers whose owners arrive in their own units.
    std::function<void()> OnTimerEventHooks, OnTimerScheduler, OnTimerTopStats, OnTimerIPCheck, OnTimerDynHost,
        OnTimerExternalIPAndVersionCheck, OnTimerHitMeter;
    // SITE MSG for the administrator's chat view.
    std::function<void(const std::string& from, const std::string& text)> OnSiteChatAddMsg;

    // --- sessions and events
    void QFEngine_EventProcess(QFTP_TFtpCtrlSocket* Client, TQLFEventMgrType type);
    std::string QFEngine_TagsVarsToStr(QFTP_TFtpCtrlSocket* Client, const std::string& text);
    void QFEngine_SendMOTD(QFTP_TFtpCtrlSocket* Client);
    // stat.top from the model stat.mdl; *said: what became of it.
    bool QFEngine_StatFile_Replace(std::string* said);
    bool QFEngine_CheckUser(QFTP_TFtpCtrlSocket* Client, const std::string& sUser, int& code, const std::string& sPass);
    TQLFOnlineUser* SessionOf(QFTP_TFtpCtrlSocket* Client) const;
    std::string QFEngine_GetRatioAsStr(const TQLFOnlineUser& u) const;
    std::string QFEngine_GetQuotaAsStr(const TQLFOnlineUser& u) const;
    // The ratio and quota lines that precede a transfer's final reply, each with Prefix.
    std::string TransferStatusLines(const TQLFOnlineUser& u, const std::string& Prefix) const;
    TQLFServerVarsContext VarsContext(QFTP_TFtpCtrlSocket* Client);
    // Sound, e-mail, web post and program actions of the events.
    TQLFEventMgrActions FEventActions;
    TQLFOnlineUserList& OnlineUsers() { return FQLFOnlineUserList; }
    TQLFStatVars& Stats() { return *FStats; }
    // Groups, then users, from their files; the counts go to the log. False when a
    // file or an account had errors; *summary: the counts and the errors, one a line.
    bool QFEngine_LoadAccounts(std::string* summary = nullptr);
    void LogAccountsLoaded(const std::vector<std::string>& errors, std::string* summary);
    void AdoptAccounts(std::unique_ptr<TQLFUserAcctList> users, std::unique_ptr<TQLFGroupAcctList> groups,
                       const std::vector<std::string>& errors);
    // A session whose account counters change while a reload reads the files.
    void NoteAccountTouched(const TQLFOnlineUser& u);
    void WaitForReload();
    TQLFUserAcctList& Users() { return *FQLFUserAcctList; }
    TQLFGroupAcctList& Groups() { return *FQLFGroupAcctList; }

private:
    void StartFileLogging();
    void StopFileLogging();
    void RequestFlush();
    void WireServerHooks();
    void WireIPCServer();
    void QFEngine_FormCreate_TimerInit();
    void StartedListening();
    void ServerStopped();
    void OfflineStep();
    void timerMainFormUpdate();
    void timerExitAfterLastDisconnect();
    void SetTimer(platform::EventLoop::TimerId& id, unsigned ms, bool on, std::function<void()> work);
    int SessionsOnline() const { return FQLFOnlineUserList.Count(); }
    void ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientDisconnect(QFTP_TFtpCtrlSocket* Client);
    void ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params, std::string& Answer);
    void AnswerToClient(QFTP_TFtpCtrlSocket* Client, const std::string& Answer);
    void ClientQuit(QFTP_TFtpCtrlSocket* Client);
    void CheckAccount(QFTP_TFtpCtrlSocket* Client);
    int Authenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserName, const std::string& Password);
    void Logged(QFTP_TFtpCtrlSocket* Client);
    void UpgradeStoredPassword(TQLFUserAcct& a, TQLFGroupAcct* member, const std::string& sPass);
    void SessionsTick();
    bool RelativeMode(QFTP_TFtpCtrlSocket* Client) const;
    void BuildFilePath(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, const std::string& FileName,
                       std::string& Result, bool& LinkError);
    void AskForDirToShow(QFTP_TFtpCtrlSocket* Client, std::string& DirToShow);
    // The client's spelling of a physical folder, before any lower-casing.
    std::string VirtualPath(QFTP_TFtpCtrlSocket* Client, const std::string& Dir);
    // Rebuilds the session's virtual folders for Path.
    void OnFtpServer_BuildDirectory_VFS_LinkFile(QFTP_TFtpCtrlSocket* Client, const std::string& Path);
    void ChangeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed, QFTP_cwdError& Error);
    void ValidateDele(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidateDeleDir(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void MakeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed);
    void ValidateRename(QFTP_TFtpCtrlSocket* Client, bool& Allowed);
    void ValidateListing(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidatePermission(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidateGet(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void BuildDirectory(QFTP_TFtpCtrlSocket* Client, std::string& Params, QFTP_TStream* Stream, bool Detailed,
                        std::string& MsgToSend, bool& CanList);
    void ValidatePut(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, bool append);
    void StorDataAvailable(QFTP_TFtpCtrlSocket* Client, int32_t& Len);
    void UpdateXfer(QFTP_TFtpCtrlSocket* Client, int32_t Count);
    void RetrSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void RetrSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void StorSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void StorSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    std::string StatAnswer(QFTP_TFtpCtrlSocket* Client);
    std::string SiteCommand(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& Params);
    std::string SiteWho(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u);
    std::string SiteChat(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& p,
                         const std::vector<std::string>& t);
    std::string SitePswd(TQLFOnlineUser* u, const std::vector<std::string>& t);

    platform::EventLoop& FLoop;
    TFQLFDM_SettingsAndFiles& DM;
    TQLFConsoleLog FConsoleLog;
    TQLFConsoleLog FLogWatchErrors;
    std::unique_ptr<TQLFLogging> FLogging;
    // Statistics and other keys written while clients are served; outlives the sessions.
    std::unique_ptr<TQLFWriteBehind> FWriteBehind;
    std::unique_ptr<QFTP_TFtpServer> FtpServer;
    std::unique_ptr<TQLFIPCServer> QLFIPCServer;
    std::unique_ptr<TQLFUserAcctList> FQLFUserAcctList;
    std::unique_ptr<TQLFGroupAcctList> FQLFGroupAcctList;
    std::unique_ptr<TQLFEventMgrEntryList> FEvents;
    std::unique_ptr<TQLFStatVars> FStats;
    TQLFOnlineUserList FQLFOnlineUserList;
    std::vector<std::unique_ptr<TQLFOnlineUser>> FSessions;
    TQLFPasswordVerifier FVerifier;
    TQLFHammerList FQLFHammerList;
    TQLFDirCacheList FDirCache;
    std::thread FReloadThread;  // reads the account files of a reload
    bool FReloadAgain = false;
    std::set<std::string> FReloadTouched;
    bool CheckConnectAddress(QFTP_TFtpCtrlSocket* Client);
    void HammerTick();
    void DirCacheTick() { FDirCache.UpdateList(); }
    bool FLoginsOpen = true;
    bool FStatusToggleChecked = false;  // the online action's check mark
    bool FFlushPosted = false;
    bool FClosed = false;
    bool FClosing = false;
    int64_t FUptimeSeconds = 0;  // while online
    const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
    platform::EventLoop::TimerId timerMainFormUpdateId = 0, timerEventHooks = 0, timerScheduler = 0,
                                 timerLogRotate = 0, timerTopStats = 0, timerIPCheck = 0, timerDynHost = 0,
                                 timerExternalIPAndVersionCheck = 0, timerHitMeter = 0,
                                 timerExitAfterLastDisconnectId = 0, timerQLFEngineTerminate = 0;
};
