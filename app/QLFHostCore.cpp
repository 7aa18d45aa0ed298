/*
 * Holds the parts of the server that the other parts share, and the calls they use to log, ask,
 * reply and raise events. The constructor builds the logs, the write-behind writer, the FTP
 * engine, accounts, events, stats and two workers: the action worker's queue is clamped to
 * 1..100000 and the statistics worker's to 1. It then hooks the settings to the writer and to the
 * IP mask test. The destructor stops the workers, releases the engine and only then closes the
 * log, so late actions and disconnect hooks can still log. Event builds its variable context only
 * when needed, and TopStatsRun builds on the worker and finishes on the loop.
 */
#include "app/QLFHostCore.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "accounts/QLFTypesCheckIPACL.h"
#include "app/QLFGlobals.h"
#include "monitor/QLFTopStats.h"
#include "platform/eventlog.h"
#include "platform/file_io.h"

TQLFHostCore::TQLFHostCore(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm, bool toTerminal)
    : Loop(loop),
      DM(dm),
      ConsoleLog(dm.QLFSettings().LogOptions_MaxNumLines()),
      LogWatchErrors(dm.QLFSettings().LogOptions_MaxNumLines()),
      Logging(std::make_unique<TQLFLogging>(dm.QLFSettings(), &ConsoleLog, &LogWatchErrors, !toTerminal)),
      Writer(std::make_unique<TQLFWriteBehind>([&loop, this](const std::string& file, const std::string& err) {
          // The writer reports errors from its own thread; posting the message keeps Log on the
          // loop thread.
          loop.PostTaskFromThread([this, file, err] {
              Log(nullptr, QLFLogAction_LOG_ERROR, "Cannot write the file [" + file + "]: " + err);
          });
      })),
      Server(std::make_unique<QFTP_TFtpServer>(loop)),
      Users(std::make_unique<TQLFUserAcctList>(
          false, dm.QLFFiles().GetFilePath(QLFFileSettingsUsers, QLFFileLocationAPPDATA))),
      Groups(std::make_unique<TQLFGroupAcctList>(
          dm.QLFFiles().GetFilePath(QLFFileSettingsGroups, QLFFileLocationAPPDATA))),
      Events(std::make_unique<TQLFEventMgrEntryList>(&dm.QLFSettings())),
      Stats(std::make_unique<TQLFStatVars>()),
      Worker(std::make_unique<platform::TaskWorker>(
          loop, size_t(std::clamp(dm.QLFSettings().EventActionsQueueSize(), 1, 100000)))),
      StatsWorker(std::make_unique<platform::TaskWorker>(loop, 1)) {
    Stats->Init();
    Stats->LoadFromIni(dm.QLFSettings());
    HitMeterApplySettings();
    TQLFSettings& set = dm.QLFSettings();
    set.WriteBehind = Writer.get();
    // An IP matches when any mask gives a level other than -2; an empty list never matches.
    set.IPMatchesMasks = [](const std::string& ip, const TQLFStringList& masks) {
        for (const std::string& m : masks.Items)
            if (TQLFCheckIPACL::IPMatchLevel(m, ip) != -2) return true;
        return false;
    };
    set.ErrorEvent = [this](TQLFSettings*, const std::string& m) {
        Log(nullptr, QLFLogAction_ERROR, "QLFSettings: " + m);
    };
    // Console lines are echoed to stdout only when running on a terminal, and each one requests a
    // flush.
    if (toTerminal)
        ConsoleLog.OnLine = [this](const TQLFConsoleLogLine& l) {
            std::fputs(l.FLogLineText.c_str(), stdout);
            std::fputc('\n', stdout);
            RequestFlush();
        };
    // Lines of one loop pass go to the file in one write.
    Logging->FBuffered = true;
    Logging->OnFlushWanted = [this] { RequestFlush(); };
}

TQLFHostCore::~TQLFHostCore() {
    Worker->Stop(0);  // what is left of the actions is logged while the log is open
    StatsWorker->Stop(0);
    // Runs while the log is still open, so the sessions' disconnect hooks can still log.
    ReleaseEngine();
    if (Logging->IsFileOpen()) Logging->Stop();
    Logging->Flush();
    std::fflush(stdout);
}

void TQLFHostCore::ReleaseEngine() {
    // A second call finds Server empty and returns.
    if (!Server) return;
    // What the settings save from here on is written at once; all before it first.
    Writer->Hold(false);
    Writer->Flush();
    DM.QLFSettings().WriteBehind = nullptr;
    Server.reset();  // the sessions' disconnect hooks run now
}

void TQLFHostCore::RequestFlush() {
    // Coalesces flushes: many lines in one loop pass post a single callback, and the flag is
    // cleared inside it so the next pass can post again.
    if (FFlushPosted) return;
    FFlushPosted = true;
    Loop.BeforeWait([this] {
        FFlushPosted = false;
        Logging->Flush();
        std::fflush(stdout);
    });
}

// --- logging -----------------------------------------------------------------------

TQLFLoggingFtpInfo TQLFHostCore::LogInfoOf(QFTP_TFtpCtrlSocket* c) {
    TQLFLoggingFtpInfo i;
    i.Session = QLFSessionOf(c);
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
    // FID 42 gives "[000042]"; the session's own id replaces it below when a session exists.
    std::snprintf(id, sizeof id, "[%.6u]", c->FID);
    i.ConnectionID = id;
    // Without an account, the peer address stands in as the name.
    i.AccountName = c->FAccount.empty() ? i.PeerAddr : c->FAccount;
    if (const TQLFOnlineUser* u = i.Session) {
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

void TQLFHostCore::Log(QFTP_TFtpCtrlSocket* Client, int LogAction, const std::string& text) {
    // Without a client, no connection details go with the line.
    if (!Client) return Logging->LogIt(nullptr, LogAction, false, text);
    const TQLFLoggingFtpInfo info = LogInfoOf(Client);
    Logging->LogIt(&info, LogAction, false, text);
}

void TQLFHostCore::Message(const std::string& text) {
    // A service has no terminal, so the text goes to the system log instead of stderr; it is also
    // logged either way.
    if (QLFGlobals.bGlobal_RunningAsService)
        platform::SysLogError(text);
    else
        std::fprintf(stderr, "qfftpserver: %s\n", text.c_str());
    Log(nullptr, QLFLogAction_INFO_SERVER, text);
}

// Nobody is asked: the preselected answer is logged and returned.
bool TQLFHostCore::Ask(const std::string& question, bool preselected) {
    Log(nullptr, QLFLogAction_INFO_SERVER,
        "QUESTION: " + question + " ANSWER (preselected): " + (preselected ? "Yes" : "No"));
    return preselected;
}

void TQLFHostCore::Reply(QFTP_TFtpCtrlSocket* Client, const std::string& text) {
    // Replies to a socket that is no longer connected are dropped.
    if (Client->State() == QFTP_wsConnected) Server->SendAnswer(Client, text);
}

// --- events and server variables ------------------------------------------------------

TQLFServerVarsContext TQLFHostCore::VarsContext(QFTP_TFtpCtrlSocket* Client, const std::string* filePath) {
    TQLFServerVarsContext ctx;
    ctx.Settings = &Settings();
    ctx.Stats = Stats.get();
    ctx.Sessions = &Online;
    ctx.Client = Client;
    ctx.Session = QLFSessionOf(Client);
    ctx.Server = Server.get();
    ctx.Logging = Logging.get();
    ctx.StorageDir = Files().StorageDir();
    ctx.FilePath = filePath;
    ctx.ShownPath = ShownPath;
    return ctx;
}

std::string TQLFHostCore::TagsVarsToStr(QFTP_TFtpCtrlSocket* Client, const std::string& text) {
    return ::QFEngine_TagsVarsToStr(VarsContext(Client), text);
}

void TQLFHostCore::Event(QFTP_TFtpCtrlSocket* Client, TQLFEventMgrType type, const std::string* filePath) {
    const TQLFEventMgrEntry* entry = Events->GetEntry(type);
    // Event types without an entry are ignored.
    if (!entry) return;
    std::optional<TQLFServerVarsContext> ctx;  // built only when a text has variables to expand
    // The lambdas below capture locals by reference, so they are only valid while
    // QLFEventMgr_Process runs.
    auto context = [&]() -> const TQLFServerVarsContext& {
        if (!ctx) ctx.emplace(VarsContext(Client, filePath));
        return *ctx;
    };
    TQLFEventSendFunc send;
    // Without a client, send stays empty.
    if (Client) send = [this, Client](const std::string& reply) { Reply(Client, reply); };
    TQLFEventVars vars;
    vars.Expand = [&](const std::string& t) {
        // Texts with no '%' are returned as they are, without building the context.
        return t.find('%') == std::string::npos ? t : ::QFEngine_TagsVarsToStr(context(), t);
    };
    vars.ExpandArgument = [&](const std::string& t) {
        return t.find('%') == std::string::npos ? t : TQLFServerVarsToStr(context()).ResolveArgument(t);
    };
    vars.Pairs = [&] {
        std::vector<std::pair<std::string, std::string>> pairs;
        // Not the list of every session: built here on the loop, it would grow with them.
        for (const std::string& nv : TQLFServerVarsToStr(context()).ResolveAsStringList(false).Items) {
            // Splits at the first '=': "a=b=c" gives name a and value "b=c", and a text without
            // '=' gets an empty value.
            size_t eq = nv.find('=');
            pairs.emplace_back(nv.substr(0, eq), eq == std::string::npos ? "" : nv.substr(eq + 1));
        }
        return pairs;
    };
    QLFEventMgr_Process(*entry, QLFEventMgr_ReplyParams(Settings()), vars, send, EventActions);
}

void TQLFHostCore::TopStatsRun() {
    // One run at a time; the flag is cleared only in the completion.
    if (TopStatsBusy) return;
    auto run = std::make_shared<TQLFTopStatsRun>();
    // The inputs are gathered here on the loop; the worker only touches the run object.
    run->sUsageLog = Files().GetFilePath(QLFFileLogXferFiles, QLFFileLocationAPPDATA);
    run->sTopStat = Files().GetFilePath(QLFFileTopStat, QLFFileLocationAPPDATA);
    run->sStorage = Files().StorageDir();
    run->sExcluded = Settings().StatGen_AccountsNotToInclude();
    run->now = time(nullptr);
    const bool queued = StatsWorker->Submit([this, run](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        QLFTopStatsBuild(*run);
        // The completion runs on the loop, so the lines collected by the build are logged from
        // there and not from the worker.
        return [this, run] {
            for (const auto& [kind, text] : run->logLines) Log(nullptr, kind, text);
            QLFTopStatsFinish(run->sStorage);
            TopStatsBusy = false;
            Log(nullptr, QLFLogAction_Server_StatRefresh, "STATS/HISTORY: Update is Complete.");
            TopStatsRefreshed();
        };
    });
    // A full queue leaves TopStatsBusy false and logs nothing, so a later call can try again.
    if (!queued) return;
    TopStatsBusy = true;
    Log(nullptr, QLFLogAction_Server_StatRefresh, "STATS/HISTORY: Update in Process.");
}

void TQLFHostCore::HitMeterApplySettings() {
    TQLFSettings& s = Settings();
    // The record limit is clamped to 1..10000000.
    const size_t maxRecords = size_t(std::clamp(s.SummaryStats_HitMeter_MaxRecords(), 1, 10000000));
    auto apply = [&](std::unique_ptr<TQLFHitMeter_SortAndStore>& store, bool on, TQLFFileType kind,
                     const char* title, bool merge) {
        // Turning a meter off saves its records before dropping it.
        if (!on) {
            if (store) store->SaveToFile();
            store.reset();
            return;
        }
        // A store already open is kept as it is, so a changed size or record limit only applies
        // after the meter is turned off and on again.
        if (store) return;
        store = std::make_unique<TQLFHitMeter_SortAndStore>(Files().GetFilePath(kind, QLFFileLocationAPPDATA), title,
                                                            s.SummaryStats_HitMeter_MaxFileSize(), maxRecords, merge);
        store->LoadFromFile();
    };
    apply(HitsDownloads, s.SummaryStats_HitMeter_DownloadedFiles(), QLFFileHitsDownloads, "Download Summary", true);
    apply(HitsUploads, s.SummaryStats_HitMeter_UploadedFiles(), QLFFileHitsUploads, "Upload Summary", false);
}

void TQLFHostCore::HitMeterSave(bool now) {
    for (TQLFHitMeter_SortAndStore* store : {HitsDownloads.get(), HitsUploads.get()}) {
        if (!store) continue;
        // With now set, the file is written at once and a failure is logged; otherwise the text
        // goes to the write-behind writer, which reports its own errors through the constructor's
        // callback.
        if (now) {
            if (!store->SaveToFile()) Log(nullptr, QLFLogAction_ERROR, "Cannot write the file [" + store->FileName() + "]");
        } else {
            Writer->Replace(store->FileName(), store->SaveText(), 0644);
        }
    }
}

void TQLFHostCore::SendMOTD(QFTP_TFtpCtrlSocket* Client) {
    ::QFEngine_SendMOTD(
        VarsContext(Client), [this, Client](const std::string& reply) { Reply(Client, reply); },
        [this, Client](int kind, const std::string& text) { Log(Client, kind, text); });
}

bool TQLFHostCore::StatFileReplace(std::string* said) {
    // The page is made from stat.mdl in the storage folder and written atomically as stat.top
    // beside it, and the model is read again on each call.
    const std::string dir = Files().StorageDir();
    std::string model;
    // StorageDir is joined without a separator, so it must end with one.
    if (!platform::ReadWholeFile(dir + "stat.mdl", &model)) {
        *said = "no statistics model " + dir + "stat.mdl to make the page from";
        return false;
    }
    // Server-wide values only: no session asked for it.
    if (!platform::WriteFileAtomic(dir + "stat.top", ::QFEngine_TagsVarsToLines(VarsContext(nullptr), model), 0644)) {
        *said = "unable to write " + dir + "stat.top";
        return false;
    }
    *said = "statistics page written to " + dir + "stat.top";
    return true;
}
