/*
 * Runs the administration console for the live server. The constructor builds the TQLFConsole and
 * wires its log, refused-address, failed-login and metrics callbacks to the core and the sessions.
 * It then registers the routes here and hands the same console to the account pages. Start brings
 * the listener up from the settings and, when the administrators' file lists nobody, creates
 * "admin" with a generated password. LogLine, ChatMessage and Tick fill bounded in-memory
 * histories (log lines, chat, chart points) that GET routes read back, and they push live events
 * only to topics that have listeners. Log lines reach listeners in timed batches through FlushLog.
 */
#include "app/QLFHostConsole.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/QLFGlobals.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/text.h"

using nlohmann::json;

namespace {

// The largest page a client may ask for on /api/sessions and the summary lists; bigger limits are
// cut to this.
constexpr size_t kMaxPage = 500;
// Delay of the timer that gathers one batch of log lines; with kLinesPerBatch at 50, live
// listeners get at most 50 lines per 200 ms, 250 a second.
constexpr unsigned kLogFlushMs = 200;

// Reads a decimal query argument. An empty value, any non-digit or more than 12 digits gives def,
// so stoull never sees text it could throw on; larger values are cut to max. Example: "limit=9999"
// with max 500 gives 500, and "limit=-1" gives def.
size_t ArgSize(const TQLFHttpRequest& req, const std::string& name, size_t def, size_t max) {
    const std::string v = req.Arg(name);
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return def;
    return std::min<size_t>(std::stoull(v), max);
}

// "42" or "[000042]" names the session "[000042]".
std::string ConnectionId(const std::string& p) {
    // One pair of surrounding brackets is stripped; "[]" has only two characters, so it stays and
    // then fails the digit test below.
    std::string digits = p;
    if (digits.size() > 2 && digits.front() == '[' && digits.back() == ']') digits = digits.substr(1, digits.size() - 2);
    // Only 1 to 9 digits pass, so atoi stays within int. %.6d pads to at least six digits: "42"
    // gives "[000042]", and "1234567" gives "[1234567]". Anything else gives "", which the callers
    // treat as no such session.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return "";
    char id[16];
    std::snprintf(id, sizeof id, "[%.6d]", std::atoi(digits.c_str()));
    return id;
}

// Both download kinds show as "download"; a value outside the enum falls through to "".
const char* ActionName(TQLFOnlineLastAction a) {
    switch (a) {
        case tIdle: return "idle";
        case tLogging: return "logging in";
        case tLogged: return "logged in";
        case tUpload: return "upload";
        case tDownload: return "download";
        case tFreeDownload: return "download";
    }
    return "";
}

}  // namespace

// The accounts object is not kept here; it only reaches the account pages. Those pages register
// their routes on the same console after AddRoutes has added these.
TQLFHostConsole::TQLFHostConsole(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostSessions& sessions,
                                 TQLFHostNetwork& network, TQLFHostControl& control, TQLFHostAccounts& accounts)
    : C(core), FLife(life), FSessions(sessions), FNetwork(network), FControl(control) {
    // The administrators' file sits in the storage directory next to the server's other files.
    const std::string authFile = C.Files().StorageDir() + "qfftpserver-console.ini";
    FConsole = std::make_unique<TQLFConsole>(C.Loop, authFile);
    FConsole->OnLog = [this](const std::string& m) { C.Log(nullptr, QLFLogAction_INFO, m); };
    FConsole->AddressRefused = [this](const std::string& ip) { return FSessions.AddressRefused(ip); };
    FConsole->LoginFailed = [this](const std::string& ip) { FSessions.CountFailedAttempt(ip); };
    FConsole->MetricsText = [this] { return Metrics(); };
    AddRoutes();
    FAccountPages = std::make_unique<TQLFHostConsoleAccounts>(C, accounts, *FConsole);
}

// Stop kills any pending flush timer, whose callback captures this, before the members are
// destroyed.
TQLFHostConsole::~TQLFHostConsole() { Stop(); }

void TQLFHostConsole::Start(std::string* firstPassword) {
    // Cleared first, so that every early return below leaves the caller with "".
    if (firstPassword) firstPassword->clear();
    const TQLFConsole::Config cfg = TQLFConsole::ConfigFrom(C.Settings());
    std::string said;
    const bool up = FConsole->Start(cfg, &said);
    // The console's own start message is logged as information, or as an error when it did not
    // come up.
    C.Log(nullptr, up ? QLFLogAction_INFO : QLFLogAction_ERROR, said);
    if (!up) return;
    TQLFConsoleAuth& auth = FConsole->Auth();
    std::string err;
    // The administrators' file must be read before HasAdmins can be trusted; when it cannot be
    // read, no administrator is created.
    if (!auth.Refresh(&err)) {
        C.Log(nullptr, QLFLogAction_ERROR, "Console: cannot read the administrators' file " + err);
        return;
    }
    if (auth.HasAdmins()) return;
    // The first start: one administrator with a password shown once. Hashing it is a
    // start-up cost paid before any client is served.
    const std::string password = TQLFConsoleAuth::GeneratePassword();
    // An empty generated password counts as a failure, like a hash that could not be stored.
    if (password.empty() || !auth.SetStoredHash("admin", TQLFConsoleAuth::HashPassword(password), &err)) {
        C.Log(nullptr, QLFLogAction_ERROR, "Console: cannot create the first administrator: " + err);
        return;
    }
    const std::string note = C.Files().StorageDir() + "qfftpserver-console-password.txt";
    // The note file is written with mode 0600, so only the server's account can read the password.
    platform::WriteFileAtomic(note, "admin\n" + password + "\n", 0600);
    C.Log(nullptr, QLFLogAction_INFO,
          "Console: the administrator [admin] was created; its password is in " + note +
              " (readable by this account only) until changed with -console-password");
    // Set only after the administrator was stored, so callers never show a password that does not
    // work.
    if (firstPassword) *firstPassword = password;
}

void TQLFHostConsole::Stop() {
    // FLogFlush is zeroed so that a later LogLine arms a new timer; Stop can run twice, once
    // explicitly and once from the destructor.
    if (FLogFlush) C.Loop.KillTimer(FLogFlush);
    FLogFlush = 0;
    if (FConsole) FConsole->Stop();
}

// --- live views ------------------------------------------------------------------------------

void TQLFHostConsole::LogLine(const TQLFConsoleLogLine& l) {
    // Every line is numbered and kept, listeners or not. FLines holds the newest kKeptLines
    // (5000), which /api/log reads by number.
    Line line{FNextSeq++, l.FLogLineType, l.FLogLineColor, l.FLogLineText};
    FLines.push_back(line);
    if (FLines.size() > kKeptLines) FLines.pop_front();
    // Without a running console or a "log" listener nothing is queued, so FUnsent cannot grow
    // unread.
    if (!FConsole->Running() || !FConsole->HasListeners("log")) return;
    // Pushed in batches of the newest lines: a busy server logs tens of thousands of lines a
    // second, more than anyone reads live; the tail (GET /api/log) has them all.
    FUnsent.push_back(std::move(line));
    // A full batch drops its oldest line and counts it in FSkipped. Example: 60 lines inside one
    // 200 ms window send the newest 50 with "skipped": 10.
    if (FUnsent.size() > kLinesPerBatch) {
        FUnsent.erase(FUnsent.begin());
        ++FSkipped;
    }
    // Armed only when no flush is pending. The callback clears FLogFlush before flushing, so the
    // first line after it arms a fresh timer.
    if (!FLogFlush)
        FLogFlush = C.Loop.SetTimer(kLogFlushMs, false, [this] {
            FLogFlush = 0;
            FlushLog();
        });
}

void TQLFHostConsole::ChatMessage(const std::string& from, const std::string& text) {
    // seq starts at 1 and only grows; time is seconds since the epoch.
    json m{{"seq", ++FChatSeq}, {"time", std::time(nullptr)}, {"from", from}, {"text", text}};
    FChat.push_back(m);
    // Only the newest 500 messages stay for /api/chat.
    if (FChat.size() > 500) FChat.pop_front();
    if (FConsole->Running()) FConsole->Broadcast("chat", m);
}

// Sends the queued lines as one "log" event with the count left out. FSkipped is reset even when
// nothing was queued.
void TQLFHostConsole::FlushLog() {
    json lines = json::array();
    for (const Line& l : FUnsent)
        lines.push_back({{"seq", l.seq}, {"kind", l.kind}, {"color", l.color}, {"text", l.text}});
    FUnsent.clear();
    if (!lines.empty()) FConsole->Broadcast("log", json{{"lines", lines}, {"skipped", FSkipped}});
    FSkipped = 0;
}

void TQLFHostConsole::Tick() {
    const int64_t now = platform::EventLoop::NowMs();
    // Lag is the time since the previous tick minus the expected 1000 ms, never below 0: ticks at
    // 0 and 1350 ms give 350. The first tick has no previous one and leaves 0.
    if (FLastTickMs) FLoopLagMs = std::max<int64_t>(0, now - FLastTickMs - 1000);
    FLastTickMs = now;
    const double bytes = C.Stats->UptimeData.KBUp + C.Stats->UptimeData.KBDown;
    // The growth of the uptime up+down counters since the last tick. The first tick (FLastBytes
    // -1) records 0, and a counter that went down also records 0, never a negative rate.
    const double rate = FLastBytes < 0 ? 0 : std::max(0.0, bytes - FLastBytes);
    FLastBytes = bytes;
    // A point is added every second even while the console is stopped, so the chart is complete
    // when it starts; at most kChartPoints are kept.
    FChart.push_back(Point{int64_t(std::time(nullptr)), rate, C.Online.Count()});
    if (FChart.size() > kChartPoints) FChart.pop_front();
    if (!FConsole->Running()) return;
    if (FConsole->HasListeners("stats")) {
        json j = StateJson();
        // A stats event carries the full state plus the newest chart point, so a listener can
        // extend its chart without asking for /api/chart.
        j["point"] = {{"t", FChart.back().t}, {"bps", rate}, {"sessions", FChart.back().sessions}};
        FConsole->Broadcast("stats", j);
    }
    // The activity view gets only the first 200 sessions.
    if (FConsole->HasListeners("activity")) FConsole->Broadcast("activity", SessionsPage(0, 200));
}

// --- what is shown -----------------------------------------------------------------------------

json TQLFHostConsole::SessionJson(const TQLFOnlineUser& u) const {
    // The control socket may be null; the account name is shown only for a socket that is logged
    // in.
    const QFTP_TFtpCtrlSocket* c = u.PFTPCtrlSocket;
    // A download keeps its position in FStatsXferPercentDown and its size in FStatsXferBytesDown.
    const bool up = u.FStatsCurrentActionType == tUpload;
    // For an upload, size is 0, so percent is -1. For a download, percent is done*100/size capped
    // at 100: 250 of 1000 gives 25.
    const int64_t done = up ? u.FUploadReceived : u.FStatsXferPercentDown;
    const int64_t size = up ? 0 : u.FStatsXferBytesDown;
    const bool xfer = u.FStatsCurrentActionType == tUpload || u.FStatsCurrentActionType == tDownload ||
                      u.FStatsCurrentActionType == tFreeDownload;
    return json{{"id", u.FConnectionID},
                {"user", c && c->Logged ? u.FAccountName : "Not Logged In ..."},
                {"ip", u.FConnectionIP},
                {"state", ActionName(u.FStatsCurrentActionType)},
                {"action", u.FStatsCurrentActionString},
                {"lastCommand", u.FStatsLastCMD},
                {"idleSeconds", u.FStatsIdleSec},
                {"transferring", xfer},
                {"bytes", done},
                {"size", size},
                {"percent", size > 0 ? std::min<int64_t>(100, done * 100 / size) : -1},
                {"speed", u.FStatsLastXferSpeed},
                {"bytesUp", u.FStatsBytesUp},
                {"bytesDown", u.FStatsBytesDown},
                {"connectedSince", u.ConnectedDate}};
}

// An offset past the end gives no items but the real total; items stop at limit.
json TQLFHostConsole::SessionsPage(size_t offset, size_t limit) const {
    json items = json::array();
    const size_t n = C.Online.OnlineUserList.size();
    for (size_t i = offset; i < n && items.size() < limit; ++i) items.push_back(SessionJson(*C.Online.OnlineUserList[i]));
    return json{{"total", n}, {"offset", offset}, {"items", std::move(items)}};
}

json TQLFHostConsole::StateJson() {
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    const TQLFStatVars& st = *C.Stats;
    const std::string ext = FNetwork.ExternalIP();
    double speed = 0;
    // averageSpeed carries the sum of each online session's last transfer speed.
    for (const TQLFOnlineUser* u : C.Online.OnlineUserList) speed += u->FStatsLastXferSpeed;
    return json{
        {"product", TQLFHostCore::kProductName},
        {"version", QF_VERSION},
        {"state", FControl.StateLine()},
        {"active", FLife.IsActive()},
        {"open", !FLife.IsPaused()},
        {"clients", C.Online.Count()},
        {"maxUsers", s.SystemMaxNumberOfUsers()},
        {"averageSpeed", speed},
        {"info",
         {{"listeningIP", FLife.IsActive() ? FNetwork.ListenerDescription(true) : "N/A"},
          {"listeningPort", srv.FPort},
          {"externalIP", ext == "0.0.0.0" ? "ERROR: Firewalled" : ext},
          {"defaultGateway", FNetwork.DefaultGateway()},
          {"passiveEnabled", s.PassiveEnabled() ? "YES" : "NO"},
          {"publicIP", srv.FPASV_IP.empty() ? "Not Set" : srv.FPASV_IP},
          {"dataPortStart", s.PassivePortRangeStart()},
          {"dataPortEnd", s.PassivePortRangeEnd()}}},
        {"statistics",
         {{"connections",
           {{"total", st.Connections.Total},
            {"accepted", st.Connections.Accepted},
            {"anonymous", st.Connections.Anon},
            {"refused", st.Connections.Refused}}},
          {"bytes", {{"downloaded", st.Transfers.Downloaded}, {"uploaded", st.Transfers.Uploaded}}},
          {"sinceStart",
           {{"connections", st.Connections.ClientNow},
            {"downloaded", st.UptimeData.KBDown},
            {"uploaded", st.UptimeData.KBUp},
            {"total", st.UptimeData.KBDown + st.UptimeData.KBUp},
            {"last24hConnections", st.Connections.Last24H()}}},
          {"general",
           {{"maxSimultaneous", st.Connections.Max},
            {"uptimeSeconds", FLife.UptimeSeconds()},
            {"totalUptimeSeconds", st.UptimeData.OverallUptime}}}}},
    };
}

// Builds the text the console's metrics endpoint returns: for each metric a HELP line, a TYPE line
// and "name value", the Prometheus text exposition format.
std::string TQLFHostConsole::Metrics() {
    const TQLFStatVars& st = *C.Stats;
    std::string out;
    auto metric = [&](const char* name, const char* type, const char* help, double v) {
        char num[64];
        // %.17g prints a double with enough digits to read back exactly, and whole numbers without
        // a decimal point.
        std::snprintf(num, sizeof num, "%.17g", v);
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + num +
               "\n";
    };
    metric("qfftpserver_sessions", "gauge", "Sessions connected now.", C.Online.Count());
    metric("qfftpserver_listening", "gauge", "1 while the server listens.", FLife.IsActive() ? 1 : 0);
    metric("qfftpserver_connections_total", "counter", "Connections received since the program started.",
           st.Connections.ClientNow);
    metric("qfftpserver_logins_total", "counter", "Logins accepted, all time.", st.Connections.Accepted);
    metric("qfftpserver_refusals_total", "counter", "Connections and logins refused, all time.",
           st.Connections.Refused);
    metric("qfftpserver_bytes_uploaded_total", "counter", "File bytes received since the program started.",
           st.UptimeData.KBUp);
    metric("qfftpserver_bytes_downloaded_total", "counter", "File bytes sent since the program started.",
           st.UptimeData.KBDown);
    metric("qfftpserver_transfers_total", "counter", "Files moved since the program started.",
           st.UptimeData.FilesUp + st.UptimeData.FilesDown);
    metric("qfftpserver_hammer_blocked_addresses", "gauge", "Addresses anti-hammering watches now.",
           double(FSessions.HammerCount()));
    // Kept in milliseconds, shown in seconds: a 350 ms lag reads 0.35.
    metric("qfftpserver_loop_lag_seconds", "gauge", "How late the last one-second tick ran.", FLoopLagMs / 1000.0);
    return out;
}

// --- routes --------------------------------------------------------------------------------------

void TQLFHostConsole::AddRoutes() {
    TQLFConsole& con = *FConsole;
    // Each handler answers through the call object c, either with c.Json or with c.Error.
    con.AddRoute("GET", "/api/state", [this](TQLFConsoleCall& c) { c.Json(StateJson()); });
    con.AddRoute("GET", "/api/chart", [this](TQLFConsoleCall& c) {
        json pts = json::array();
        for (const Point& p : FChart) pts.push_back({{"t", p.t}, {"bps", p.bytesPerSecond}, {"sessions", p.sessions}});
        c.Json({{"points", pts}});
    });
    con.AddRoute("GET", "/api/sessions", [this](TQLFConsoleCall& c) {
        // The default page is 100 sessions, capped at kMaxPage; the offset has no cap.
        c.Json(SessionsPage(ArgSize(c.req, "offset", 0, SIZE_MAX), ArgSize(c.req, "limit", 100, kMaxPage)));
    });
    con.AddRoute("POST", "/api/sessions/:id/kick", [this](TQLFConsoleCall& c) {
        // The path id goes through ConnectionId, so "42" and "[000042]" find the same session.
        const std::string id = ConnectionId(c.Param("id"));
        TQLFOnlineUser* u = id.empty() ? nullptr : FSessions.Find(id);
        if (!u) return c.Error(404, "no such session");
        // The address is copied before Kick, and only the copy is used afterwards.
        const std::string ip = u->FConnectionIP;
        // ban is true only for a JSON object body with "ban": true; a missing body or key means
        // false.
        const bool ban = c.body.is_object() && c.body.value("ban", false);
        FSessions.Kick(id);
        // The administrator's choice is logged in the wording of a question and its answer.
        C.Log(nullptr, QLFLogAction_INFO_SERVER,
              "QUESTION: BAN-IP: Would you like to add this IP-Address to the BAN-LIST and refuse further connection "
              "attempts? ANSWER: " + std::string(ban ? "Yes" : "No"));
        if (ban) FSessions.BanAddress(ip);
        c.Json({{"kicked", id}, {"banned", ban ? ip : ""}});
    });
    con.AddRoute("POST", "/api/sessions/kick-all", [this](TQLFConsoleCall& c) {
        c.Json({{"disconnected", FSessions.KickAll()}});
    });
    con.AddRoute("POST", "/api/sessions/:id/stop-transfer", [this](TQLFConsoleCall& c) {
        const std::string id = ConnectionId(c.Param("id"));
        // One 404 covers both an unknown session and a session with nothing to stop.
        if (id.empty() || !FSessions.StopTransfer(id)) return c.Error(404, "no such session or no transfer");
        c.Json({{"stopped", id}});
    });
    con.AddRoute("POST", "/api/sessions/:id/deny", [this](TQLFConsoleCall& c) {
        const std::string id = ConnectionId(c.Param("id"));
        TQLFOnlineUser* u = id.empty() ? nullptr : FSessions.Find(id);
        if (!u) return c.Error(404, "no such session");
        // Bans the session's address without ending the session itself.
        FSessions.BanAddress(u->FConnectionIP);
        c.Json({{"denied", u->FConnectionIP}});
    });
    con.AddRoute("POST", "/api/sessions/:id/credit", [this](TQLFConsoleCall& c) {
        const std::string id = ConnectionId(c.Param("id"));
        // amount must be a JSON integer; "5" or 5.5 gives 400.
        if (!c.body.is_object() || !c.body["amount"].is_number_integer()) return c.Error(400, "amount is required");
        const int64_t amount = c.body["amount"].get<int64_t>();
        std::string said;
        // ChangeCredit returning false covers both a missing session and an account without a
        // ratio.
        if (id.empty() || !FSessions.ChangeCredit(id, amount, &said))
            return c.Error(404, "no such session, or its account has no ratio");
        c.Json({{"message", said}});
    });
    con.AddRoute("POST", "/api/sessions/message", [this](TQLFConsoleCall& c) {
        if (!c.body.is_object() || !c.body["text"].is_string()) return c.Error(400, "text is required");
        const std::string text = c.body["text"].get<std::string>();
        int sent = 0;
        // With an "ids" array, entries that are not strings are skipped, and each id is normalised
        // first. An id that does not parse becomes "", which counts only if SendMessage accepts
        // it.
        if (c.body.contains("ids") && c.body["ids"].is_array()) {
            for (const json& id : c.body["ids"])
                if (id.is_string() && FSessions.SendMessage(ConnectionId(id.get<std::string>()), text)) ++sent;
        } else {
            // Without "ids", every online session gets the text; sent adds each SendMessage result
            // as 0 or 1.
            for (TQLFOnlineUser* u : C.Online.OnlineUserList) sent += FSessions.SendMessage(u->FConnectionID, text);
        }
        c.Json({{"sent", sent}});
    });
    con.AddRoute("POST", "/api/server", [this](TQLFConsoleCall& c) {
        // Maps each accepted "action" value to the application message that TQLFHostControl
        // handles.
        static const std::pair<const char*, uint32_t> kActions[] = {{"online", QLF_APPMSGID_ONLINE},
                                                                   {"offline", QLF_APPMSGID_OFFLINE},
                                                                   {"open", QLF_APPMSGID_OPEN},
                                                                   {"close", QLF_APPMSGID_CLOSE},
                                                                   {"reload", QLF_APPMSGID_RELOAD},
                                                                   {"reload-settings", QLF_APPMSGID_RELOADSETTINGS},
                                                                   {"check-addresses", QLF_APPMSGID_IPCHECK}};
        const std::string action = c.body.is_object() ? c.body.value("action", "") : "";
        for (const auto& [name, code] : kActions)
            if (action == name) {
                std::string said;
                const bool ok = FControl.OnAppMessage(code, &said);
                // A refused action answers 409 but still carries the message and the current state
                // line.
                return c.Json({{"ok", ok}, {"message", said}, {"state", FControl.StateLine()}}, ok ? 200 : 409);
            }
        // Any other action, or a body that is not an object, gives 400.
        c.Error(400, "action must be one of online, offline, open, close, reload, reload-settings, check-addresses");
    });
    con.AddRoute("GET", "/api/chat", [this](TQLFConsoleCall& c) {
        json items = json::array();
        for (const json& m : FChat) items.push_back(m);
        c.Json({{"messages", items}});
    });
    // The transfer summaries: "downloads" or "uploads", sorted as asked, a page at a time.
    auto summary = [this](TQLFConsoleCall& c, int* which) -> TQLFHitMeter_SortAndStore* {
        const std::string list = c.Param("list");
        *which = list == "downloads" ? 0 : list == "uploads" ? 1 : -1;
        if (*which < 0) {
            c.Error(404, "no such list (downloads or uploads)");
            return nullptr;
        }
        TQLFHitMeter_SortAndStore* s = *which == 0 ? C.HitsDownloads.get() : C.HitsUploads.get();
        // When this returns null, the error has already been written to c, so callers only return.
        if (!s)
            c.Error(409, "This option is currently de-activated. To see activation settings, please go to:\r\n"
                         "Management -> Logging -> Transfer Summaries");
        return s;
    };
    con.AddRoute("GET", "/api/summary/:list", [this, summary](TQLFConsoleCall& c) {
        int which = 0;
        TQLFHitMeter_SortAndStore* s = summary(c, &which);
        if (!s) return;
        // An order left out means "date".
        const std::string order = c.req.Arg("order").empty() ? "date" : c.req.Arg("order");
        // Sorted again only when the order changes: the list keeps the last one.
        if (FSummaryOrder[which] != order) {
            // FSummaryOrder starts empty, so the first request always sorts. A rejected order
            // leaves the remembered one as it was.
            if (!s->SortByName(order)) return c.Error(400, "order is one of hits, name, user, date (with -up or -down)");
            FSummaryOrder[which] = order;
        }
        const size_t offset = ArgSize(c.req, "offset", 0, SIZE_MAX), limit = ArgSize(c.req, "limit", 100, kMaxPage);
        json items = json::array();
        const auto& r = s->Records();
        for (size_t i = offset; i < r.size() && items.size() < limit; ++i)
            items.push_back({{"file", r[i].sFile}, {"count", r[i].iHits}, {"user", r[i].sUser}, {"date", r[i].dtDate}});
        c.Json({{"title", s->PrettyName()}, {"total", r.size()}, {"offset", offset}, {"items", items}});
    });
    con.AddRoute("POST", "/api/summary/:list/clear", [this, summary](TQLFConsoleCall& c) {
        int which = 0;
        TQLFHitMeter_SortAndStore* s = summary(c, &which);
        if (!s) return;
        s->Clear();
        // The emptied meters are saved at once, not left for a later save.
        C.HitMeterSave();
        C.Log(nullptr, QLFLogAction_INFO, s->PrettyName() + " was cleared by the administrator.");
        c.Json({{"cleared", true}});
    });
    con.AddRoute("POST", "/api/summary/:list/tracking", [this](TQLFConsoleCall& c) {
        const std::string list = c.Param("list");
        if (list != "downloads" && list != "uploads") return c.Error(404, "no such list (downloads or uploads)");
        // on must be a JSON boolean; "true" as a string gives 400.
        if (!c.body.is_object() || !c.body["on"].is_boolean()) return c.Error(400, "on (true or false) is required");
        const bool on = c.body["on"].get<bool>();
        TQLFSettings& s = C.Settings();
        if (list == "downloads")
            s.SetSummaryStats_HitMeter_DownloadedFiles(on);
        else
            s.SetSummaryStats_HitMeter_UploadedFiles(on);
        // The setting is changed first and then applied, so the meters follow the new setting.
        C.HitMeterApplySettings();
        C.Log(nullptr, QLFLogAction_INFO,
              std::string("Tracking of ") + (list == "downloads" ? "downloaded" : "uploaded") + " files is now " +
                  (on ? "on." : "off."));
        c.Json({{"tracking", on}});
    });
    con.AddRoute("GET", "/api/log", [this](TQLFConsoleCall& c) {
        // after is a line number: 0 asks for the newest lines, any other value for the lines after
        // it.
        const uint64_t after = ArgSize(c.req, "after", 0, SIZE_MAX);
        const size_t limit = ArgSize(c.req, "limit", 500, 2000);
        json lines = json::array();
        // Newest lines when nothing is asked for; else the ones after the given number.
        auto it = FLines.begin();
        if (after == 0 && FLines.size() > limit) it = FLines.end() - long(limit);
        // Otherwise lines are walked from the oldest, keeping those numbered above after:
        // after=4990 gives 4991 to 5000.
        for (; it != FLines.end() && lines.size() < limit; ++it)
            if (it->seq > after)
                lines.push_back({{"seq", it->seq}, {"kind", it->kind}, {"color", it->color}, {"text", it->text}});
        // last is the newest number handed out (0 before any line), for the client to send back as
        // after.
        c.Json({{"lines", lines}, {"last", FNextSeq - 1}});
    });
}
