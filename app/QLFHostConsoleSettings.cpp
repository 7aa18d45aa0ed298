/*
 * Serves the console's settings, list and system-service routes against the running server. The
 * constructor registers every route on the console. Handlers read and write the stored settings
 * through C.Settings(). SaveSettings checks all sent values before writing any, then hands the
 * changed properties to ApplySaved so the live server follows them. Slow work (the service helper,
 * the test e-mail) runs on FWorker: each task returns a completion that answers through a copied
 * reply, and a refused task answers 503. Each change to the IP list, an event or the scheduler is
 * logged and answered with the list or entry as it now stands.
 */
#include "app/QLFHostConsoleSettings.h"

#include <algorithm>
#include <map>

#include "accounts/QLFTypesCheckIPACL.h"
#include "app/QLFHostEventActions.h"
#include "console/QLFConsoleManagementJson.h"
#include "console/QLFConsoleSettingsPages.h"
#include "monitor/QLFTypesLogging.h"
#include "platform/file_io.h"
#include "platform/text.h"

using nlohmann::json;

namespace {

// Passed to the task worker together with the loop; when Submit refuses a task, OnWorker and
// TestMail answer 503 at once instead of waiting.
constexpr size_t kWorkerQueue = 8;

// Compact output with no indent that keeps non-ASCII text as it is; with error_handler_t::replace,
// invalid UTF-8 in a value becomes U+FFFD instead of making dump throw, so an odd stored text
// cannot break an answer.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An answer given after the handler returned.
void Send(const TQLFHttpReply& reply, const json& j, int status = 200) {
    TQLFHttpResponse r;
    r.status = status;
    r.body = Dump(j);
    // Every late answer is marked no-store so caches keep no copy of the server state it shows.
    r.headers.push_back({"Cache-Control", "no-store"});
    reply.Send(std::move(r));
}

std::string Join(const std::vector<std::string>& v, const char* sep = ", ") {
    std::string out;
    // The separator goes only between items: {"a", "b"} gives "a, b", one item gives that item
    // alone, and none gives an empty text.
    for (const std::string& s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

// Exact match only; SaveSettings' markers such as "#port" share this list with real property
// names.
bool Has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The keys stored encrypted: written through their own setters.
struct Secret {
    const char* property;
    // Member pointers called on the live settings object, (s.*get)() to compare and (s.*set)(v) to
    // write, in place of INIWriteString.
    std::string (TQLFSettings::*get)();
    void (TQLFSettings::*set)(const std::string&);
};
// Only these Enc keys can be written: SaveSettings skips an Enc key that has no entry here.
const Secret kSecrets[] = {
    {"SystemSMTPLoginPass", &TQLFSettings::SystemSMTPLoginPass, &TQLFSettings::SetSystemSMTPLoginPass},
    {"UACAutoStartWindowsSystemServiceOSPassword", &TQLFSettings::UACAutoStartWindowsSystemServiceOSPassword,
     &TQLFSettings::SetUACAutoStartWindowsSystemServiceOSPassword},
};

// The service helper's result as the page gets it; the done handlers in AddServiceRoutes read ok,
// error and answer back from this same shape.
json ServiceResult(const TQLFServiceResult& r) { return {{"ok", r.ok}, {"answer", r.answer}, {"error", r.error}}; }

// The list index of a path parameter, or -1.
int Index(const std::string& p, int count) {
    // At most six digits keeps std::stoi in int range and clear of signs, spaces and its
    // exceptions. With 5 entries, "3" gives 3, "5" gives -1, "-1" or "" gives -1, and "007" gives
    // 7.
    if (p.empty() || p.size() > 6 || p.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int i = std::stoi(p);
    return i < count ? i : -1;
}

}  // namespace

// FService is a shared_ptr so that the service routes and their worker tasks can each hold their
// own copy of it.
TQLFHostConsoleSettings::TQLFHostConsoleSettings(TQLFConsole& console, Parts parts, const std::string& serviceHelperDir)
    : C(parts.core),
      FLife(parts.life),
      FSessions(parts.sessions),
      FNetwork(parts.network),
      FListings(parts.listings),
      FScheduler(parts.scheduler),
      FService(std::make_shared<TQLFServiceControl>(serviceHelperDir)),
      FWorker(std::make_unique<platform::TaskWorker>(parts.core.Loop, kWorkerQueue)) {
    AddRoutes(console);
    AddListRoutes(console);
    AddServiceRoutes(console);
}

// The worker is stopped here because the completions of its tasks call back into this object
// through done handlers that capture this.
TQLFHostConsoleSettings::~TQLFHostConsoleSettings() { FWorker->Stop(0); }

std::string TQLFHostConsoleSettings::Who(const TQLFConsoleCall& c) const {
    // Prefix for log lines. Script tokens have no administrator name, so they show as [token]; an
    // administrator named admin gives "Console: [admin] ".
    return "Console: [" + (c.admin.empty() ? std::string("token") : c.admin) + "] ";
}

bool TQLFHostConsoleSettings::OnWorker(TQLFConsoleCall& c, std::function<json()> work,
                                       std::function<void(json&)> done) {
    // Copied so that the task and its completion hold their own handle to answer through after
    // this handler has returned.
    TQLFHttpReply reply = c.reply;
    // The cancel flag is ignored: once started, work runs to its end.
    const bool queued = FWorker->Submit([work, done, reply](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        // An exception from work becomes an {ok: false, error} answer sent with status 200, rather
        // than escaping the worker.
        auto result = std::make_shared<json>();
        try {
            *result = work();
        } catch (const std::exception& e) {
            *result = {{"ok", false}, {"error", e.what()}};
        }
        // The completion calls done before Send, so done can read or change the json that is sent;
        // the result lives in a shared_ptr that both steps share.
        return [result, done, reply] {
            if (done) done(*result);
            Send(reply, *result);
        };
    });
    // When the task is refused, 503 is answered at once and false tells the caller that nothing
    // was queued.
    if (!queued) c.Error(503, "busy with earlier requests, try again");
    return queued;
}

// --- the settings pages ------------------------------------------------------------------------

json TQLFHostConsoleSettings::SettingsJson() {
    // One entry per page, in page order; at remembers each page id's index so every row can be put
    // into its own page's keys.
    TQLFSettings& s = C.Settings();
    json pages = json::array();
    std::map<std::string, size_t> at;
    for (const TQLFConsolePage& p : QLFConsolePages()) {
        at[p.id] = pages.size();
        pages.push_back({{"id", p.id}, {"caption", p.caption}, {"parent", p.parent}, {"keys", json::array()}});
    }
    for (const TQLFConsoleSettingRow& r : QLFConsoleSettingRows()) {
        const TQLFSettingKey* k = QLFConsoleFindSettingKey(r.property);
        // Rows whose property has no setting key, or whose page is not listed, are left out of the
        // answer.
        if (!k || !at.count(r.page)) continue;
        std::string text;
        // Whether the file holds the key at all is passed to QLFConsoleShownValue together with
        // the text that was read.
        const bool present = s.INIFile().ReadValue(k->section, k->key, &text);
        const bool secret = QLFConsoleIsSecret(*k, r);
        // A secret's default goes out as null, so no default of a secret reaches the page.
        json key = {{"property", k->property},
                    {"section", k->section},
                    {"key", k->key},
                    {"kind", QLFConsoleKindName(k->kind)},
                    {"caption", r.caption},
                    {"value", QLFConsoleShownValue(*k, r, text, present)},
                    {"default", secret ? json() : QLFConsoleShownValue(*k, r, k->def, true)}};
        // Only Int and Float keys carry the row's min and max.
        if (k->kind == TQLFSettingKey::Int || k->kind == TQLFSettingKey::Float) {
            key["min"] = r.min;
            key["max"] = r.max;
        }
        if (!r.choices.empty()) {
            json choices = json::array();
            for (const auto& [value, caption] : r.choices) choices.push_back({{"value", value}, {"text", caption}});
            key["choices"] = choices;
        }
        if (secret) key["secret"] = true;
        if (r.readOnly) key["readOnly"] = true;
        pages[at[r.page]]["keys"].push_back(std::move(key));
    }
    // The deny/access list is read here only to count its entries for ipAccessEntries.
    TQLFStringList banned;
    s.BannedIPs_GetAsStringList(banned);
    return {{"pages", pages},
            {"status",
             {{"remoteDebug", "Remote debugging is not offered by this program; it stays off."},
              {"storagePath", C.Files().StorageDir()},
              {"storagePathNote", "Chosen when the program starts (--storagepath=DIR); not changed here."},
              {"logFile", C.Logging->MainLogFileName},
              {"logFileOpen", C.Logging->IsFileOpen()},
              {"hammerWatched", FSessions.HammerCount()},
              {"ipAccessEntries", banned.Count()},
              {"active", FLife.IsActive()},
              {"listeningPort", C.Server->FPort}}}};
}

// Every check comes before any write: the body's shape, then the answers, then each value, then
// the values together. A save refused at any of these stages writes nothing.
void TQLFHostConsoleSettings::SaveSettings(TQLFConsoleCall& c) {
    const json& body = c.body;
    if (!body.is_object() || !body.contains("values") || !body["values"].is_object())
        return c.Error(400, "the body must be {\"values\": {\"Property\": value, ...}, \"answers\": {...}}");
    const json answers = body.value("answers", json::object());
    if (!answers.is_object()) return c.Error(400, "answers must be an object");
    // reloadForPort is the only answer accepted, and only as true or false; any other name refuses
    // the whole save.
    for (const auto& [name, v] : answers.items())
        if (name != "reloadForPort" || !v.is_boolean())
            return c.Error(400, "answers: " + name + " is not a question of a save (reloadForPort: true or false)");

    std::vector<std::string> unknown, errors;
    struct Change {
        const TQLFSettingKey* key;
        std::string stored;
    };
    std::vector<Change> wanted;
    std::map<std::string, std::string> next;
    // Every property is checked, so one answer lists all unknown names and all bad values, not
    // just the first of them.
    for (const auto& [property, v] : body["values"].items()) {
        const TQLFSettingKey* k = QLFConsoleFindSettingKey(property);
        const TQLFConsoleSettingRow* r = QLFConsoleFindSettingRow(property);
        if (!k || !r) {
            unknown.push_back(property);
            continue;
        }
        std::string stored, why;
        if (!QLFConsoleCheckValue(*k, *r, v, &stored, &why)) {
            errors.push_back(why);
            continue;
        }
        wanted.push_back({k, stored});
        next[property] = stored;
    }
    // Unknown properties are reported before bad values; when both occur, only the unknown ones
    // are named.
    if (!unknown.empty())
        return c.Json({{"error", "unknown properties: " + Join(unknown)}, {"unknown", unknown}}, 400);
    if (!errors.empty()) return c.Json({{"error", Join(errors, "; ")}, {"errors", errors}}, 400);

    TQLFSettings& s = C.Settings();
    // The value in effect: the stored text, or the key's default when the file lacks the key.
    auto current = [&s](const TQLFSettingKey& k) {
        std::string t;
        return s.INIFile().ReadValue(k.section, k.key, &t) ? t : k.def;
    };
    std::string why;
    // The cross-checks see the proposed settings. A sent value wins over the stored one, which
    // wins over the default, and a property with no key reads as an empty text.
    const bool together = QLFConsoleCheckTogether(
        [&](const std::string& p) {
            auto it = next.find(p);
            if (it != next.end()) return it->second;
            const TQLFSettingKey* k = QLFConsoleFindSettingKey(p);
            return k ? current(*k) : std::string();
        },
        &why);
    if (!together) return c.Error(400, why);

    // Nothing is refused from here on: every value is written, then applied.
    const int32_t portBefore = s.SystemControlPort(), maxBefore = s.SystemMaxNumberOfUsers();
    const bool selectedBefore = s.MultiIP_ListenOnlyOnSelectedIPs();
    std::vector<std::string> changed;
    for (const Change& ch : wanted) {
        // Enc keys go through their setter and are compared with the getter's value, not with the
        // raw INI text.
        if (ch.key->kind == TQLFSettingKey::Enc) {
            const Secret* secret = nullptr;
            for (const Secret& x : kSecrets)
                if (ch.key->property == std::string(x.property)) secret = &x;
            if (!secret || (s.*secret->get)() == ch.stored) continue;
            (s.*secret->set)(ch.stored);
        } else {
            // A value equal to the one in effect is not written. So sending the default for a key
            // the file lacks leaves the file without it, and it does not count as changed.
            if (current(*ch.key) == ch.stored) continue;
            s.INIWriteString(ch.key->section, ch.key->key, ch.stored);
        }
        changed.push_back(ch.key->property);
    }
    json out = {{"changed", changed}, {"asked", json::array()}, {"messages", json::array()}};
    // With nothing changed, nothing is applied, and the answer says so with status 200.
    if (changed.empty()) {
        out["messages"].push_back("Nothing changed.");
        return c.Json(out);
    }
    // The log names only real properties; the # markers are added after it, for ApplySaved alone.
    // For example, moving SystemControlPort from 21 to 2121 logs that property and then adds
    // "#port".
    C.Log(nullptr, QLFLogAction_INFO, Who(c) + "saved settings: " + Join(changed));
    if (s.SystemControlPort() != portBefore) changed.push_back("#port");
    if (s.SystemMaxNumberOfUsers() != maxBefore) changed.push_back("#max");
    if (s.MultiIP_ListenOnlyOnSelectedIPs() != selectedBefore) changed.push_back("#selected");
    ApplySaved(changed, answers, &out);
    c.Json(out);
}

// Each step looks for its property names or markers in changed; FLife.ApplySettings and
// FNetwork.AddressCheck run on every save that changed anything.
void TQLFHostConsoleSettings::ApplySaved(const std::vector<std::string>& changed, const json& answers, json* out) {
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    json& asked = (*out)["asked"];
    json& messages = (*out)["messages"];
    // 1. There is no remote debugging to switch; 2. the storage path is a start-up choice.
    messages.push_back("Remote debugging is not offered by this program; it stays off.");
    // 3. Auto-start and the scheduler's switches take effect from their keys.
    // 4. The user limit.
    if (Has(changed, "#max")) {
        // Taken straight into the running server; a value of 0 or below is reported as no limit.
        srv.FMaxClients = s.SystemMaxNumberOfUsers();
        messages.push_back(srv.FMaxClients > 0 ? "At most " + std::to_string(srv.FMaxClients) + " users from now on."
                                               : "No limit on the number of users from now on.");
    }
    // 5. The control port: a listening server has to go off and on again, which disconnects everyone.
    if (Has(changed, "#port")) {
        const std::string port = std::to_string(s.SystemControlPort());
        // Only a listening server is asked the reload question; an offline one uses the new port
        // when it next goes online.
        if (FLife.IsActive()) {
            const bool answered = answers.contains("reloadForPort");
            // A missing answer means Cancel, which is logged and returned as preselected, so a
            // save disconnects sessions only when the page sent true.
            const bool reload = answered && answers["reloadForPort"].get<bool>();
            const std::string answer = reload ? "OK" : "Cancel";
            C.Log(nullptr, QLFLogAction_INFO_SERVER,
                  std::string("QUESTION: ") + kReloadQuestion + (answered ? " ANSWER: " : " ANSWER (preselected): ") +
                      answer);
            asked.push_back({{"question", kReloadQuestion}, {"answer", answer}, {"preselected", !answered}});
            if (reload) {
                // The server goes off and on again to rebind; the message then checks srv.FPort
                // against the new port, since SetActive may fail to listen.
                FLife.GoOffline();
                FLife.SetActive();
                messages.push_back(FLife.IsActive() && srv.FPort == port
                                       ? "The server reloaded and listens on port " + port + "."
                                       : "The server could not listen on port " + port + " (see the log).");
            } else {
                messages.push_back("The control port " + port + " is stored; the server listens on port " +
                                   srv.FPort + " until it goes online again.");
            }
        } else {
            messages.push_back("The control port " + port + " is used when the server goes online.");
        }
    }
    // 6. The passive address and data ports, the dynamic host's timer and the rest the engine keeps.
    FLife.ApplySettings();
    if (Has(changed, "PassivePortRangeStart") || Has(changed, "PassivePortRangeEnd"))
        messages.push_back("Data ports " + std::to_string(s.PassivePortRangeStart()) + " to " +
                           std::to_string(s.PassivePortRangeEnd()) + " are used from the next transfer.");
    // The log file follows its switch, and a new name or naming method opens the file again.
    const bool fileLogging = s.LogOptions_LogFile_IsLoggingOn();
    if (Has(changed, "LogOptions_LogFile_IsLoggingOn") || Has(changed, "LogOptions_PathToLogFile") ||
        Has(changed, "LogOptions_LoggingMethod")) {
        FLife.StopFileLogging();
        if (fileLogging) FLife.StartFileLogging();
        // The message follows the outcome: a file that is open, a switch that is on but a file
        // that did not open, or logging that is off.
        messages.push_back(C.Logging->IsFileOpen() ? "Logging to " + C.Logging->MainLogFileName + "."
                           : fileLogging ? "The log file " + C.Logging->MakeLogFileName() + " cannot be written (see the log)."
                                         : "File logging is off.");
        // Stopping writes the switch off; what the administrator chose stays.
        if (s.LogOptions_LogFile_IsLoggingOn() != fileLogging) s.SetLogOptions_LogFile_IsLoggingOn(fileLogging);
    }
    // 7. What a switched-off feature left behind.
    if (Has(changed, "AdvancedAntiHammerEnable") && !s.AdvancedAntiHammerEnable()) {
        // Clearing happens only when the switch was turned off in this save; turning it on leaves
        // the lists as they are.
        FSessions.ClearHammerList();
        s.BannedIPs_RemoveIPMasksAddedViaAntiHammer();
        messages.push_back("Anti-hammering is off: its watch list and its blocks are gone.");
    }
    if (Has(changed, "DirCacheEnabled") && !s.DirCacheEnabled()) {
        FListings.ClearDirCache();
        messages.push_back("Folder caching is off: the cache is empty.");
    }
    // 8. The external address looked up once more and the listeners bound where wanted now.
    if (Has(changed, "#selected")) FNetwork.bGlobal_MultiIPModeChanged = true;
    FNetwork.AddressCheck();
    // 9. Which sessions' lines the address rules of the log let through.
    const TQLFStringList& ips = s.LogOptions_IPLogging_IPList();
    const int rules = s.LogOptions_IPLogging_IPList_LogAllOnlyOrNone(), where = s.LogOptions_IPLoggingWhere();
    // Each connected session's screen and file flags are worked out again from the current IP
    // rules, so a rule change also reaches sessions already online.
    for (TQLFOnlineUser* u : C.Online.OnlineUserList) {
        u->FIsIPLoggedToScreen = CheckLogIPScreen(u->FConnectionIP, ips, rules, where);
        u->FIsIPLoggedToFile = CheckLogIPFile(u->FConnectionIP, ips, rules, where);
    }
}

// Starts from the stored mail settings and overrides only the properties the page sent.
void TQLFHostConsoleSettings::TestMail(TQLFConsoleCall& c) {
    TQLFSettings& s = C.Settings();
    TQLFMailTest t = TQLFHostEventActions::MailSettings(s);
    // The page's values, saved or not: what is tested is what the page shows.
    const json values = c.body.is_object() ? c.body.value("values", json::object()) : json::object();
    if (!values.is_object()) return c.Error(400, "values must be an object");
    std::vector<std::string> errors;
    for (const auto& [property, v] : values.items()) {
        const TQLFSettingKey* k = QLFConsoleFindSettingKey(property);
        const TQLFConsoleSettingRow* r = QLFConsoleFindSettingRow(property);
        std::string stored, why;
        // Only properties of the settings-smtp page are accepted; any other property is reported
        // as an error, not ignored.
        if (!k || !r || std::string(r->page) != "settings-smtp") {
            errors.push_back(property + ": not a setting of the SMTP page");
            continue;
        }
        if (!QLFConsoleCheckValue(*k, *r, v, &stored, &why)) {
            errors.push_back(why);
            continue;
        }
        // Each value is parsed as both int and bool up front, and the chain below picks the form
        // its property needs.
        int32_t i = 0;
        bool b = false;
        QLFIni::StrToInt(stored, &i);
        QLFIni::StrToBool(stored, &b);
        // The host is trimmed; the other texts are used as the check returned them.
        if (property == "SystemSMTPServer") t.sHost = platform::text::Trim(stored);
        else if (property == "SystemSMTPPort") t.iPort = i;
        else if (property == "SystemSMTPUseTLSSSL") t.bImplicitTls = b;
        else if (property == "SystemSMTPStartTLS") t.iStartTls = i;
        else if (property == "SystemSMTPLoginName") t.sLogin = stored;
        else if (property == "SystemSMTPLoginPass") t.sPass = stored;
        else if (property == "SystemSMTPCAFile") t.sCAFile = stored;
        else if (property == "SystemSMTPYourName") t.sYourName = stored;
        else if (property == "SystemSMTPYourEmail") t.sYourEmail = stored;
    }
    if (!errors.empty()) return c.Json({{"error", Join(errors, "; ")}, {"errors", errors}}, 400);
    // The log names the host only, not the login or the password.
    C.Log(nullptr, QLFLogAction_INFO, Who(c) + "sends a test e-mail through [" + t.sHost + "]");
    TQLFHttpReply reply = c.reply;
    // Unlike OnWorker, this task passes the cancel flag on to RunMailTest and always answers 200
    // with sent and the transcript.
    const bool queued = FWorker->Submit([t, reply](const std::atomic<bool>& cancel) -> platform::TaskWorker::Completion {
        // Each line is collected in a shared vector, which the completion sends as the transcript.
        auto transcript = std::make_shared<std::vector<std::string>>();
        const bool sent = TQLFHostEventActions::RunMailTest(
            t, [transcript](const std::string& l) { transcript->push_back(l); }, cancel);
        return [sent, transcript, reply] { Send(reply, {{"sent", sent}, {"transcript", *transcript}}); };
    });
    if (!queued) c.Error(503, "busy with earlier requests, try again");
}

void TQLFHostConsoleSettings::AddRoutes(TQLFConsole& con) {
    con.AddRoute("GET", "/api/settings", [this](TQLFConsoleCall& c) { c.Json(SettingsJson()); });
    con.AddRoute("PUT", "/api/settings", [this](TQLFConsoleCall& c) { SaveSettings(c); });
    con.AddRoute("POST", "/api/mail/test", [this](TQLFConsoleCall& c) { TestMail(c); });
    // Read on the handler itself, with no worker; listening is empty while the server is offline.
    con.AddRoute("GET", "/api/network/addresses", [this](TQLFConsoleCall& c) {
        TQLFSettings& s = C.Settings();
        c.Json({{"addresses", TQLFHostNetwork::MachineAddresses()},
                {"lastDetected", s.DynIP_LastDetectedIPList().Items},
                {"toBind", s.MultiIP_IPsToBind().Items},
                {"listening", FLife.IsActive() ? FNetwork.ListenerDescription(false) : ""},
                {"external", FNetwork.ExternalIP()},
                {"gateway", FNetwork.DefaultGateway()}});
    });
    con.AddRoute("POST", "/api/stats/top/run", [this](TQLFConsoleCall& c) {
        // A run already under way is not an error: the answer is 200 with started set to false.
        if (C.TopStatsBusy) return c.Json({{"started", false}, {"message", "A run is under way already."}});
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + "builds the top statistics now");
        C.TopStatsRun();
        c.Json({{"started", true}, {"message", "The top statistics are being built (see the log)."}});
    });
}

// --- the lists: IP deny/access, events, scheduler -------------------------------------------------

void TQLFHostConsoleSettings::SaveEvent(TQLFEventMgrEntry& e) {
    e.FPendingSave = true;
    C.Events->Save();
    e.Load(C.Settings());  // as stored, so the page sees what the events will do
}

// Every scheduler route that changes the list writes the whole list after its change.
void TQLFHostConsoleSettings::SaveSchedule() { FScheduler.Entries().SaveEntries(); }

void TQLFHostConsoleSettings::AddListRoutes(TQLFConsole& con) {
    // IP Deny/Access.
    auto ipList = [this] {
        TQLFStringList l;
        C.Settings().BannedIPs_GetAsStringList(l);
        // problems holds what TQLFCheckIPACL finds wrong in the whole list, and it is sent with
        // every IP answer.
        return json{{"entries", l.Items}, {"problems", TQLFCheckIPACL::ListErrors(l)}};
    };
    // Used by the add route. The entry must be a text; it is trimmed and then checked. On failure
    // the error has already been answered, and false tells the route to stop.
    auto entryOf = [](TQLFConsoleCall& c, std::string* entry) {
        std::string why;
        if (!c.body.is_object() || !c.body.contains("entry") || !c.body["entry"].is_string()) {
            c.Error(400, "entry is required");
            return false;
        }
        *entry = platform::text::Trim(c.body["entry"].get<std::string>());
        if (!QLFConsoleCheckIPAccessEntry(*entry, &why)) {
            c.Error(400, why);
            return false;
        }
        return true;
    };
    con.AddRoute("GET", "/api/security/ip-access", [ipList](TQLFConsoleCall& c) { c.Json(ipList()); });
    con.AddRoute("POST", "/api/security/ip-access", [this, ipList, entryOf](TQLFConsoleCall& c) {
        std::string entry;
        if (!entryOf(c, &entry)) return;
        // AddIPMask returns false for an entry that is already present, and that is answered as
        // 409.
        if (!C.Settings().BannedIPs_AddIPMask(entry)) return c.Error(409, "[" + entry + "] is in the list already");
        C.Log(nullptr, QLFLogAction_INFO_SERVER, Who(c) + "added [" + entry + "] to the IP deny/access list");
        c.Json(ipList());
    });
    con.AddRoute("DELETE", "/api/security/ip-access", [this, ipList](TQLFConsoleCall& c) {
        // Removal takes the text as sent, neither trimmed nor checked, and it must match a list
        // entry exactly; a miss is 404.
        if (!c.body.is_object() || !c.body.contains("entry") || !c.body["entry"].is_string())
            return c.Error(400, "entry is required");
        const std::string entry = c.body["entry"].get<std::string>();
        if (!C.Settings().BannedIPs_DelIPMask(entry)) return c.Error(404, "[" + entry + "] is not in the list");
        C.Log(nullptr, QLFLogAction_INFO_SERVER, Who(c) + "removed [" + entry + "] from the IP deny/access list");
        c.Json(ipList());
    });
    // Replacement is all or nothing: one bad entry refuses the list before anything is stored.
    // Duplicates are dropped, and the first one is kept.
    con.AddRoute("PUT", "/api/security/ip-access", [this, ipList](TQLFConsoleCall& c) {
        if (!c.body.is_object() || !c.body.contains("entries") || !c.body["entries"].is_array())
            return c.Error(400, "entries (a list) is required");
        TQLFStringList l;
        for (const json& e : c.body["entries"]) {
            std::string why;
            if (!e.is_string()) return c.Error(400, "entries must be texts");
            const std::string entry = platform::text::Trim(e.get<std::string>());
            if (!QLFConsoleCheckIPAccessEntry(entry, &why)) return c.Error(400, why);
            if (l.IndexOf(entry) < 0) l.Add(entry);
        }
        C.Settings().BannedIPs_SetFromStringList(l);
        C.Log(nullptr, QLFLogAction_INFO_SERVER,
              Who(c) + "replaced the IP deny/access list (" + std::to_string(l.Count()) + " entries)");
        c.Json(ipList());
    });

    // Events Manager: the 31 events are fixed; "adding" sets one up, "deleting" resets it.
    auto findEvent = [this](TQLFConsoleCall& c, const std::string& id) -> TQLFEventMgrEntry* {
        TQLFEventMgrEntry* e = nullptr;
        // An empty id, a failed lookup and a null entry all answer 404.
        if (id.empty() || !C.Events->GetEntryByEventIDStr(id, e) || !e) {
            c.Error(404, "no such event: " + id);
            return nullptr;
        }
        return e;
    };
    con.AddRoute("GET", "/api/events", [this](TQLFConsoleCall& c) {
        json list = json::array();
        for (int i = 0; i < C.Events->GetCount(); ++i) list.push_back(QLFConsoleEventJson(*C.Events->GetEntryByIdx(i)));
        c.Json({{"events", list}});
    });
    con.AddRoute("GET", "/api/events/:id", [findEvent](TQLFConsoleCall& c) {
        if (TQLFEventMgrEntry* e = findEvent(c, c.Param("id"))) c.Json(QLFConsoleEventJson(*e));
    });
    // When adding, an event already set up is refused with 409. Both paths apply the body, save,
    // log and answer: 201 for adding and 200 for a change.
    auto edit = [this, findEvent](TQLFConsoleCall& c, const std::string& id, bool adding) {
        TQLFEventMgrEntry* e = findEvent(c, id);
        if (!e) return;
        if (adding && e->FIsEventSetByCustomer)
            return c.Error(409, "the event " + e->FEventIDStr + " is set up already; change it instead");
        std::string why;
        if (!QLFConsoleApplyEventJson(c.body, *e, &why)) return c.Error(400, why);
        SaveEvent(*e);
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + (adding ? "set up" : "changed") + " the event " + e->FEventIDStr);
        c.Json(QLFConsoleEventJson(*e), adding ? 201 : 200);
    };
    con.AddRoute("POST", "/api/events", [edit](TQLFConsoleCall& c) {
        // An id that is missing or is not a text becomes empty, which findEvent answers with 404.
        const std::string id = c.body.is_object() && c.body.contains("id") && c.body["id"].is_string()
                                   ? c.body["id"].get<std::string>()
                                   : "";
        edit(c, id, true);
    });
    con.AddRoute("PUT", "/api/events/:id", [edit](TQLFConsoleCall& c) { edit(c, c.Param("id"), false); });
    con.AddRoute("DELETE", "/api/events/:id", [this, findEvent](TQLFConsoleCall& c) {
        TQLFEventMgrEntry* e = findEvent(c, c.Param("id"));
        if (!e) return;
        *e = TQLFEventMgrEntry(e->FQLFEventMgrType);
        // The entry has just been replaced by a fresh one of the same event type; saving stores
        // that reset state.
        SaveEvent(*e);
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + "reset the event " + e->FEventIDStr);
        c.Json(QLFConsoleEventJson(*e));
    });

    // Scheduler.
    auto schedule = [this] {
        // index is each entry's position, which the PUT and DELETE routes take in their paths;
        // after a deletion, every later entry moves down by one.
        TQLFSettingsSchedulerList& l = FScheduler.Entries();
        json entries = json::array();
        for (int i = 0; i < l.GetEntryCount(); ++i) {
            TQLFSettingsSchedulerEntry* e = nullptr;
            l.GetEntryByIdx(i, e);
            json j = QLFConsoleScheduleJson(*e);
            j["index"] = i;
            entries.push_back(j);
        }
        json j = QLFConsoleScheduleChoices();
        j["entries"] = entries;
        j["enabled"] = C.Settings().SchedulerEnabled();
        return j;
    };
    con.AddRoute("GET", "/api/scheduler", [schedule](TQLFConsoleCall& c) { c.Json(schedule()); });
    con.AddRoute("POST", "/api/scheduler", [this, schedule](TQLFConsoleCall& c) {
        TQLFSettingsSchedulerEntry e;
        std::string why;
        if (!QLFConsoleScheduleFromJson(c.body, &e, &why)) return c.Error(400, why);
        // The limit is checked after the body is validated, so a bad body answers 400 even when
        // the list is full.
        if (FScheduler.Entries().GetEntryCount() >= kMaxScheduleEntries)
            return c.Error(409, "the scheduler holds at most " + std::to_string(kMaxScheduleEntries) + " entries");
        FScheduler.Entries().AddEntry(std::make_unique<TQLFSettingsSchedulerEntry>(e));
        SaveSchedule();
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + "added a scheduler entry: " + e.ToText());
        c.Json(schedule(), 201);
    });
    con.AddRoute("PUT", "/api/scheduler/:index", [this, schedule](TQLFConsoleCall& c) {
        TQLFSettingsSchedulerEntry* e = nullptr;
        // Index bounds the number by the count, and GetEntryByIdx is checked as well.
        const int i = Index(c.Param("index"), FScheduler.Entries().GetEntryCount());
        if (i < 0 || !FScheduler.Entries().GetEntryByIdx(i, e)) return c.Error(404, "no such scheduler entry");
        TQLFSettingsSchedulerEntry n;
        std::string why;
        if (!QLFConsoleScheduleFromJson(c.body, &n, &why)) return c.Error(400, why);
        *e = n;
        // The old entry was replaced whole by the one parsed from the body, not merged with it;
        // the full list is then written.
        SaveSchedule();
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + "changed scheduler entry " + std::to_string(i) + ": " + n.ToText());
        c.Json(schedule());
    });
    con.AddRoute("DELETE", "/api/scheduler/:index", [this, schedule](TQLFConsoleCall& c) {
        TQLFSettingsSchedulerList& l = FScheduler.Entries();
        const int i = Index(c.Param("index"), l.GetEntryCount());
        if (i < 0) return c.Error(404, "no such scheduler entry");
        // The list has no removal of its own: it is built again without the entry.
        std::vector<TQLFSettingsSchedulerEntry> kept;
        // Copies are taken before Clear, because the pointers from GetEntryByIdx point into the
        // list, which owns its entries through unique_ptr.
        for (int k = 0; k < l.GetEntryCount(); ++k) {
            TQLFSettingsSchedulerEntry* e = nullptr;
            if (k != i && l.GetEntryByIdx(k, e)) kept.push_back(*e);
        }
        l.Clear();
        for (const TQLFSettingsSchedulerEntry& e : kept) l.AddEntry(std::make_unique<TQLFSettingsSchedulerEntry>(e));
        SaveSchedule();
        C.Log(nullptr, QLFLogAction_INFO, Who(c) + "removed scheduler entry " + std::to_string(i));
        c.Json(schedule());
    });
}

// --- the system service --------------------------------------------------------------------------

void TQLFHostConsoleSettings::AddServiceRoutes(TQLFConsole& con) {
    // Each route and each task captures a copy of the shared_ptr, so a queued task keeps the
    // helper alive on its own.
    std::shared_ptr<TQLFServiceControl> service = FService;
    con.AddRoute("GET", "/api/service/status", [this, service](TQLFConsoleCall& c) {
        OnWorker(
            c,
            [service] {
                const TQLFServiceResult installed = service->IsInstalled();
                const TQLFServiceResult running = service->IsRunning();
                // A probe that reports an error gives null instead of a guess, and its text field
                // carries the error.
                return json{{"installed", installed.error.empty() ? json(installed.ok) : json()},
                            {"installedText", installed.error.empty() ? installed.answer : installed.error},
                            {"running", running.error.empty() ? json(running.ok) : json()},
                            {"runningText", running.error.empty() ? running.answer : running.error},
                            {"autostart", TQLFServiceControl::StartAtLogin()}};
            },
            [this](json& j) {
                // What the machine says is kept, written only when it differs.
                TQLFSettings& s = C.Settings();
                // Only a definite answer is written back, and only when it differs from the stored
                // key, so a status check does not rewrite the settings each time.
                if (j["installed"].is_boolean() &&
                    s.UACAutoStartWindowsSystemServiceEnabledKey() != j["installed"].get<bool>())
                    s.SetUACAutoStartWindowsSystemServiceEnabledKey(j["installed"].get<bool>());
            });
    });
    struct Op {
        const char* name;
        std::function<TQLFServiceResult(TQLFServiceControl&, const json& body)> run;
    };
    // The table is local, so each route below copies its own name and run function, since ops is
    // gone once this method returns.
    const Op ops[] = {
        {"install",
         [](TQLFServiceControl& s, const json& b) {
             return s.Install(b.value("user", ""), b.value("password", ""), b.value("domain", ""));
         }},
        {"uninstall", [](TQLFServiceControl& s, const json&) { return s.Uninstall(); }},
        {"start", [](TQLFServiceControl& s, const json&) { return s.Start(); }},
        {"stop", [](TQLFServiceControl& s, const json&) { return s.Stop(); }},
        {"autostart", [](TQLFServiceControl& s, const json& b) { return s.SetStartAtLogin(b.value("on", false)); }},
        {"firewall",
         [](TQLFServiceControl& s, const json& b) {
             // These defaults matter only when a key is missing; the firewall route always sets
             // all four.
             return s.AddFirewallRules(b.value("program", ""), b.value("port", 21), b.value("from", 30000),
                                       b.value("to", 30100));
         }},
    };
    for (const Op& op : ops) {
        const std::string name = op.name;
        auto run = op.run;
        con.AddRoute("POST", "/api/service/" + name, [this, service, name, run](TQLFConsoleCall& c) {
            json body = c.body.is_object() ? c.body : json::object();
            // The type checks come before anything runs: a text field sent as a number, or on sent
            // as a text, is refused with 400.
            for (const char* text : {"user", "password", "domain"})
                if (body.contains(text) && !body[text].is_string()) return c.Error(400, std::string(text) + " must be a text");
            if (body.contains("on") && !body["on"].is_boolean()) return c.Error(400, "on must be true or false");
            // useStoredAccount applies only when no user was sent; the sent password and domain
            // are then replaced as well.
            if (name == "install" && body.value("user", "").empty() && body.value("useStoredAccount", false)) {
                // The account the System Service page shows (as stored: empty is root), its password.
                TQLFSettings& s = C.Settings();
                auto raw = [&s](const char* property) {
                    const TQLFSettingKey* k = QLFConsoleFindSettingKey(property);
                    std::string v;
                    if (k) s.INIFile().ReadValue(k->section, k->key, &v);
                    return v;
                };
                const std::string user = raw("UACAutoStartWindowsSystemServiceOSUser"),
                                  domain = raw("UACAutoStartWindowsSystemServiceOSDomain");
                body["user"] = user;
                // The stored password is used only with a stored user; with an empty user the
                // password is empty too.
                body["password"] = user.empty() ? "" : s.UACAutoStartWindowsSystemServiceOSPassword();
                body["domain"] = domain;
            }
            if (name == "firewall") {
                // The rules follow the settings as saved: the control port and the data-port range.
                TQLFSettings& s = C.Settings();
                // The firewall body is replaced entirely by the saved settings, so any values the
                // page sent are ignored.
                body = {{"program", platform::ExecutableDir() + "qfftpserver"},
                        {"port", s.SystemControlPort()},
                        {"from", s.PassivePortRangeStart()},
                        {"to", s.PassivePortRangeEnd()}};
            }
            C.Log(nullptr, QLFLogAction_INFO, Who(c) + "asks the service helper to " + name);
            OnWorker(
                c, [service, run, body] { return ServiceResult(run(*service, body)); },
                [this, name](json& j) {
                    // Each outcome is logged, as an error when ok is false, with the error text or
                    // else the helper's answer.
                    C.Log(nullptr, j.value("ok", false) ? QLFLogAction_INFO : QLFLogAction_ERROR,
                          "Console: service " + name + ": " +
                              (j.value("error", "").empty() ? j.value("answer", "") : j.value("error", "")));
                });
        });
    }
}
