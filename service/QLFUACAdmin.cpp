/*
 * Parses and checks the elevated helper's command line and builds the texts the helper writes:
 * service unit files, an autostart entry, firewall commands and answer lines. QLFUACAdminParse
 * runs a Parser in two steps. Split checks the output file, rejects unknown, repeated and
 * value-bearing flag options, and requires exactly one request option; Request then maps that
 * option onto a TQLFUACAdminRequest and checks that only the options belonging to it were given.
 * The first failing check ends the parse and leaves its exit code and message in the result. The
 * other functions share no state, and each returns "" or 0 when its input cannot be written as
 * asked.
 */
#include "service/QLFUACAdmin.h"

#include <map>

#include "platform/text.h"

namespace text = platform::text;

namespace {

using Verb = TQLFUACAdminVerb;

// Flag options take no "=value"; a Value option may carry one, which may still be empty.
enum class Kind { Flag, Value };
struct Option {
    const char* name;
    Kind kind;
    bool verb;  // names the request; exactly one per run
};

// Every accepted option; any other name fails the parse. "--service-pass" is absent, and Split
// rejects it with a message of its own.
const Option kOptions[] = {
    {"--service-install", Kind::Flag, true},
    {"--service-uninstall", Kind::Flag, true},
    {"--service-command", Kind::Value, true},
    {"--service-change-credentials", Kind::Flag, true},
    {"--service-can-user-logon-as-service", Kind::Flag, true},
    {"--service-toggle-user-logon-as-service", Kind::Value, true},
    {"--windows-firewall", Kind::Flag, true},
    {"--gui-start-at-login", Kind::Value, true},
    {"--gdi-new-value", Kind::Value, true},
    {"--service-logon-type", Kind::Value, false},
    {"--service-user", Kind::Value, false},
    {"--service-domain", Kind::Value, false},
    {"--input-from-output-file", Kind::Flag, false},
    {"--add-rule", Kind::Value, false},
    {"--port", Kind::Value, false},
    {"--port-start", Kind::Value, false},
    {"--port-end", Kind::Value, false},
    {"--executable-path", Kind::Value, false},
    {"--output-file", Kind::Value, false},
};

// Exact, case-sensitive match on the part of the argument before '='.
const Option* FindOption(const std::string& name) {
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Flags bytes below 0x20 and DEL; the unsigned cast keeps bytes of 0x80 and above, as in UTF-8
// letters, from counting as control characters.
bool HasControl(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Only a leading '/' counts, so "./x" and "~/x" are relative.
bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The arguments by name, each once; the parse fills the request from them.
class Parser {
public:
    TQLFUACAdminParsed out;

    // Always returns false so a check can end with return Fail(...); each caller returns at once,
    // so the first failure is the one reported.
    bool Fail(int code, const std::string& error) {
        out.code = code;
        out.error = error;
        return false;
    }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // Gives a shared empty string for an absent option, so an absent and an empty value look the
    // same to the checks below; Has tells them apart.
    const std::string& Value(const std::string& name) const {
        static const std::string none;
        auto it = values_.find(name);
        return it == values_.end() ? none : it->second;
    }

    bool Split(const std::vector<std::string>& args) {
        // The output file first: without a sound one nothing can be answered.
        std::vector<std::string> outputs;
        for (const std::string& a : args)
            if (a == "--output-file" || a.starts_with("--output-file=")) outputs.push_back(a);
        if (outputs.empty()) return Fail(qlfuacExitParamMissing, "--output-file is missing");
        if (outputs.size() > 1) return Fail(qlfuacExitParamIncorrect, "--output-file is given more than once");
        // A bare "--output-file" has no '=' and so an empty path, reported as missing; a path
        // ending in '/' or a relative path is reported as incorrect.
        const size_t eq = outputs[0].find('=');
        const std::string path = eq == std::string::npos ? "" : outputs[0].substr(eq + 1);
        if (path.empty()) return Fail(qlfuacExitParamMissing, "--output-file has no path");
        if (!IsAbsolute(path) || path.back() == '/' || HasControl(path))
            return Fail(qlfuacExitParamIncorrect, "--output-file must be an absolute file path");
        out.request.outputFile = path;

        // The second pass meets the output file again; it goes into values_ like any Value option,
        // and OnlyThese skips it later.
        for (const std::string& a : args) {
            const size_t eq = a.find('=');
            // Without '=', substr(0, npos) keeps the whole argument as the name.
            const std::string name = a.substr(0, eq);
            if (name == "--service-pass")
                return Fail(qlfuacExitParamIncorrect,
                            "--service-pass is never taken on the command line (use --input-from-output-file)");
            const Option* o = FindOption(name);
            // Only the first 64 characters of an unknown name go into the message.
            if (!o) return Fail(qlfuacExitParamIncorrect, "unknown option " + text::OneLine(name.substr(0, 64)));
            if (o->kind == Kind::Flag && eq != std::string::npos)
                return Fail(qlfuacExitParamIncorrect, name + " takes no value");
            // The map refuses a second entry even when the value is the same, so "--port=21
            // --port=21" fails here.
            if (!values_.emplace(name, eq == std::string::npos ? "" : a.substr(eq + 1)).second)
                return Fail(qlfuacExitParamIncorrect, name + " is given more than once");
            if (o->verb) verbs_.push_back(name);
        }
        // Each request option is also a key in values_, so once this returns true verbs_[0] exists
        // for OnlyThese and Request.
        if (verbs_.empty()) return Fail(qlfuacExitParamMissing, "no request given");
        if (verbs_.size() > 1)
            return Fail(qlfuacExitParamIncorrect, verbs_[0] + " and " + verbs_[1] + " exclude each other");
        return true;
    }

    // Every option given besides the request's own and the output file must be in allowed.
    bool OnlyThese(const std::vector<const char*>& allowed) {
        for (const auto& [name, value] : values_) {
            // The map is sorted by name, so when several options are out of place the
            // alphabetically first one is reported; "--service-uninstall --port=21" fails because
            // uninstall allows nothing.
            if (name == "--output-file" || name == verbs_[0]) continue;
            bool ok = false;
            for (const char* a : allowed) ok = ok || name == a;
            if (!ok) return Fail(qlfuacExitParamIncorrect, name + " does not go with " + verbs_[0]);
        }
        return true;
    }

    // Compares ignoring case, so "on" and "Off" pass; an empty value fails.
    bool OnOff(const std::string& name, bool* on) {
        const std::string& v = Value(name);
        if (text::SameText(v, "ON")) *on = true;
        else if (text::SameText(v, "OFF")) *on = false;
        else return Fail(qlfuacExitParamIncorrect, name + " must be ON or OFF");
        return true;
    }

    // Only the user is required; the domain is copied even when empty.
    bool User() {
        const std::string& user = Value("--service-user");
        if (user.empty()) return Fail(qlfuacExitParamMissing, "--service-user is missing");
        if (HasControl(user) || HasControl(Value("--service-domain")))
            return Fail(qlfuacExitParamIncorrect, "--service-user or --service-domain holds a control character");
        out.request.user = user;
        out.request.domain = Value("--service-domain");
        return true;
    }

    // osuser accepts a user, a domain and the input-from-file flag; localsystemaccount accepts
    // nothing but the logon type, so a stray "--service-user" fails there.
    bool Logon() {
        TQLFUACAdminRequest& r = out.request;
        const std::string& type = Value("--service-logon-type");
        if (type.empty()) return Fail(qlfuacExitParamMissing, "--service-logon-type is missing");
        if (type == "osuser") {
            r.logon = TQLFUACAdminLogon::OSUser;
            if (!OnlyThese({"--service-logon-type", "--service-user", "--service-domain", "--input-from-output-file"}))
                return false;
            // Only recorded here; no password is ever taken from the arguments.
            r.inputFromOutputFile = Has("--input-from-output-file");
            return User();
        }
        if (type == "localsystemaccount") {
            r.logon = TQLFUACAdminLogon::LocalSystem;
            return OnlyThese({"--service-logon-type"});
        }
        return Fail(qlfuacExitParamIncorrect, "--service-logon-type must be osuser or localsystemaccount");
    }

    // A missing value fails with the ports-missing code and a present but bad one with the
    // invalid-ports code: "0", "65536" and "80a" all give 0 from QLFUACAdminPort.
    bool Ports(const char* name, int* port) {
        const std::string& v = Value(name);
        if (v.empty()) return Fail(qlfuacExitPortsMissing, std::string(name) + " is missing");
        *port = QLFUACAdminPort(v);
        if (*port == 0) return Fail(qlfuacExitInvalidPorts, std::string(name) + " must be a port from 1 to 65535");
        return true;
    }

    bool Firewall() {
        TQLFUACAdminRequest& r = out.request;
        const std::string& rule = Value("--add-rule");
        if (rule.empty()) return Fail(qlfuacExitParamMissing, "--add-rule is missing");
        if (rule == "program") {
            r.rule = TQLFUACAdminRule::Program;
            // Each rule type checks the allowed options before its own values, so an extra option
            // is reported ahead of a bad path or port.
            if (!OnlyThese({"--add-rule", "--executable-path"})) return false;
            r.executablePath = Value("--executable-path");
            if (r.executablePath.empty()) return Fail(qlfuacExitParamMissing, "--executable-path is missing");
            // A relative path fails with the no-executable code rather than the
            // incorrect-parameter one; whether the file exists is not checked here.
            if (!IsAbsolute(r.executablePath) || HasControl(r.executablePath))
                return Fail(qlfuacExitNoExecutable, "--executable-path must be an absolute path");
            return true;
        }
        if (rule == "control-port") {
            r.rule = TQLFUACAdminRule::ControlPort;
            return OnlyThese({"--add-rule", "--port"}) && Ports("--port", &r.port);
        }
        if (rule == "data-ports") {
            r.rule = TQLFUACAdminRule::DataPorts;
            if (!OnlyThese({"--add-rule", "--port-start", "--port-end"}) || !Ports("--port-start", &r.portStart) ||
                !Ports("--port-end", &r.portEnd))
                return false;
            // Equal start and end pass and mean a single port; "--port-start=50100
            // --port-end=50000" fails.
            if (r.portStart > r.portEnd)
                return Fail(qlfuacExitInvalidPorts, "--port-start is above --port-end");
            return true;
        }
        if (rule == "service") r.rule = TQLFUACAdminRule::Service;
        else if (rule == "remote-debug") r.rule = TQLFUACAdminRule::RemoteDebug;
        else
            return Fail(qlfuacExitParamIncorrect,
                        "--add-rule must be program, service, control-port, data-ports or remote-debug");
        return OnlyThese({"--add-rule"});
    }

    // Dispatches on the single request option; the last case needs no test, because after Split
    // the only request option not matched above is "--gdi-new-value".
    bool Request() {
        TQLFUACAdminRequest& r = out.request;
        const std::string& verb = verbs_[0];
        if (verb == "--service-install" || verb == "--service-change-credentials") {
            r.verb = verb == "--service-install" ? Verb::ServiceInstall : Verb::ServiceChangeCredentials;
            return Logon();
        }
        if (verb == "--service-uninstall") {
            r.verb = Verb::ServiceUninstall;
            return OnlyThese({});
        }
        if (verb == "--service-command") {
            r.verb = Verb::ServiceCommand;
            static const std::pair<const char*, TQLFUACAdminCommand> kCommands[] = {
                {"is-installed", TQLFUACAdminCommand::IsInstalled}, {"is-running", TQLFUACAdminCommand::IsRunning},
                {"is-stopped", TQLFUACAdminCommand::IsStopped},     {"start", TQLFUACAdminCommand::Start},
                {"stop", TQLFUACAdminCommand::Stop},
            };
            // Exact, case-sensitive match on the value of "--service-command" itself.
            for (const auto& [name, command] : kCommands)
                if (Value(verb) == name) {
                    r.command = command;
                    return OnlyThese({});
                }
            return Fail(qlfuacExitParamIncorrect,
                        "--service-command must be is-installed, is-running, is-stopped, start or stop");
        }
        if (verb == "--service-can-user-logon-as-service" || verb == "--service-toggle-user-logon-as-service") {
            r.verb = verb == "--service-can-user-logon-as-service" ? Verb::CanUserLogonAsService
                                                                   : Verb::ToggleUserLogonAsService;
            // ON or OFF is the value of the request option itself, as in
            // "--service-toggle-user-logon-as-service=ON"; the check variant is a flag and carries
            // none.
            if (r.verb == Verb::ToggleUserLogonAsService && !OnOff(verb, &r.on)) return false;
            return OnlyThese({"--service-user", "--service-domain"}) && User();
        }
        if (verb == "--windows-firewall") {
            r.verb = Verb::FirewallAddRule;
            return Firewall();
        }
        if (verb == "--gui-start-at-login") {
            r.verb = Verb::GuiStartAtLogin;
            return OnOff(verb, &r.on) && OnlyThese({});
        }
        r.verb = Verb::GDINewValue;
        const std::string& v = Value(verb);
        // At most nine digits keeps std::stol in range on any platform; signs, blanks and empty
        // values fail, and "0" or "000" parse but then fail as too small.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return Fail(qlfuacExitParamIncorrect, "--gdi-new-value must be a number");
        r.gdiValue = std::stol(v);
        if (r.gdiValue == 0) return Fail(qlfuacExitGDITooSmall, "--gdi-new-value must be above 0");
        return OnlyThese({});
    }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> verbs_;
};

// A unit line's key ("User" of "User=bob"), for lines in the section named.
std::string KeyOf(const std::string& line) {
    // Comment lines starting with '#' or ';', section headers and lines without '=' give an empty
    // key; "  User = bob" gives "User".
    const std::string t = text::Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return "";
    const size_t eq = t.find('=');
    return eq == std::string::npos ? "" : text::Trim(t.substr(0, eq));
}

// The header must match exactly after trimming, so "[service]" is not "[Service]".
bool IsSection(const std::string& line, const char* name) { return text::Trim(line) == name; }

// Lines this helper writes itself, dropped when it rewrites its own unit.
constexpr const char* kWrittenBy =
    "# Written by qfftpserver-uacadmin; --service-change-credentials rewrites User= and Group=.";
// Written just above the AmbientCapabilities line; like kWrittenBy, it is dropped when the unit is
// rewritten, so notes do not pile up.
constexpr const char* kCapsNote = "# Not root from the start: binding a port below 1024 is the one right it keeps.";

}  // namespace

// Request runs only after a successful Split; after a failed Request the partly filled request is
// returned too, so out.code and out.error are what mark the failure.
TQLFUACAdminParsed QLFUACAdminParse(const std::vector<std::string>& args) {
    Parser p;
    if (p.Split(args)) p.Request();
    return p.out;
}

// start and stop need root, the status queries do not; the final return makes any verb outside the
// switch need root.
bool QLFUACAdminNeedsRoot(const TQLFUACAdminRequest& r) {
    switch (r.verb) {
        case Verb::ServiceInstall:
        case Verb::ServiceUninstall:
        case Verb::ServiceChangeCredentials:
        case Verb::FirewallAddRule: return true;
        case Verb::ServiceCommand:
            return r.command == TQLFUACAdminCommand::Start || r.command == TQLFUACAdminCommand::Stop;
        case Verb::CanUserLogonAsService:
        case Verb::ToggleUserLogonAsService:
        case Verb::GuiStartAtLogin:
        case Verb::GDINewValue: return false;
    }
    return true;
}

// "bob" with domain "CORP" on host "srv" gives "bob@CORP"; an empty domain, "." or the host's own
// name (compared ignoring case) gives "bob".
std::string QLFUACAdminAccountName(const std::string& user, const std::string& domain, const std::string& hostName) {
    if (domain.empty() || domain == "." || text::SameText(domain, hostName)) return user;
    return user + "@" + domain;
}

// Only one to five ASCII digits are read, so std::stoi cannot overflow; "00021" gives 21, while
// "70000" and "0" give 0, the value callers treat as invalid.
int QLFUACAdminPort(const std::string& t) {
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int port = std::stoi(t);
    return port <= 65535 ? port : 0;
}

// Writes the "[code]text" line that TQLFUACRequestAction reads, where "[0]" means YES and "[1]"
// NO; the text passes through text::OneLine before the line break is added.
std::string QLFUACAdminAnswerLine(bool yes, const std::string& t) {
    return std::string(yes ? "[0]" : "[1]") + text::OneLine(t) + "\n";
}

// Turns a path into one word of an ExecStart line: '%' and '$' are doubled, a backslash and both
// quote marks get a backslash, and a path holding a blank is wrapped in double quotes, so /opt/my
// app/srv becomes "/opt/my app/srv". Empty paths and paths with control characters give "", which
// QLFUACAdminUnitText treats as a refusal.
std::string QLFUACAdminUnitWord(const std::string& path) {
    if (path.empty() || HasControl(path)) return "";
    std::string out;
    bool quote = false;
    for (char c : path) {
        switch (c) {
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case ' ': quote = true; out += c; break;
            default: out += c;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

// Accepts 1 to 256 characters of letters, digits, '_', '-', '.' and '@', not starting with '-' or
// '.', with '$' allowed only as the last character; "svc$" passes, while "-x", "a b" and "1000"
// fail.
bool QLFUACAdminUnitNameOK(const std::string& name) {
    if (name.empty() || name.size() > 256 || name[0] == '-' || name[0] == '.') return false;
    if (name.find_first_not_of("0123456789") == std::string::npos) return false;  // it would read as a uid
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.' || c == '@';
        if (!plain && !(c == '$' && i + 1 == name.size())) return false;
    }
    return true;
}

// Copies the template line by line and changes only its [Service] section: User, Group and
// AmbientCapabilities lines are dropped, and the first ExecStart gets the new server path while
// keeping its arguments. When a user is given, User, Group, the note and
// AmbientCapabilities=CAP_NET_BIND_SERVICE follow right after that ExecStart.
std::string QLFUACAdminUnitText(const std::string& tmpl, const std::string& serverPath, const std::string& user,
                                const std::string& group) {
    std::string exec;
    if (!serverPath.empty()) {
        exec = QLFUACAdminUnitWord(serverPath);
        if (exec.empty() || serverPath[0] != '/') return "";
    }
    // The group is checked only together with a user, and an empty group fails then; without a
    // user the group is ignored.
    if (!user.empty() && (!QLFUACAdminUnitNameOK(user) || !QLFUACAdminUnitNameOK(group))) return "";
    std::string out = std::string(kWrittenBy) + "\n";
    bool inService = false, execSeen = false;
    for (const std::string& line : text::Lines(tmpl)) {
        // Dropping the helper's own note lines means rewriting a unit it already wrote yields each
        // note once, not twice.
        if (line == kWrittenBy || line == kCapsNote) continue;
        // Any line starting with '[' after trimming ends the current section; only an exact
        // "[Service]" starts the one that is rewritten.
        if (text::Trim(line).starts_with("[")) inService = IsSection(line, "[Service]");
        const std::string key = inService ? KeyOf(line) : "";
        if (key == "User" || key == "Group" || key == "AmbientCapabilities") continue;
        // ExecStart lines after the first are copied unchanged, and so is the first when no server
        // path was given.
        if (key != "ExecStart" || execSeen) {
            out += line + "\n";
            continue;
        }
        execSeen = true;
        if (exec.empty()) {
            out += line + "\n";
        } else {
            // The template's own path is one plain word; its arguments stay.
            const std::string value = text::Trim(line.substr(line.find('=') + 1));
            // Example: "ExecStart=/usr/bin/srv --config x" with server path /opt/q/srv becomes
            // "ExecStart=/opt/q/srv --config x"; the arguments keep their leading blank.
            const size_t end = value.find_first_of(" \t");
            out += "ExecStart=" + exec + (end == std::string::npos ? "" : value.substr(end)) + "\n";
        }
        if (!user.empty())
            out += "User=" + user + "\nGroup=" + group + "\n" + kCapsNote +
                   "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    }
    // A template with no ExecStart inside [Service] gives "", the same value as a refused path or
    // name.
    return execSeen ? out : "";
}

// Returns the trimmed value of the first User= line in [Service], or "" when there is none, as in
// a unit written without a user.
std::string QLFUACAdminUnitUser(const std::string& unitText) {
    bool inService = false;
    for (const std::string& line : text::Lines(unitText)) {
        if (text::Trim(line).starts_with("[")) inService = IsSection(line, "[Service]");
        if (inService && KeyOf(line) == "User") return text::Trim(line.substr(line.find('=') + 1));
    }
    return "";
}

// Builds the autostart desktop entry for programPath, or "" for an empty path or one holding
// control characters.
std::string QLFUACAdminDesktopEntry(const std::string& programPath) {
    if (programPath.empty() || HasControl(programPath)) return "";
    // The Exec key's own quoting first, then the string escape of the file's values.
    std::string quoted;
    bool quote = false;
    for (char c : programPath) {
        // A blank or any reserved character makes the whole path quoted; inside it '"', '`', '$'
        // and backslash get a backslash and '%' is doubled. Example: /opt/x$y becomes "/opt/x\$y",
        // and after the step below the file holds Exec="/opt/x\\$y".
        if (std::string(" \t\"'\\><~|&;$*?#()`").find(c) != std::string::npos) quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    if (quote) quoted = "\"" + quoted + "\"";
    const std::string exec = text::ReplaceText(quoted, "\\", "\\\\");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillfort FTP Server\n"
           "Comment=Starts the FTP server at login\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string QLFUACAdminAutostartFile(const std::string& xdgConfigHome, const std::string& home) {
    // A relative or empty XDG config home falls back to home + "/.config"; trailing slashes are
    // stripped but "/" itself is kept, so "/home/bob/.config/" gives
    // "/home/bob/.config/autostart/" followed by the file name.
    std::string dir = IsAbsolute(xdgConfigHome) ? xdgConfigHome : home + "/.config";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/autostart/" + kQLFUACAutostartFileName;
}

// Returns argument vectors, each starting with the tool, that add one TCP allow rule. A tool path
// ending in "/nft" gets three commands: the table, an input chain whose policy accepts, and the
// rule with the label in quotes. Any other tool gets a single "allow <ports>/tcp comment <label>"
// command.
std::vector<std::vector<std::string>> QLFUACAdminFirewallCommands(const std::string& tool, int first, int last,
                                                                  const std::string& label) {
    // A range is written only when first < last: 50000 and 50100 give "50000-50100" for nft and
    // "50000:50100/tcp" otherwise, and equal values give a single port.
    const bool range = first < last;
    if (platform::text::EndsWithText(tool, "/nft")) {
        const std::string ports = std::to_string(first) + (range ? "-" + std::to_string(last) : "");
        return {
            {tool, "add", "table", "inet", "qfftpserver"},
            {tool, "add", "chain", "inet", "qfftpserver", "input", "{", "type", "filter", "hook", "input", "priority",
             "0", ";", "policy", "accept", ";", "}"},
            {tool, "add", "rule", "inet", "qfftpserver", "input", "tcp", "dport", ports, "accept", "comment",
             "\"" + label + "\""},
        };
    }
    const std::string ports = std::to_string(first) + (range ? ":" + std::to_string(last) : "") + "/tcp";
    return {{tool, "allow", ports, "comment", label}};
}

// Looks in a rule listing for a line whose first tokens are "tcp dport <ports> accept", with ports
// in the form QLFUACAdminFirewallCommands writes, so port 21 alone matches "tcp dport 21 accept
// comment ..." but a range starting at 21 does not.
bool QLFUACAdminNftHasRule(const std::string& listing, int first, int last) {
    const std::string ports = std::to_string(first) + (first < last ? "-" + std::to_string(last) : "");
    for (const std::string& line : text::Lines(listing)) {
        const std::vector<std::string> t = text::Tokens(text::Trim(line));
        if (t.size() >= 4 && t[0] == "tcp" && t[1] == "dport" && t[2] == ports && t[3] == "accept") return true;
    }
    return false;
}
