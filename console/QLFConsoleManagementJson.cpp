/*
 * Converts the Management pages' event entries, scheduler entries and IP access entries between
 * the program's types and JSON. Reading into an entry always works on a copy and writes to the
 * caller's entry only when every field has passed. Any refusal puts one message naming the section
 * and field into *why. Event sections are read by FieldReader, which stops at the first bad field.
 * Schedule entries are rebuilt whole from action, day, time and date. An IP access entry is
 * checked for its prefix and length, then by the access list's own parser.
 */
#include "console/QLFConsoleManagementJson.h"

#include <cstdio>

#include "accounts/QLFTypesCheckIPACL.h"
#include "platform/text.h"

using nlohmann::json;

namespace {

// Limit in bytes for each single text field and for each line of a list, so one value cannot grow
// the stored settings without bound.
constexpr size_t kMaxText = 8192;
constexpr size_t kMaxLines = 1000;  // of a mail body or a reply: what the stored form reads back

// Indexed by DayOfWeekDay. Its nine entries bound the days that QLFConsoleScheduleJson names and
// that QLFConsoleScheduleChoices offers.
const char* const kDayTexts[] = {"Every day", "Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday",  "Friday", "Saturday", "On a date"};

json Lines(const TQLFStringList& l) { return l.Items; }

// Refuses any control character except tab, so a value cannot split the line-based form it is
// stored in. Bytes of 0x20 and above pass.
bool OneLine(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return false;
    return true;
}

// Reads the fields of one action of a page's event into an entry, or says which is wrong.
class FieldReader {
public:
    // obj is one section of the page's body. why must outlive the reader, because Fail writes
    // through it.
    FieldReader(json obj, std::string section, std::string* why)
        : FObj(std::move(obj)), FSection(std::move(section)), FWhy(why) {}

    bool Ok() const { return FOk; }

    // Each reader returns at once when the field is absent, leaving out untouched, so a partial
    // section changes only the fields it names.
    void Bool(const char* name, bool& out) {
        if (!Has(name)) return;
        if (!FObj[name].is_boolean()) return Fail(name, "must be true or false");
        out = FObj[name].get<bool>();
    }
    void Text(const char* name, std::string& out) {
        if (!Has(name)) return;
        if (!FObj[name].is_string()) return Fail(name, "must be a text");
        const std::string s = FObj[name].get<std::string>();
        if (!OneLine(s)) return Fail(name, "must be one line");
        if (s.size() > kMaxText) return Fail(name, "is too long");
        out = s;
    }
    // Only JSON integers pass; 2.0 or "2" are refused. The value is compared as int64 before
    // narrowing, so for method (0 to 2) a 3 gives "web.method must be a whole number from 0 to 2".
    void Int(const char* name, int32_t& out, int min, int max) {
        if (!Has(name)) return;
        if (!FObj[name].is_number_integer() || FObj[name].get<int64_t>() < min || FObj[name].get<int64_t>() > max)
            return Fail(name, "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        out = int32_t(FObj[name].get<int64_t>());
    }
    // Lines collect in a local list and are assigned only at the end, so one bad line leaves out
    // exactly as it was.
    void List(const char* name, TQLFStringList& out) {
        if (!Has(name)) return;
        const json& v = FObj[name];
        if (!v.is_array() || v.size() > kMaxLines) return Fail(name, "must be a list of at most 1000 lines");
        TQLFStringList l;
        for (const json& line : v) {
            if (!line.is_string() || !OneLine(line.get<std::string>()) || line.get<std::string>().size() > kMaxText)
                return Fail(name, "must be a list of lines of text");
            l.Add(line.get<std::string>());
        }
        out = l;
    }
    // Only the first failure is recorded; later calls return at once. Section "exe" and name
    // "path" give "exe.path is needed to run a program".
    void Fail(const std::string& name, const std::string& m) {
        if (!FOk) return;
        FOk = false;
        *FWhy = FSection + "." + name + " " + m;
    }

private:
    // Turns false after any failure, which makes every later read of the same reader a no-op.
    bool Has(const char* name) const { return FOk && FObj.contains(name); }

    const json FObj;  // a copy: callers pass parts made on the spot
    std::string FSection;
    std::string* FWhy;
    bool FOk = true;
};

bool WebAddress(const std::string& s) {
    const std::string lower = platform::text::ToLower(s);
    return (lower.starts_with("http://") && s.size() > 7) || (lower.starts_with("https://") && s.size() > 8);
}

}  // namespace

// The "reply" section appears only for events that carry a reply code. The web password is never
// sent out, only whether one is stored.
json QLFConsoleEventJson(const TQLFEventMgrEntry& e) {
    const bool replyEvent = !e.FFTPReplyCode.empty();
    json j = {
        {"id", e.FEventIDStr},
        {"caption", e.FEventDescShort},
        {"description", e.FEventDescFull},
        {"configured", e.FIsEventSetByCustomer},
        {"email",
         {{"on", e.FSMTP_Toggle},
          {"to", e.FSMTP_TO},
          {"cc", e.FSMTP_CC},
          {"bcc", e.FSMTP_BCC},
          {"subject", e.FSMTP_Subject},
          {"body", Lines(e.FSMTP_Body)}}},
        {"web",
         {{"on", e.FHTTPFormPOST_Toggle},
          {"url", e.FHTTPFormPOST_URL},
          {"auth", e.FHTTPFormPOST_Auth_IsRequired},
          {"user", e.FHTTPFormPOST_Auth_UserName},
          {"password", e.FHTTPFormPOST_Auth_Password.empty() ? "not set" : "set"},
          {"method", e.FHTTPFormPOST_Auth_MethodType}}},
        {"exe",
         {{"on", e.FExecute_Toggle},
          {"path", e.FExecute_FilePath},
          {"params", e.FExecute_FileParams},
          {"mode", e.FExecute_Mode}}},
        {"sound", {{"on", e.FPlaySound_Toggle}, {"path", e.FPlaySound_FilePath}}},
    };
    if (replyEvent)
        j["reply"] = {{"on", e.FFTPReplyCustomToggle},
                      {"code", e.FFTPReplyCode},
                      {"default", e.FFTPReplyStrDefault},
                      {"lines", Lines(e.FFTPReplyCustomStringList)}};
    return j;
}

bool QLFConsoleApplyEventJson(const json& j, TQLFEventMgrEntry& e, std::string* why) {
    if (!j.is_object()) {
        *why = "the body must be an object";
        return false;
    }
    // All changes go into n. e is assigned only at the end, which keeps e unchanged on every early
    // return.
    TQLFEventMgrEntry n = e;
    // Top-level names are checked before any section is read. "id" is the only known name whose
    // value need not be an object.
    for (const auto& [name, v] : j.items()) {
        static const char* const kKnown[] = {"id", "email", "web", "exe", "sound", "reply"};
        bool known = false;
        for (const char* k : kKnown) known = known || name == k;
        if (!known) {
            *why = "unknown field " + name;
            return false;
        }
        if (name != "id" && !v.is_object()) {
            *why = name + " must be an object";
            return false;
        }
    }
    // An absent section becomes an empty object, so its reader finds no fields and changes
    // nothing.
    auto part = [&](const char* name) { return j.contains(name) ? j[name] : json::object(); };
    FieldReader mail(part("email"), "email", why);
    mail.Bool("on", n.FSMTP_Toggle);
    mail.Text("to", n.FSMTP_TO);
    mail.Text("cc", n.FSMTP_CC);
    mail.Text("bcc", n.FSMTP_BCC);
    mail.Text("subject", n.FSMTP_Subject);
    mail.List("body", n.FSMTP_Body);
    if (!mail.Ok()) return false;
    // Checked against n after reading. An "on" of true without "to" in the body still passes when
    // the stored address is not blank.
    if (n.FSMTP_Toggle && platform::text::Trim(n.FSMTP_TO).empty()) mail.Fail("to", "is needed to send mail");
    if (!mail.Ok()) return false;

    FieldReader web(part("web"), "web", why);
    web.Bool("on", n.FHTTPFormPOST_Toggle);
    web.Text("url", n.FHTTPFormPOST_URL);
    web.Bool("auth", n.FHTTPFormPOST_Auth_IsRequired);
    web.Text("user", n.FHTTPFormPOST_Auth_UserName);
    web.Text("password", n.FHTTPFormPOST_Auth_Password);
    web.Int("method", n.FHTTPFormPOST_Auth_MethodType, 0, 2);
    if (!web.Ok()) return false;
    if (n.FHTTPFormPOST_Toggle && !WebAddress(platform::text::Trim(n.FHTTPFormPOST_URL)))
        web.Fail("url", "must be an http:// or https:// address");
    if (!web.Ok()) return false;

    FieldReader exe(part("exe"), "exe", why);
    exe.Bool("on", n.FExecute_Toggle);
    exe.Text("path", n.FExecute_FilePath);
    exe.Text("params", n.FExecute_FileParams);
    exe.Int("mode", n.FExecute_Mode, -1, 3);
    if (!exe.Ok()) return false;
    if (n.FExecute_Toggle && platform::text::Trim(n.FExecute_FilePath).empty())
        exe.Fail("path", "is needed to run a program");
    if (!exe.Ok()) return false;

    FieldReader sound(part("sound"), "sound", why);
    sound.Bool("on", n.FPlaySound_Toggle);
    sound.Text("path", n.FPlaySound_FilePath);
    if (!sound.Ok()) return false;

    // For an event without a reply code, only an attempt to turn the reply on is refused. Other
    // reply fields are then not read at all.
    if (j.contains("reply")) {
        FieldReader reply(j["reply"], "reply", why);
        if (n.FFTPReplyCode.empty()) {
            if (j["reply"].value("on", false) == true) {
                reply.Fail("on", "is not possible: this event sends no reply");
                return false;
            }
        } else {
            reply.Bool("on", n.FFTPReplyCustomToggle);
            reply.List("lines", n.FFTPReplyCustomStringList);
            if (!reply.Ok()) return false;
        }
    }
    // Recomputed from the toggles after the merge, so turning every action off marks the event as
    // not configured.
    n.FIsEventSetByCustomer = n.FSMTP_Toggle || n.FHTTPFormPOST_Toggle || n.FFTPReplyCustomToggle ||
                              n.FPlaySound_Toggle || n.FExecute_Toggle;
    e = n;
    return true;
}

// "% 100" and "% 10000" bound each field's digits so the text always fits its buffer. Hour 7 and
// Minute 5 give "07:05".
json QLFConsoleScheduleJson(const TQLFSettingsSchedulerEntry& e) {
    char time[8], date[16];
    std::snprintf(time, sizeof time, "%02d:%02d", e.Hour % 100, e.Minute % 100);
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", e.FixedYear % 10000, e.FixedMonth % 100, e.FixedDay % 100);
    // A day outside the table is shown as "Unknown" rather than indexing past its end.
    const bool knownDay = e.DayOfWeekDay >= 0 && e.DayOfWeekDay < int(std::size(kDayTexts));
    return {{"action", e.CronAction},
            {"actionText", *QLFCronActionLogText(e.CronAction) ? QLFCronActionLogText(e.CronAction) : "Unknown"},
            {"day", e.DayOfWeekDay},
            {"dayText", knownDay ? kDayTexts[e.DayOfWeekDay] : "Unknown"},
            {"time", time},
            {"date", date}};
}

json QLFConsoleScheduleChoices() {
    json actions = json::array(), days = json::array();
    // Actions are taken from 0 upward until the first one whose log text is empty.
    for (int a = 0; *QLFCronActionLogText(a); ++a) actions.push_back({{"value", a}, {"text", QLFCronActionLogText(a)}});
    for (int d = 0; d < int(std::size(kDayTexts)); ++d) days.push_back({{"value", d}, {"text", kDayTexts[d]}});
    return {{"actions", actions}, {"days", days}};
}

bool QLFConsoleScheduleFromJson(const json& j, TQLFSettingsSchedulerEntry* e, std::string* why) {
    if (!j.is_object()) {
        *why = "the body must be an object";
        return false;
    }
    // Starts from a default entry, so the whole entry is replaced and any field not given keeps
    // the type's default.
    TQLFSettingsSchedulerEntry n;
    const json action = j.value("action", json()), day = j.value("day", json());
    if (!action.is_number_integer() || !*QLFCronActionLogText(int(action.get<int64_t>())) ||
        action.get<int64_t>() < 0) {
        *why = "action must be one of the scheduler's actions (0 to 9)";
        return false;
    }
    n.CronAction = int(action.get<int64_t>());
    if (!day.is_number_integer() || day.get<int64_t>() < QLFCronDay_Daily || day.get<int64_t>() > QLFCronDay_ADATE) {
        *why = "day must be from 0 (every day) to 8 (on a date)";
        return false;
    }
    n.DayOfWeekDay = int(day.get<int64_t>());
    const json time = j.value("time", json());
    if (!time.is_string() || !QLFCronParseTime(time.get<std::string>(), &n.Hour, &n.Minute)) {
        *why = "time must be a time of day such as 14:30";
        return false;
    }
    const json date = j.value("date", json());
    // The date is required for the "on a date" day. For other days it is parsed only when a
    // non-empty date text is sent, otherwise it keeps the default.
    if (n.DayOfWeekDay == QLFCronDay_ADATE || (date.is_string() && !date.get<std::string>().empty())) {
        if (!date.is_string() || !QLFCronParseDate(date.get<std::string>(), &n.FixedYear, &n.FixedMonth, &n.FixedDay)) {
            *why = "date must be a date such as 2026-12-14";
            return false;
        }
    }
    *e = n;
    return true;
}

// Only the trimmed text is checked. The message quotes the entry as it was sent.
bool QLFConsoleCheckIPAccessEntry(const std::string& entry, std::string* why) {
    const std::string t = platform::text::Trim(entry);
    if (t.size() < 2 || (t[0] != '+' && t[0] != '-' && t[0] != '!')) {
        *why = "[" + entry + "]: an entry starts with + (allow), - (deny) or ! (block) and names an address";
        return false;
    }
    if (!OneLine(t) || t.size() > 1024) {
        *why = "[" + entry + "]: must be one short line";
        return false;
    }
    TQLFStringList one;
    one.Add(t);
    // The entry is wrapped in a one-line list so the access list's own parser judges it. Only its
    // first error is reported.
    const std::vector<std::string> errors = TQLFCheckIPACL::ListErrors(one);
    if (!errors.empty()) {
        *why = errors.front();
        return false;
    }
    return true;
}
