// What the host's parts share, owned in one place: the settings and files,
// the engine, the logs, the accounts, the list of sessions, the events and
// the counters; and what every part does with them: log a line, fire an
// event, answer a client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesAuth.h"
#include "config/QLFTypesSettings.h"
#include "config/QLFWriteBehind.h"
#include "events/QLFTypesEvents.h"
#include "ftp/qftp_ftpsrv.h"
#include "monitor/QLFHitMeter.h"
#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "monitor/QLFTypesServerVarsToStr.h"
#include "monitor/QLFTypesStats.h"
#include "platform/event_loop.h"
#include "platform/task_worker.h"

class TQLFHostCore {
public:
    static constexpr const char* kProductName = "Quillfort FTP Server";

    // toTerminal: log lines are echoed to standard output.
    TQLFHostCore(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm, bool toTerminal);
    ~TQLFHostCore();
    TQLFHostCore(const TQLFHostCore&) = delete;
    TQLFHostCore& operator=(const TQLFHostCore&) = delete;

    TQLFSettings& Settings() { return DM.QLFSettings(); }
    TQLFFiles& Files() { return DM.QLFFiles(); }

    // The one entry for every log line; Client may be absent.
    void Log(QFTP_TFtpCtrlSocket* Client, int LogAction, const std::string& text);
    static TQLFLoggingFtpInfo LogInfoOf(QFTP_TFtpCtrlSocket* Client);
    // A reply outside the engine's own, dropped once the client has gone.
    void Reply(QFTP_TFtpCtrlSocket* Client, const std::string& text);
    // filePath: the file the event is about, when it is not the connection's current one.
    void Event(QFTP_TFtpCtrlSocket* Client, TQLFEventMgrType type, const std::string* filePath = nullptr);
    // The events raised by the address check and the top statistics, where those find the change.
    void ServerAddressChanged() { Event(nullptr, QLFEventMgrType_OnServerIPChanged); }
    void TopStatsRefreshed() { Event(nullptr, QLFEventMgrType_OnServerStatRefreshed); }
    // A top-statistics run: the report built off the loop from the usage log as it is now,
    // put in place and announced back on it. Nothing while one is under way.
    void TopStatsRun();
    TQLFServerVarsContext VarsContext(QFTP_TFtpCtrlSocket* Client, const std::string* filePath = nullptr);
    std::string TagsVarsToStr(QFTP_TFtpCtrlSocket* Client, const std::string& text);
    void SendMOTD(QFTP_TFtpCtrlSocket* Client);
    // stat.top from the model stat.mdl; *said: what became of it.
    bool StatFileReplace(std::string* said);
    // A message for the person running the program: the terminal, or the system log for a service.
    void Message(const std::string& text);
    // A question the program would ask in a dialog: the preselected answer applies; both are logged.
    bool Ask(const std::string& question, bool preselected);
    // The end: pending writes made, then the engine dropped with its sessions. Called
    // by the owner while the parts the engine's hooks reach still live; again harmless.
    void ReleaseEngine();
    // Log lines and the terminal are written once the current loop pass ends.
    void RequestFlush();

    platform::EventLoop& Loop;
    TFQLFDM_SettingsAndFiles& DM;
    TQLFConsoleLog ConsoleLog;
    TQLFConsoleLog LogWatchErrors;
    std::unique_ptr<TQLFLogging> Logging;
    // Statistics and other keys written while clients are served; outlives the sessions.
    std::unique_ptr<TQLFWriteBehind> Writer;
    std::unique_ptr<QFTP_TFtpServer> Server;
    std::unique_ptr<TQLFUserAcctList> Users;
    std::unique_ptr<TQLFGroupAcctList> Groups;
    std::unique_ptr<TQLFEventMgrEntryList> Events;
    std::unique_ptr<TQLFStatVars> Stats;
    TQLFOnlineUserList Online;
    TQLFPasswordVerifier Verifier;
    // Sound, e-mail, web post and program actions of the events.
    TQLFEventMgrActions EventActions;
    // Where those actions run: never on the loop.
    std::unique_ptr<platform::TaskWorker> Worker;
    // Where the top statistics are built: one run at a time, beside the event actions.
    std::unique_ptr<platform::TaskWorker> StatsWorker;
    bool TopStatsBusy = false;
    // The transfer summaries, each while its setting is on.
    std::unique_ptr<TQLFHitMeter_SortAndStore> HitsDownloads, HitsUploads;
    // Creates, loads or drops them as the settings say (a store dropped is saved first).
    void HitMeterApplySettings();
    // Their files rewritten behind the loop; at the end, written before it returns.
    void HitMeterSave(bool now = false);
    // How a client sees a physical path; the paths part provides it.
    std::function<std::string(QFTP_TFtpCtrlSocket* Client, const std::string& path)> ShownPath;
    bool LoginsOpen = true;
    bool Closing = false;  // the program is ending: settings it saves now are for the next run

private:
    bool FFlushPosted = false;
};
