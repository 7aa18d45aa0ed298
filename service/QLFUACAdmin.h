// The elevated helper "qfftpserver-uacadmin": what it is asked, judged without
// touching the system, and the texts it writes (the systemd unit, the autostart
// entry, its answer line, the firewall commands). TQLFUACRequestAction is the
// caller; this side reads the same arguments.
//
// Exit codes: 0 yes and 1 no (the answer is then in the communication file),
// else one of the codes below and no answer at all.
#pragma once

#include <string>
#include <vector>

enum TQLFUACAdminExit {
    qlfuacExitYes = 0,
    qlfuacExitNo = 1,
    qlfuacExitException = 10,
    qlfuacExitAdminRequired = 11,
    qlfuacExitParamMissing = 12,
    qlfuacExitParamIncorrect = 13,
    qlfuacExitActionFailed = 14,
    qlfuacExitInvalidPorts = 15,
    qlfuacExitPortsMissing = 16,
    qlfuacExitNoExecutable = 17,
    qlfuacExitGDITooSmall = 18,
    qlfuacExitGeneralError = 21,
};

enum class TQLFUACAdminVerb {
    ServiceInstall,
    ServiceUninstall,
    ServiceCommand,
    ServiceChangeCredentials,
    CanUserLogonAsService,
    ToggleUserLogonAsService,
    FirewallAddRule,
    GuiStartAtLogin,
    GDINewValue,
};
enum class TQLFUACAdminLogon { None, OSUser, LocalSystem };
enum class TQLFUACAdminCommand { IsInstalled, IsRunning, IsStopped, Start, Stop };
enum class TQLFUACAdminRule { Program, Service, ControlPort, DataPorts, RemoteDebug };

struct TQLFUACAdminRequest {
    TQLFUACAdminVerb verb = TQLFUACAdminVerb::ServiceCommand;
    TQLFUACAdminLogon logon = TQLFUACAdminLogon::None;
    TQLFUACAdminCommand command = TQLFUACAdminCommand::IsInstalled;
    TQLFUACAdminRule rule = TQLFUACAdminRule::Service;
    std::string user, domain;
    bool inputFromOutputFile = false;  // the first line of the output file holds the password
    bool on = false;                   // the ON/OFF of a toggle
    int port = 0, portStart = 0, portEnd = 0;
    std::string executablePath;
    long gdiValue = 0;
    std::string outputFile;
};

struct TQLFUACAdminParsed {
    int code = qlfuacExitYes;  // qlfuacExitYes when the arguments are sound
    std::string error;         // names options, never their values
    TQLFUACAdminRequest request;
};

// The arguments after the program's name. Checks their form only: names,
// values, combinations, ports, absolute paths. The output file is checked
// first, so that an error code always means nothing was written.
TQLFUACAdminParsed QLFUACAdminParse(const std::vector<std::string>& args);

// Whether the request changes the system (and so needs root).
bool QLFUACAdminNeedsRoot(const TQLFUACAdminRequest& r);

// The account a request names as the system knows it: "user" for a local
// account (no domain, ".", or this host's name), else "user@domain".
std::string QLFUACAdminAccountName(const std::string& user, const std::string& domain, const std::string& hostName);

// One decimal port 1-65535 without signs or blanks; 0 otherwise.
int QLFUACAdminPort(const std::string& text);

// The answer's one line: "[0]text" for yes, "[1]text" for no, line breaks
// inside text turned into blanks.
std::string QLFUACAdminAnswerLine(bool yes, const std::string& text);

// The installed unit made from the shipped one: ExecStart runs serverPath
// (with the template's own arguments), and with a user the service runs as
// user:group and may bind ports below 1024 without root. Without one it runs
// as root and drops to the configured account itself. Any User= or Group=
// lines of the template go. Empty when serverPath cannot stand in a unit.
std::string QLFUACAdminUnitText(const std::string& tmpl, const std::string& serverPath, const std::string& user,
                                const std::string& group);
// The installed unit's account: the User= value, "" for root.
std::string QLFUACAdminUnitUser(const std::string& unitText);
// A path as one word of a unit's command line: specifiers and variables
// escaped, quoted when it holds blanks. Empty when it cannot be written
// (a control character).
std::string QLFUACAdminUnitWord(const std::string& path);
// Whether a name may stand in User= or Group= as it is.
bool QLFUACAdminUnitNameOK(const std::string& name);

// The freedesktop autostart entry that starts the program at login.
std::string QLFUACAdminDesktopEntry(const std::string& programPath);
constexpr const char* kQLFUACAutostartFileName = "qfftpserver.desktop";
// Where the entry goes: configHome/autostart/qfftpserver.desktop, with
// configHome = $XDG_CONFIG_HOME when absolute, else home + "/.config".
// A helper started through pkexec or sudo passes an empty xdgConfigHome
// and the invoking account's home: that environment is not the user's own.
std::string QLFUACAdminAutostartFile(const std::string& xdgConfigHome, const std::string& home);

// The argument vectors that open a port (a range when first < last) in one
// firewall tool ("nft" or "ufw", given as its absolute path).
std::vector<std::vector<std::string>> QLFUACAdminFirewallCommands(const std::string& tool, int first, int last,
                                                                  const std::string& label);
// Whether "nft list chain" output already holds the accept rule for these ports.
bool QLFUACAdminNftHasRule(const std::string& listing, int first, int last);

// The unit shipped with the program, compiled in as a last resort.
extern const char kQLFUACAdminUnitTemplate[];
constexpr const char* kQLFUACAdminUnitName = "qfftpserver.service";
constexpr const char* kQLFUACAdminServerName = "qfftpserver";
