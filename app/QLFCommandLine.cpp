/*
 * Checks the command line, picks out control, path and port switches, builds the help text, and
 * sends control switches to a running instance. QLFCommandLineError first checks the offline
 * answers through QLFControlSwitchesOf, then checks every parameter against the flag, path, value
 * and whole-parameter tables. Any parameter not in those tables is an error. QLFControlSwitchesOf
 * always lists switches in kControlSwitches order, whatever order the command line used.
 * QLFSendControlSwitches then asks the IPC client for each switch in turn and stops at the first
 * failure.
 */
#include "app/QLFCommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "platform/text.h"
#include "service/QLFIPCClient.h"

namespace text = platform::text;

namespace {

// Sending order: the switches that end the instance go last, so that the others still reach it.
const TQLFControlSwitch kControlSwitches[] = {
    {"reload", TQLFControlSwitch::Perform, QLFCServerPerformReload, "-reload",
     "read the account files (users and groups) again"},
    {"online", TQLFControlSwitch::SetStatus, QLFCServerStatusActiveOpen, "-online",
     "listen and accept new connections"},
    {"close", TQLFControlSwitch::SetStatus, QLFCServerStatusActiveClosed, "-close",
     "refuse new connections, keep the sessions (listens first when offline)"},
    {"open", TQLFControlSwitch::SetStatus, QLFCServerStatusActiveOpen, "-open",
     "accept new connections again (listens first when offline)"},
    {"startlogging", TQLFControlSwitch::Perform, QLFCServerPerformLogStart, "-startlogging",
     "start writing the log file"},
    {"stoplogging", TQLFControlSwitch::Perform, QLFCServerPerformLogStop, "-stoplogging",
     "stop writing the log file"},
    {"kickall", TQLFControlSwitch::Perform, QLFCServerPerformKickAll, "-kickall", "disconnect every session"},
    {"stat", TQLFControlSwitch::Perform, QLFCServerPerformStat, "-stat",
     "write the statistics page stat.top from stat.mdl in the storage directory"},
    {"status", TQLFControlSwitch::Info, 0, "-status",
     "print the state: online, open, listeners, sessions, uptime, bytes moved"},
    {"reload-settings", TQLFControlSwitch::Perform, QLFCServerPerformReloadSettings, "-reload-settings",
     "read qfftpserver.ini again and apply it (an edit made while the server runs)"},
    {"check-addresses", TQLFControlSwitch::Perform, QLFCServerPerformCheckAddresses, "-check-addresses",
     "check the machine's addresses now: rebind the listeners, fetch the external address"},
    {"offline", TQLFControlSwitch::SetStatus, QLFCServerStatusInactiveClosed, "-offline[:now|:wait|:idle]",
     "stop listening and end; :wait lets transfers finish, :idle waits for logouts"},
    {"exit", TQLFControlSwitch::Perform, QLFCServerPerformTerminate, "-exit", "disconnect everyone and end"},
    {"exit-for-installer", TQLFControlSwitch::Perform, QLFCServerPerformExitForInstaller, "-exit-for-installer",
     "end without handing the engine back to the service (for installers)"},
    {"restart", TQLFControlSwitch::Perform, QLFCServerPerformRestart, "-restart",
     "end and start again with the same switches"},
};

// One help row: the switch as the user writes it, and what it does.
struct TQLFSwitchHelp {
    const char* usage;
    const char* meaning;
};

// These rows only feed the help text; parsing goes through kFlags, kValueSwitches, kWholeParams
// and the "-p:" test in ParamError.
const TQLFSwitchHelp kStartSwitches[] = {
    {"-p:PORT", "listen on PORT (1-65535) and store it as the control port"},
    {"--storagepath=DIR", "keep settings, accounts and logs in DIR"},
    {"-seed-example", "on a storage directory without accounts, create an example configuration"},
    {"-service", "run as the systemd service (storage in /var/lib/qfftpserver/, messages to syslog)"},
    {"-debug", "write a debug trace, rotated into ZIP archives"},
    {"debug-log=FILE", "with -debug: write the trace to FILE"},
    {"-remotedebug", "write a debug trace as -debug does"},
    {"/justinstalled", "after this run, start the service if its auto-start is on (for installers)"},
    {"upderror=CODE", "an updater's error code; recorded only"},
    {"/import-via-gui", "accepted; left out when the program starts itself again"},
};

// Help rows only. The switches themselves are accepted through kFlags and kPathSwitches.
const TQLFSwitchHelp kInfoSwitches[] = {
    {"-test-mail", "send a test e-mail with the stored [SMTP] settings to the sender's own address, print the "
                   "exchange and exit (0 sent, 1 not)"},
    {"-backup:DIR", "write the settings, users, groups and interface files into DIR/qfftpserver-BACKUP-"
                    "<date>.zip and print its path"},
    {"-restore:FILE.zip", "check a backup archive, keep the current files in backups/, put the archive's "
                          "files in place and have a running instance reload its accounts"},
    {"-import-users:FILE.csv", "create or update user accounts from a CSV file (header: ACCOUNTNAME and "
                               "users-file keys), print the report; exit 1 when a record failed"},
    {"-summary:LIST[:ORDER]", "print the downloads or uploads summary as last saved (every 30 minutes and at "
                              "exit); ORDER: hits, hits-up, name, name-down, user, user-down, date, date-up"},
    {"-import-previous[:DIR]", "copy an earlier installation's settings, users and groups into the storage "
                               "directory (found where earlier versions kept them, or in DIR); the server stopped"},
    {"-topstats", "build the top-statistics report (qfftpserver-topstat.ini, Top-*.top from Top-*.mdl) from the "
                  "usage log now and print its path"},
    {"-set-mail-password", "read the mail server's password from standard input and store it encrypted "
                           "([SMTP] SMTPLoginPass); refused while an instance runs"},
    {"-console-password[:NAME]", "read a web console administrator's password (NAME, default admin) from "
                                 "standard input and store it hashed"},
    {"-console-token:LABEL", "make an API token for scripts (Authorization: Bearer), print it once, store its hash"},
    {"-h, --help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

// Switches of the form "-name" or "/name" that take nothing.
const char* const kFlags[] = {"service",   "debug",           "remotedebug",       "seed-example",
                              "test-mail", "import-previous", "set-mail-password", "topstats",
                              "console-password"};
// "name=value" switches, with or without leading dashes; the value must not be empty.
const char* const kValueSwitches[] = {"storagepath", "debug-log", "upderror"};
// "-name:VALUE" switches (a folder or a file); the value must not be empty.
const char* const kPathSwitches[] = {"backup",          "restore",          "import-users", "summary",
                                     "import-previous", "console-password", "console-token"};
// Whole parameters, compared without regard to case.
const char* const kWholeParams[] = {"/justinstalled", "/import-via-gui"};

// Only going offline asks what to do with the clients online.
bool TakesAnswer(const TQLFControlSwitch& s) {
    return s.kind == TQLFControlSwitch::SetStatus && s.value == QLFCServerStatusInactiveClosed;
}

// An exact, case-sensitive match, unlike SwitchNamed, so "--HELP" is not taken as help.
bool IsOneOf(const std::string& a, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (a == w) return true;
    return false;
}

// Exactly one leading '-' or '/' is dropped and the rest must equal the name in any case:
// "/SERVICE" matches "service", but "--service" does not.
bool SwitchNamed(std::string_view a, const char* name) {
    return !a.empty() && (a[0] == '-' || a[0] == '/') && text::SameText(a.substr(1), name);
}

// The name of a "name=value" parameter as the settings read it: one or two leading dashes dropped.
std::string ValueSwitchName(const std::string& a) {
    // "--storagepath=/srv" gives "storagepath". A leading '/' is not dropped, so "/storagepath=x"
    // names nothing known and is reported as unknown.
    std::string name = a.substr(0, a.find('='));
    name.erase(0, name.starts_with("--") ? 2 : name.starts_with("-") ? 1 : 0);
    return name;
}

// At most five digits, so atoi cannot overflow. Signs, spaces, "0" and "70000" are all refused.
bool IsPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const int port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

// Why one parameter cannot be taken; empty when it is fine.
std::string ParamError(const std::string& a) {
    if (IsOneOf(a, {"--help", "-h", "--version"})) return "";
    // The "-p:" prefix is matched with its case, so "-P:21" falls through and is reported as an
    // unknown switch.
    if (a.starts_with("-p:"))
        return IsPort(a.substr(3)) ? "" : "\"" + a + "\": the port must be a number from 1 to 65535";
    for (const char* w : kWholeParams)
        if (text::SameText(a, w)) return "";
    for (const char* f : kFlags)
        if (SwitchNamed(a, f)) return "";
    for (const TQLFControlSwitch& s : kControlSwitches) {
        // "-offline:wait" is accepted here whatever follows the colon; the answer word was already
        // checked by QLFControlSwitchesOf, which QLFCommandLineError runs first.
        const size_t n = strlen(s.name);
        // "-offline:ANSWER" was checked with the control switches.
        if (SwitchNamed(a, s.name) ||
            (TakesAnswer(s) && a.size() > n + 1 && SwitchNamed(a.substr(0, n + 1), s.name) && a[n + 1] == ':'))
            return "";
    }
    // A colon must follow the name directly: "-backup:" gets the needs-a-path message. A bare
    // "-backup" is unknown, while bare "-import-previous" and "-console-password" already passed
    // as flags.
    for (const char* p : kPathSwitches) {
        const size_t n = strlen(p);
        if (a.size() > n + 1 && SwitchNamed(a.substr(0, n + 1), p) && a[n + 1] == ':')
            return a.size() > n + 2 ? "" : "\"" + a + "\" needs a path after \":\"";
    }
    // Value switches may be written without any dash, as "storagepath=DIR". An "=" whose name
    // matches none of them ends up as unknown.
    if (a.find('=') != std::string::npos) {
        const std::string name = ValueSwitchName(a);
        for (const char* v : kValueSwitches)
            if (text::SameText(name, v))
                return a.substr(a.find('=') + 1).empty() ? "\"" + a + "\" needs a value after \"=\"" : "";
    }
    return "unknown switch \"" + a + "\"";
}

// Each usage is padded to 30 columns, with at least two spaces before the meaning. "  -p:PORT" (9
// characters) is padded to 30, and a 29-character usage to 31.
std::string HelpRows(const TQLFSwitchHelp* rows, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        std::string usage = std::string("  ") + rows[i].usage;
        usage.resize(std::max<size_t>(usage.size() + 2, 30), ' ');
        out += usage + rows[i].meaning + "\n";
    }
    return out;
}

}  // namespace

// Only the bare form counts, so "-offline:wait" does not make QLFHasSwitch(args, "offline") true.
bool QLFHasSwitch(const std::vector<std::string>& args, const std::string& name) {
    for (const std::string& a : args)
        if (SwitchNamed(a, name.c_str())) return true;
    return false;
}

bool QLFControlSwitchesOf(const std::vector<std::string>& args, std::vector<TQLFControlSwitch>* out,
                          std::string* error) {
    out->clear();
    // The loop runs over the table, not the arguments, so each switch is added at most once and
    // always in sending order.
    for (const TQLFControlSwitch& s : kControlSwitches) {
        const bool takesAnswer = TakesAnswer(s);
        bool found = QLFHasSwitch(args, s.name);
        TQLFControlSwitch with = s;
        // "-offline:<answer>"; with the plain form too, the answer still counts
        for (const std::string& a : args) {
            const size_t n = strlen(s.name);
            if (!takesAnswer || a.size() <= n + 1 || (a[0] != '-' && a[0] != '/') ||
                !text::StartsWithText(std::string_view(a).substr(1), s.name) || a[n + 1] != ':')
                continue;
            const std::string word = text::ToUpper(a.substr(n + 2));
            TQLFCServerStopAnswer answer;
            // Stops at the first unknown answer; switches already pushed stay in out.
            if (!QLFCServerStopAnswerFromWord(word, &answer)) {
                *error = "unknown answer in \"" + a + "\" (use now, wait or idle)";
                return false;
            }
            with.answer = answer;
            found = true;
        }
        if (found) out->push_back(with);
    }
    return true;
}

// Needs at least one character after the colon. If the switch appears more than once, the last
// value wins.
bool QLFPathSwitch(const std::vector<std::string>& args, const std::string& name, std::string* value) {
    bool found = false;
    for (const std::string& a : args)
        if (a.size() > name.size() + 2 && SwitchNamed(a.substr(0, name.size() + 1), name.c_str()) &&
            a[name.size() + 1] == ':') {
            *value = a.substr(name.size() + 2);
            found = true;
        }
    return found;
}

// The value is taken without any check; IsPort inside ParamError is what rejects a bad port. The
// last "-p:" wins.
bool QLFPortSwitch(const std::vector<std::string>& args, std::string* port) {
    bool found = false;
    for (const std::string& a : args)
        if (a.size() > 3 && a.starts_with("-p:")) {
            *port = a.substr(3);
            found = true;
        }
    return found;
}

std::string QLFCommandLineError(const std::vector<std::string>& args) {
    std::vector<TQLFControlSwitch> switches;
    std::string error;
    // Answer words are checked before the per-parameter pass, so a bad "-offline:" answer gets the
    // more specific message.
    if (!QLFControlSwitchesOf(args, &switches, &error)) return error;
    for (const std::string& a : args)
        if (error = ParamError(a); !error.empty()) return error;
    return "";
}

// Exact, case-sensitive forms only, matching the test in ParamError.
bool QLFWantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (IsOneOf(a, {"--help", "-h"})) return true;
    return false;
}

bool QLFWantsVersion(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--version") return true;
    return false;
}

std::string QLFVersionText() { return std::string("qfftpserver (Quillfort FTP Server) ") + QF_VERSION + "\n"; }

std::string QLFUsageText(const std::string& storageDir, const std::string& runtimeDir) {
    std::vector<TQLFSwitchHelp> control;
    // The control rows come from kControlSwitches, so the help lists them in the order they are
    // sent.
    for (const TQLFControlSwitch& s : kControlSwitches) control.push_back({s.usage, s.meaning});
    return "Usage: qfftpserver [SWITCH]...\n"
           "Quillfort FTP Server. Without a control switch it starts the server in the foreground;\n"
           "a control switch is sent to the running instance, whose answer is printed.\n"
           "A switch -name may also be written /name, in any case.\n\n"
           "Starting:\n" +
           HelpRows(kStartSwitches, std::size(kStartSwitches)) + "\nControlling the running instance:\n" +
           HelpRows(control.data(), control.size()) + "\nInformation:\n" +
           HelpRows(kInfoSwitches, std::size(kInfoSwitches)) +
           "\nExit status: 0 done; 1 failed (refused, could not be done, or already running);\n"
           "2 bad switch; 3 no running instance.\n\n"
           "Storage directory: " + storageDir + "\n"
           "Runtime directory: " + runtimeDir + " (instance locks, control socket QFFTPSERVER-PIPE)\n";
}

// An empty list sends nothing and returns QLFExitOK.
int QLFSendControlSwitches(const std::vector<TQLFControlSwitch>& switches, TQLFIPCClient& client, std::string* out,
                           std::string* err) {
    for (const TQLFControlSwitch& s : switches) {
        const std::string request =
            s.kind == TQLFControlSwitch::Perform     ? TQLFIPCClient::PerformRequest(TQLFCServerPerform(s.value))
            : s.kind == TQLFControlSwitch::SetStatus ? TQLFIPCClient::StatusSetRequest(TQLFCServerStatus(s.value),
                                                                                      TQLFCServerStopAnswer(s.answer))
                                                     : std::string(TQLFIPCClient::kInfoRequest);
        std::string answer;
        // A failure or a missing instance returns at once, so switches later in the list are never
        // sent.
        switch (client.Ask(request, &answer)) {
            case TQLFIPCOutcome::Done:
                if (!answer.empty()) *out += answer + "\n";
                break;
            case TQLFIPCOutcome::Failed:
                *err += std::string("qfftpserver: -") + s.name + ": " + answer + "\n";
                return QLFExitFailed;
            case TQLFIPCOutcome::NoInstance:
                *err += "qfftpserver: no running instance\n";
                return QLFExitNotRunning;
        }
    }
    return QLFExitOK;
}
