/*
 * Runs one administrative request through the elevated helper program and turns the helper's
 * answer into a result code. A table of rows, indexed by the request enum, says for each request
 * which options to pass, which Params values must be present and whether a domain may follow.
 * PerformRequestedAction resets the results and calls BuildArguments, which turns the row and
 * Params into an argument vector and a display text. RunHelper then puts any password into a
 * temporary communication file, starts the helper through TQLFLauncher with "RunAs" and waits for
 * it, and ReadAnswer parses what the helper left in that file.
 */
#include "service/QLFTypesUAC.h"

#include <algorithm>
#include <cstring>

#include "monitor/QLFLoggingDebug.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/QLFTypesLauncher.h"

namespace text = platform::text;

namespace {

// Option names shared with the helper's parser; kPassOption never goes into the argument vector,
// only into the communication file.
constexpr const char* kPassOption = "--service-pass";
constexpr const char* kDomainOption = "--service-domain";
constexpr const char* kInputFromFile = "--input-from-output-file";
constexpr const char* kOutputFile = "--output-file";
// The helper exit code whose ExitCodeText entry is used when a password cannot be stored as a
// single line.
constexpr int kExitParamsIncorrect = 13;

// How BuildArguments renders an option: Flag as the bare name, Literal as name=literal, Value as
// name=value taken from Params, and QuotedValue the same, but with the value in double quotes in
// the display text only.
enum OptKind { Flag, Literal, Value, QuotedValue };
struct Opt {
    OptKind kind;
    const char* name;
    const char* literal = nullptr;
};
// One request's recipe; required lists the Params names that must hold a non-empty value before
// anything is run.
struct Row {
    const char* caption;
    bool mainOption;  // the first option stands apart from the rest
    std::vector<Opt> options;
    bool domain;      // "--service-domain" (quoted) when Params hold one
    std::vector<const char*> required;
};

// Indexed by TQLFUACRequestedActions, so the rows must stay in the enum's order with one row per
// value (21 and 21); a row inserted elsewhere shifts every later Caption and argument set. Pairs
// such as the two "Check Status" rows share a caption and differ only in their literal.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"SERVICE: Install as OS-USER", true,
         {{Flag, "--service-install"}, {Literal, "--service-logon-type", "osuser"}, {QuotedValue, "--service-user"},
          {QuotedValue, kPassOption}},
         true, {"--service-user", kPassOption}},
        {"SERVICE: Install as SYSTEM", true,
         {{Flag, "--service-install"}, {Literal, "--service-logon-type", "localsystemaccount"}}, false, {}},
        {"SERVICE: Uninstall", true, {{Flag, "--service-uninstall"}}, false, {}},
        {"SERVICE: Check Install", false, {{Literal, "--service-command", "is-installed"}}, false, {}},
        {"SERVICE: Check Status", false, {{Literal, "--service-command", "is-running"}}, false, {}},
        {"SERVICE: Check Status", false, {{Literal, "--service-command", "is-stopped"}}, false, {}},
        {"SERVICE: Logon as OS-USER", true,
         {{Flag, "--service-change-credentials"}, {Literal, "--service-logon-type", "osuser"},
          {QuotedValue, "--service-user"}, {QuotedValue, kPassOption}},
         true, {"--service-user", kPassOption}},
        {"SERVICE: Logon as SYSTEM", true,
         {{Flag, "--service-change-credentials"}, {Literal, "--service-logon-type", "localsystemaccount"}}, false, {}},
        {"SERVICE: Start", false, {{Literal, "--service-command", "start"}}, false, {}},
        {"SERVICE: Stop", false, {{Literal, "--service-command", "stop"}}, false, {}},
        {"SERVICE: Check LogonAsService", true,
         {{Flag, "--service-can-user-logon-as-service"}, {QuotedValue, "--service-user"}}, true, {"--service-user"}},
        {"SERVICE: Toggle LogonAsService", false,
         {{QuotedValue, "--service-user"}, {Literal, "--service-toggle-user-logon-as-service", "ON"}}, true,
         {"--service-user"}},
        {"SERVICE: Toggle LogonAsService", false,
         {{QuotedValue, "--service-user"}, {Literal, "--service-toggle-user-logon-as-service", "OFF"}}, true,
         {"--service-user"}},
        {"FIREWALL: Add Rule for Program", true,
         {{Flag, "--windows-firewall"}, {Literal, "--add-rule", "program"}, {QuotedValue, "--executable-path"}}, false,
         {"--executable-path"}},
        {"FIREWALL: Add Rule for Service", true, {{Flag, "--windows-firewall"}, {Literal, "--add-rule", "service"}},
         false, {}},
        {"FIREWALL: Add Rule for Control-Port", true,
         {{Flag, "--windows-firewall"}, {Literal, "--add-rule", "control-port"}, {QuotedValue, "--port"}}, false,
         {"--port"}},
        {"FIREWALL: Add Rule for Data-Ports", true,
         {{Flag, "--windows-firewall"}, {Literal, "--add-rule", "data-ports"}, {QuotedValue, "--port-start"},
          {QuotedValue, "--port-end"}},
         false, {"--port-start", "--port-end"}},
        {"FIREWALL: Add Rule for Remote-Debug", true,
         {{Flag, "--windows-firewall"}, {Literal, "--add-rule", "remote-debug"}}, false, {}},
        {"REGISTRY: AutoStart with Windows", false, {{Literal, "--gui-start-at-login", "ON"}}, false, {}},
        {"REGISTRY: AutoStart with Windows", false, {{Literal, "--gui-start-at-login", "OFF"}}, false, {}},
        {"REGISTRY: Tweak GDI Heapsize", false, {{Value, "--gdi-new-value"}}, false, {"--gdi-new-value"}},
    };
    return rows;
}

// The communication file goes away after the run, whatever happened.
struct RemoveOnExit {
    std::string path;
    // Runs on every way out of RunHelper, throws included, so the file is gone after the answer
    // was read or after a failure.
    ~RemoveOnExit() {
        if (!path.empty()) platform::DeleteFileAt(path);
    }
};

}  // namespace

// The helper is looked for next to the running executable unless SetHelperDir changes it.
TQLFUACRequestAction::TQLFUACRequestAction(void* AOwner) : FOwner(AOwner), FHelperDir(platform::ExecutableDir()) {}

const char* TQLFUACRequestAction::Caption(TQLFUACRequestedActions action) { return Rows()[size_t(action)].caption; }

// Helper exit codes 10 to 21 map in order onto this table, so 10 gives "GENERAL EXCEPTION." and 13
// gives "Required Parameter(s) Incorrect."; any other code gets a generic text with the platform's
// signal text and the number.
std::string TQLFUACRequestAction::ExitCodeText(int code) {
    static const char* const kTexts[] = {
        "GENERAL EXCEPTION.",
        "Admin Rights are REQUIRED!",
        "Required Parameter(s) Missing.",
        "Required Parameter(s) Incorrect.",
        "Internal Action Failed.",
        "Invalid Port(s) specified.",
        "Required Port(s) Missing.",
        "Path to Executable does not exist.",
        "New Value for GDI is too small.",
        "No rights to access the Registry.",
        "Invalid data found in registry value.",
        "General Error.",
    };
    if (code >= 10 && code <= 21) return kTexts[code - 10];
    return "Unknown Error:[" + platform::ExitSignalText(code) + "] [" + std::to_string(code) + "]";
}

// Returns the value of the first Params line whose part before '=' matches name ignoring case, so
// "--service-user=bob" gives "bob". A missing name or a line without '=' yields "", which the
// callers treat as absent.
std::string TQLFUACRequestAction::ParamValue(const std::string& name) const {
    for (const std::string& line : FParams.Items) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && text::SameText(line.substr(0, eq), name)) return line.substr(eq + 1);
    }
    return "";
}

// Builds two parallel lists: argv, handed to the launcher with no shell in between, carries the
// raw values, while texts carries the same options with QuotedValue values escaped and quoted, for
// ArgumentText and tracing only.
bool TQLFUACRequestAction::BuildArguments(std::vector<std::string>* argv, std::string* secret) {
    const Row& row = Rows()[size_t(FRequestedAction)];
    // Checked before anything is appended, so a false return leaves argv and secret untouched.
    for (const char* name : row.required)
        if (ParamValue(name).empty()) return false;

    std::vector<std::string> texts;  // as the text shows them: quoted and escaped
    auto add = [&](const std::string& text, const std::string& arg) {
        texts.push_back(text);
        argv->push_back(arg);
    };
    for (const Opt& o : row.options) {
        const std::string name = o.name;
        if (o.kind == Flag) {
            add(name, name);
        } else if (o.kind == Literal) {
            add(name + "=" + o.literal, name + "=" + o.literal);
        } else if (name == kPassOption) {
            *secret = ParamValue(name);
            add(kInputFromFile, kInputFromFile);
        } else {
            std::string v = ParamValue(name), shown = text::EscapeQuotes(v);
            add(name + "=" + (o.kind == QuotedValue ? "\"" + shown + "\"" : shown), name + "=" + v);
        }
    }
    // Added only for rows that allow a domain and only when Params hold a non-empty one; it always
    // comes after the row's own options.
    std::string domain = ParamValue(kDomainOption);
    if (row.domain && !domain.empty())
        add(std::string(kDomainOption) + "=\"" + text::EscapeQuotes(domain) + "\"",
            std::string(kDomainOption) + "=" + domain);

    // Example for the OS-USER install with user bob: texts are --service-install,
    // --service-logon-type=osuser, --service-user="bob" and --input-from-output-file, and
    // ArgumentText is the first of them, a blank, then the rest joined by blanks. Rows without a
    // main option start with a lone blank.
    size_t first = row.mainOption ? 1 : 0;
    FArgumentText = row.mainOption ? texts[0] : "";
    FArgumentText += " ";
    for (size_t i = first; i < texts.size(); ++i) FArgumentText += (i > first ? " " : "") + texts[i];
    return true;
}

// Every result field is cleared first, so neither an early return nor an exception leaves the
// previous request's values behind.
TQLFUACRequestResults TQLFUACRequestAction::PerformRequestedAction() {
    FResultAsStr.clear();
    FErrorMsg.clear();
    FArgumentText.clear();
    FLauncherErrorFound = false;
    FLauncherErrorCode = 0;

    std::vector<std::string> argv;
    std::string secret;
    if (!BuildArguments(&argv, &secret)) {
        QLFTrace("TQLFUACRequestAction.PerformRequestedAction()::required value missing, nothing run");
        FResultAsCode = qlfuacResultYES;
        return FResultAsCode;
    }
    try {
        // The secret is one line of the file; a line break would cut it.
        if (secret.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            // Set here and then replaced in the catch below by the full exception text, which
            // carries the "UAC: " prefix and the code.
            FErrorMsg = ExitCodeText(kExitParamsIncorrect);
            throw EQLFUACError("UAC: " + FErrorMsg + " [" + std::to_string(kExitParamsIncorrect) + "]");
        }
        return RunHelper(argv, secret);
    } catch (const EQLFUACError& e) {
        FResultAsCode = qlfuacResultERROR;
        FErrorMsg = e.what();
        throw;
    }
}

TQLFUACRequestResults TQLFUACRequestAction::RunHelper(const std::vector<std::string>& argvIn,
                                                      const std::string& secret) {
    QLFTrace("TQLFUACRequestAction.PerformRequestedAction()::Caption=", Caption(FRequestedAction));
    const std::string tmpDir = platform::TempDirectory();
    std::string commFile;
    int err = 0;
    // The file is created before the helper starts, because its name is passed to the helper as
    // the place to answer.
    int fd = platform::CreateTempFile(tmpDir, "~", ".tmp", &commFile, &err);
    if (fd < 0)
        throw EQLFUACError("UAC: The Communication-File could not be created.\n" + tmpDir + " (" +
                           platform::FileErrorText(err) + ")");
    // Declared right after creation so that every later throw removes the file.
    RemoveOnExit remove{commFile};
    // Without a secret the empty file is removed at once, so a file found after the run can only
    // have been written by the helper; RemoveOnExit still holds the path.
    if (secret.empty()) {
        platform::FileClose(fd);
        platform::DeleteFileAt(commFile);  // only the helper creates it
    } else {
        const std::string line = std::string(kPassOption) + "=" + secret + "\n";
        // A short write counts as a failure; the descriptor is closed before the result is
        // checked, so it is closed either way.
        bool written = platform::FileWrite(fd, line.data(), long(line.size())) == long(line.size());
        platform::FileClose(fd);
        if (!written)
            throw EQLFUACError("UAC: The Communication-File could not be created.\n" + commFile);
    }

    const std::string dir = platform::IncludeTrailingSlash(FHelperDir);
    std::string helper = dir + kHelperName;
    // Falls back to the underscore name only when the hyphen name is absent; the fallback is not
    // checked here, so a missing helper shows up as a launcher error.
    if (!platform::FileExists(helper)) helper = dir + kHelperNameAlt;
    std::vector<std::string> argv = argvIn;
    // Appended after the row's options and left out of ArgumentText, which the trace line below
    // prints in front of it.
    argv.push_back(std::string(kOutputFile) + "=" + commFile);
    QLFTrace("TQLFUACRequestAction.PerformRequestedAction()::sArgs=", FArgumentText, " ", kOutputFile, "=", commFile);
    QLFTrace("TQLFUACRequestAction.PerformRequestedAction()::sHelper=", helper);

    // With WaitUntilFinished and wtFullStop, Launch returns only after the helper has ended, so
    // ExitCode is set when it is read below; the -1 timeout means this thread waits as long as the
    // helper runs.
    TQLFLauncher launcher(this);
    launcher.SetAction("RunAs");
    launcher.SetFileName(helper);
    launcher.SetArguments(argv);
    launcher.SetShowMode(smNormal);
    launcher.SetWaitUntilFinished(true);
    launcher.SetWaitType(wtFullStop);
    launcher.SetTimeout(-1);
    // Only records the code; the exception is thrown after Launch has returned, outside the
    // launcher's callback.
    launcher.OnError = [this](TQLFLauncher*, int code) {
        FLauncherErrorFound = true;
        FLauncherErrorCode = code;
    };
    launcher.OnInfo = [](TQLFLauncher*, const std::string& sMsg) { QLFTrace(sMsg); };
    launcher.Launch();

    if (FLauncherErrorFound)
        throw EQLFUACError("UAC: Error in launching the UAC-Admin helper tool. Error-Code:[" +
                           std::to_string(FLauncherErrorCode) + "]");
    // 0 and 1 are the helper's YES and NO answers; any other exit code is a failure described by
    // ExitCodeText.
    const int code = launcher.ExitCode();
    if (code != 0 && code != 1)
        throw EQLFUACError("UAC: " + ExitCodeText(code) + " [" + std::to_string(code) + "]");
    ReadAnswer(commFile, secret);
    return FResultAsCode;
}

// Only the first line counts, with a trailing CR dropped: "[0]done" gives YES with ResultAsStr
// "done" and "[1]..." gives NO. An empty file means NO with no text, and a line without ']' is
// kept whole as the text and ends as ERROR.
void TQLFUACRequestAction::ReadAnswer(const std::string& commFile, const std::string& secret) {
    std::string data;
    bool read = platform::FileExists(commFile) && platform::ReadWholeFile(commFile, &data);
    // Our own input still in place means the helper never answered.
    if (!read || (!secret.empty() && data.starts_with(std::string(kPassOption) + "=")))
        throw EQLFUACError("UAC: The Communication-File was not created by the Elevated-Child-Process.\n" + commFile);
    if (data.empty()) {
        FResultAsCode = qlfuacResultNO;
        return;
    }
    std::string line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();

    const std::vector<std::string> parts = text::Split(line, ']');
    int32_t value = -1;
    if (parts.size() >= 2) {
        std::string codeText = parts[0];
        codeText.erase(std::remove(codeText.begin(), codeText.end(), '['), codeText.end());
        if (!QLFIni::StrToInt(codeText, &value)) value = -1;  // StrToInt trims it
        FResultAsStr = text::Trim(parts[1]);
    } else {
        FResultAsStr = line;
    }
    // Any other value, including -1 from an unreadable code, is ERROR; unlike a bad exit code,
    // this sets FErrorMsg and returns without throwing.
    if (value == 0) {
        FResultAsCode = qlfuacResultYES;
    } else if (value == 1) {
        FResultAsCode = qlfuacResultNO;
    } else {
        FResultAsCode = qlfuacResultERROR;
        FErrorMsg = "UAC: The Communication-File did not contain an OK respons from the Elevated-Child-Process.\n" + line;
    }
}
