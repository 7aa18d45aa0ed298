/*
 * Describes every setting the console shows as a row: its stored property, the page it is on, its
 * caption, and its bounds, choices and text check. It also lists the page tree those rows hang
 * from. Rows are built once and indexed by property, next to an index of the settings' keys.
 * QLFConsoleShownValue turns a stored text into the JSON a page shows and hides secrets.
 * QLFConsoleCheckValue goes the other way: it turns a value a page sends into the text to store,
 * judged by the key's kind and the row's rules. QLFConsoleCheckTogether then judges values that
 * depend on each other.
 */
#include "console/QLFConsoleSettingsPages.h"

#include <arpa/inet.h>

#include <cmath>
#include <deque>
#include <unordered_map>

#include "platform/text.h"

namespace {

using Row = TQLFConsoleSettingRow;
using Choices = std::vector<std::pair<std::string, std::string>>;

// A Str or Enc value may hold at most this many bytes. A List may total eight times this, counting
// one byte per entry besides its text.
constexpr size_t kMaxText = 8192;  // a path, an address or a line of the log syntax fits

// Each pair is a stored value and its caption. Values are compared with the text the value would
// be stored as, so integer rows list them in decimal.
const Choices kStartTls = {{"0", "Never"}, {"1", "When the server offers it"}, {"2", "Required"}};
const Choices kLogIPRules = {{"0", "Log every address"},
                             {"1", "Log only the addresses listed"},
                             {"2", "Log every address but those listed"}};
const Choices kLogIPWhere = {{"0", "Screen and file"}, {"1", "File only"}, {"2", "Screen only"}};
// The values 0 to 8 match the min and max of the LogOptions_LoggingMethod row that uses this list.
const Choices kLogMethod = {{"0", "One file"},
                            {"1", "A new file every day (name-DD-Mon-YYYY)"},
                            {"2", "A new file every week (name-DD-Mon-YYYY of its Sunday)"},
                            {"3", "A new file every month (name-Mon-YYYY)"},
                            {"4", "A new file every year (name-YYYY)"},
                            {"5", "A new file every day (name-YYYYMMDD)"},
                            {"6", "A new file every week (name-YYYYMMDD of its Sunday)"},
                            {"7", "A new file every month (name-YYYYMM)"},
                            {"8", "A new file every hour (name-YYYYMMDDHH)"}};

// The per-kind log switches, once for the screen and once for the file.
struct LogSwitch {
    // Appended to "LogScrn_" or "LogFile_" to name the stored property.
    const char* suffix;
    // Put after "Screen: " or "File: " to make the row's caption.
    const char* caption;
};
// Twelve kinds, each listed twice by BuildRows, give twenty-four rows on the logging-events page.
const LogSwitch kLogSwitches[] = {
    {"FTPClient_Connected", "connection attempts"}, {"FTPClient_LoggedIn", "logins"},
    {"FTPClient_Disconnect", "disconnections"},     {"FTPClient_CHDIR", "folder changes"},
    {"FTPClient_MKDIR", "folders made"},            {"FTPClient_STOR_Start", "uploads started"},
    {"FTPClient_STOR_Done", "uploads finished"},    {"FTPClient_RETR_Start", "downloads started"},
    {"FTPClient_RETR_Done", "downloads finished"},  {"FTPClient_DELE", "files deleted"},
    {"FTPServer_PROTOCOL", "server replies"},       {"FTPClient_PROTOCOL", "client commands"},
};

// Builds every row with designated initializers. A row gives only the fields it needs, and the
// rest keep the row type's own defaults. Rows whose text check is not named are checked as any
// text, and rows without choices accept any value in range. The logging switches are appended last
// by a loop, not written out.
std::vector<Row> BuildRows() {
    std::vector<Row> r = {
        // --- Settings > General
        {.property = "SystemServerName", .page = "settings-general", .caption = "Server name"},
        {.property = "SystemControlPort", .page = "settings-general", .caption = "Control port", .min = 1, .max = 65535},
        {.property = "SystemMaxNumberOfUsers", .page = "settings-general",
         .caption = "Maximum number of users (0: no limit)", .min = 0, .max = 1000000},
        {.property = "AutoStartActivateOnExecute", .page = "settings-general",
         .caption = "Go online when the program starts"},
        // --- Settings > Options
        {.property = "OptionsResolveIPToHost", .page = "settings-options",
         .caption = "Resolve client addresses to host names"},
        {.property = "OptionsLowerCaseAllDirsAndFiles", .page = "settings-options",
         .caption = "Show every folder and file name in lower case"},
        {.property = "OptionsShowRelativePath", .page = "settings-options",
         .caption = "Show paths relative to the home folder"},
        {.property = "OptionsDeletePartialUploads", .page = "settings-options",
         .caption = "Delete uploads that did not finish"},
        {.property = "Window_DeleteToRecycleBin", .page = "settings-options",
         .caption = "Deleted files go to the trash folder"},
        // --- Settings > Advanced
        {.property = "AdvancedAllowXferDir", .page = "settings-advanced", .caption = "Server mode", .min = 0, .max = 2,
         .choices = {{"0", "Uploads and downloads"}, {"1", "Downloads only"}, {"2", "Uploads only"}}},
        {.property = "AdvancedServerPriority", .page = "settings-advanced", .caption = "Process priority", .min = 0,
         .max = 3, .choices = {{"0", "Low"}, {"1", "Normal"}, {"2", "High"}, {"3", "Highest"}}},
        {.property = "AdvancedRecvBuffer", .page = "settings-advanced", .caption = "Receive buffer (bytes)",
         .min = 512, .max = 1048576},
        {.property = "AdvancedDataSendBufferKB", .page = "settings-advanced",
         .caption = "Data send buffer (KB, 0: the system's)", .min = 0, .max = 65536},
        {.property = "AdvancedTransferThreads", .page = "settings-advanced",
         .caption = "Transfer threads (0: one per core, -1: none)", .min = -1, .max = 64},
        {.property = "AdvancedHashMaxSizeMB", .page = "settings-advanced",
         .caption = "Largest file a HASH command reads (MB)", .min = 0, .max = INT32_MAX},
        {.property = "SystemAllowMultipleInstances", .page = "settings-advanced",
         .caption = "Allow more than one instance"},
        {.property = "SystemStartupDriveScan", .page = "settings-advanced", .caption = "Scan drives at start-up"},
        {.property = "InternalEntropyKey", .page = "settings-advanced",
         .caption = "Key of the stored passwords (kept by the program)", .secret = true, .readOnly = true},
        // --- Settings > Caching
        {.property = "DirCacheEnabled", .page = "settings-caching", .caption = "Cache folder listings"},
        {.property = "DirCacheMaxCachedDirs", .page = "settings-caching", .caption = "Folders kept in the cache",
         .min = 1, .max = 100000},
        {.property = "DirCacheExpiresAfter", .page = "settings-caching", .caption = "A listing is kept for (minutes)",
         .min = 1, .max = 1440},
        // --- Settings > Reporting
        {.property = "SummaryStats_UserGroupStats_UserStatsEnabled", .page = "settings-reporting",
         .caption = "Keep statistics per user account"},
        {.property = "SummaryStats_UserGroupStats_GroupStatsEnabled", .page = "settings-reporting",
         .caption = "Keep statistics per group"},
        {.property = "SummaryStats_ThirdParty_UserStatsEnabled", .page = "settings-reporting",
         .caption = "Write user statistics for other programs"},
        {.property = "SummaryStats_ThirdParty_FilesXferEnabled", .page = "settings-reporting",
         .caption = "Write transferred files for other programs"},
        // --- Settings > Scheduler
        {.property = "SchedulerEnabled", .page = "settings-scheduler", .caption = "Carry out the planned actions"},
        {.property = "SchedulerAllowMachinePowerActions", .page = "settings-scheduler",
         .caption = "Allow log off, reboot and power off of the machine"},
        // --- Settings > Dynamic IP
        {.property = "DynIPEnabled", .page = "settings-dynip", .caption = "Check the machine's addresses"},
        {.property = "DynIPCheckEveryXMin", .page = "settings-dynip", .caption = "Check every (minutes)", .min = 1,
         .max = 1440},
        // --- Settings > Visual
        {.property = "OptionsShowClientNotLoggedIn", .page = "settings-visual",
         .caption = "Show clients not logged in yet"},
        {.property = "OptionsShowMessagesReceived", .page = "settings-visual", .caption = "Show messages received"},
        {.property = "Window_ShowMaximized", .page = "settings-visual", .caption = "Window: maximized"},
        {.property = "Window_Closed", .page = "settings-visual",
         .caption = "Closed to new logins (kept by the open/close switch)", .readOnly = true},
        {.property = "Window_MainToolbarShowCaption", .page = "settings-visual", .caption = "Toolbar: show captions"},
        {.property = "Window_TrayOnStartup", .page = "settings-visual", .caption = "Start in the tray"},
        {.property = "Window_ViewServerLogOnExecute", .page = "settings-visual", .caption = "Show the log at start-up"},
        {.property = "Window_ShowLoadingStatus", .page = "settings-visual", .caption = "Show the loading status"},
        {.property = "Window_ConfirmExit", .page = "settings-visual", .caption = "Confirm exit"},
        {.property = "Window_SwitchTimeLeftProgression", .page = "settings-visual",
         .caption = "Show time left instead of progress"},
        {.property = "Window_AlwaysMinimizeToTray", .page = "settings-visual", .caption = "Minimize to the tray"},
        {.property = "Window_StayOnTop", .page = "settings-visual", .caption = "Stay on top"},
        {.property = "Window_ClassicMainMenu", .page = "settings-visual", .caption = "Classic main menu"},
        {.property = "Window_HotTrackEffect", .page = "settings-visual", .caption = "Hot-track effect"},
        {.property = "Window_DisableLogWhenMinimized", .page = "settings-visual",
         .caption = "Pause the log view when minimized"},
        {.property = "Window_Width", .page = "settings-visual", .caption = "Window width", .min = 0, .max = 100000},
        {.property = "Window_Height", .page = "settings-visual", .caption = "Window height", .min = 0, .max = 100000},
        {.property = "Window_X", .page = "settings-visual", .caption = "Window left", .min = -100000, .max = 100000},
        {.property = "Window_Y", .page = "settings-visual", .caption = "Window top", .min = -100000, .max = 100000},
        {.property = "Window_MainToolbarSize", .page = "settings-visual", .caption = "Toolbar size", .min = 0,
         .max = 3, .choices = {{"0", "Small"}, {"1", "Medium"}, {"2", "Large"}, {"3", "Extra large"}}},
        // --- Settings > Multi-Homed IP
        {.property = "MultiIP_ListenOnlyOnSelectedIPs", .page = "settings-multiip",
         .caption = "Listen only on the selected addresses"},
        {.property = "MultiIP_IPMaskList", .page = "settings-multiip", .caption = "Selected addresses (masks)"},
        // --- Settings > System Service
        {.property = "UACAutoStartWindowsSystemServiceEnabledKey", .page = "settings-service",
         .caption = "Installed as a system service (last known)", .readOnly = true},
        {.property = "UACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedKey",
         .page = "settings-service", .caption = "The service could not be started at the last log off",
         .readOnly = true},
        {.property = "UACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedAckd",
         .page = "settings-service", .caption = "That failure was acknowledged"},
        {.property = "UACAutoStartWindowsSystemServiceOSDomain", .page = "settings-service",
         .caption = "Service account: domain"},
        {.property = "UACAutoStartWindowsSystemServiceOSUser", .page = "settings-service",
         .caption = "Service account: user (empty: root)"},
        {.property = "UACAutoStartWindowsSystemServiceOSPassword", .page = "settings-service",
         .caption = "Service account: password"},
        // --- Settings > NAT/Firewall
        {.property = "PassiveEnabled", .page = "settings-nat", .caption = "Passive mode"},
        {.property = "PassiveIPAddrFixedIP", .page = "settings-nat",
         .caption = "Public address announced in passive replies (0.0.0.0: the local one)", .check = Row::IPv4},
        {.property = "PassiveIPAddrDynIPEnabled", .page = "settings-nat",
         .caption = "Take the public address from a host name"},
        {.property = "PassiveIPAddrDynIPHostname", .page = "settings-nat", .caption = "Host name of the public address"},
        {.property = "PassivePortRangeStart", .page = "settings-nat", .caption = "Data-port range: from", .min = 1,
         .max = 65535},
        {.property = "PassivePortRangeEnd", .page = "settings-nat", .caption = "Data-port range: to", .min = 1,
         .max = 65535},
        {.property = "NATPMP_Enabled", .page = "settings-nat", .caption = "Ask the router for port mappings (NAT-PMP)"},
        {.property = "NATPMP_Gateway", .page = "settings-nat",
         .caption = "Router address (empty: the default gateway)", .check = Row::IPv4OrEmpty},
        {.property = "ExternalIP_URL", .page = "settings-nat",
         .caption = "Web address that tells the external address (empty: not looked up)",
         .check = Row::WebAddressOrEmpty},
        // --- Settings > P2P Free-Files
        {.property = "FreeFiles_ListOfFiles", .page = "settings-freefiles",
         .caption = "Files downloaded without counting against ratios (masks)"},
        // --- Settings > SMTP
        {.property = "SystemSMTPServer", .page = "settings-smtp", .caption = "Mail server"},
        {.property = "SystemSMTPPort", .page = "settings-smtp", .caption = "Port", .min = 1, .max = 65535},
        {.property = "SystemSMTPUseTLSSSL", .page = "settings-smtp", .caption = "TLS from the start (implicit)"},
        {.property = "SystemSMTPStartTLS", .page = "settings-smtp", .caption = "STARTTLS", .min = 0, .max = 2,
         .choices = kStartTls},
        {.property = "SystemSMTPCAFile", .page = "settings-smtp",
         .caption = "Certificate authorities file (empty: the system's)"},
        {.property = "SystemSMTPLoginName", .page = "settings-smtp", .caption = "Login name (empty: no login)"},
        {.property = "SystemSMTPLoginPass", .page = "settings-smtp", .caption = "Login password"},
        {.property = "SystemSMTPYourName", .page = "settings-smtp", .caption = "Sender's name"},
        {.property = "SystemSMTPYourEmail", .page = "settings-smtp", .caption = "Sender's e-mail address"},
        // --- Security > Options
        {.property = "OptionsEncryptAccountPasswds", .page = "security-options",
         .caption = "Store account passwords hashed"},
        {.property = "OptionsCaseInsensitiveLogin", .page = "security-options",
         .caption = "Login names ignore letter case"},
        {.property = "OptionsCaseInsensitivePasswd", .page = "security-options",
         .caption = "Passwords ignore letter case"},
        {.property = "OptionsProtectInstallDir", .page = "security-options",
         .caption = "Protect the program's folder"},
        {.property = "OptionsProtectInstallDirChildren", .page = "security-options",
         .caption = "Protect the program's sub-folders too"},
        {.property = "OptionsRefuseMultiConnFromSameIP", .page = "security-options",
         .caption = "Refuse a second login from the same address"},
        {.property = "AdvancedFXPBlock", .page = "security-options",
         .caption = "Block FXP (data connections to a third machine)"},
        {.property = "FtpsRequireTLSForLogins", .page = "security-options", .caption = "FTPS: require TLS for logins"},
        {.property = "FtpsRequireTLSForAnonymous", .page = "security-options",
         .caption = "FTPS: require TLS for anonymous logins too"},
        {.property = "FtpsCertificateFile", .page = "security-options", .caption = "FTPS: certificate file (PEM)"},
        {.property = "FtpsPrivateKeyFile", .page = "security-options", .caption = "FTPS: private key file (PEM)"},
        {.property = "FtpsMinProtocol", .page = "security-options", .caption = "FTPS: oldest protocol allowed",
         .choices = {{"TLSv1.2", "TLS 1.2"}, {"TLSv1.3", "TLS 1.3"}}},
        {.property = "FtpsDataSessionReuse", .page = "security-options",
         .caption = "FTPS: data connections reuse the control session",
         .choices = {{"disabled", "Not required"}, {"enabled", "Offered"}, {"enforced", "Required"}}},
        {.property = "FtpsImplicitPort", .page = "security-options", .caption = "FTPS: implicit port (0: none)",
         .min = 0, .max = 65535},
        // --- Security > Defend Attacks
        {.property = "OptionsLimitLoginAttemptsEnabled", .page = "security-attacks",
         .caption = "Limit the login attempts of a connection"},
        {.property = "OptionsLimitLoginAttempts", .page = "security-attacks", .caption = "Attempts allowed", .min = 1,
         .max = 1000},
        {.property = "OptionsLimitLoginAttemptsKick", .page = "security-attacks",
         .caption = "Disconnect after the last attempt"},
        {.property = "OptionsLimitLoginAttemptsKickAndBan", .page = "security-attacks",
         .caption = "And add a deny rule for its address"},
        {.property = "AdvancedAntiHammerEnable", .page = "security-attacks", .caption = "Anti-hammering"},
        {.property = "AdvancedAntiHammerBlockIPNumAttempts", .page = "security-attacks",
         .caption = "Connections allowed in the window", .min = 1, .max = 100000},
        {.property = "AdvancedAntiHammerBlockIPInXSeconds", .page = "security-attacks", .caption = "Window (seconds)",
         .min = 1, .max = 86400},
        {.property = "AdvancedAntiHammerBlockIPForXMin", .page = "security-attacks", .caption = "Block for (minutes)",
         .min = 1, .max = 100000},
        {.property = "AdvancedAntiHammerBlockInsteadOfBan", .page = "security-attacks",
         .caption = "Block for a while instead of a lasting deny rule"},
        {.property = "AdvancedAntiHammerDoNotReplyToHammerers", .page = "security-attacks",
         .caption = "Send no reply to a hammering address"},
        // --- Security > IP Deny/Access
        {.property = "OptionsBlockBannedIP", .page = "security-ipaccess",
         .caption = "Tell a refused address why (the banned event's reply)"},
        // --- Events Manager
        {.property = "EventActionsMailTimeoutSec", .page = "events-email", .caption = "Mail time-out (seconds)",
         .min = 1, .max = 600},
        {.property = "EventActionsWebPostTimeoutSec", .page = "events-web", .caption = "Web post time-out (seconds)",
         .min = 1, .max = 600},
        {.property = "EventActionsWebPostCAFile", .page = "events-web",
         .caption = "Certificate authorities file (empty: the system's)"},
        {.property = "EventActionsProgramTimeoutSec", .page = "events-exe", .caption = "Program time-out (seconds)",
         .min = 1, .max = 3600},
        {.property = "EventActionsQueueSize", .page = "events-other",
         .caption = "Actions waiting at most (more are dropped)", .min = 1, .max = 100000},
        // --- Logging > Settings
        {.property = "LogOptions_LogScrn_IsLoggingOn", .page = "logging-settings", .caption = "Log to the screen"},
        {.property = "LogOptions_LogFile_IsLoggingOn", .page = "logging-settings", .caption = "Log to a file"},
        {.property = "LogOptions_PathToLogFile", .page = "logging-settings", .caption = "Log file"},
        {.property = "LogOptions_LoggingMethod", .page = "logging-settings", .caption = "New log files", .min = 0,
         .max = 8, .choices = kLogMethod},
        {.property = "LogOptions_MaxNumLines", .page = "logging-settings", .caption = "Lines kept on the screen",
         .min = 10, .max = 1000000},
        // --- Logging > Options
        {.property = "LogOptions_ShowPasswdInLog", .page = "logging-options", .caption = "Show passwords in the log"},
        {.property = "LogOptions_ShowMDTM", .page = "logging-options", .caption = "Log MDTM commands"},
        {.property = "LogOptions_IPLogging_IPList_LogAllOnlyOrNone", .page = "logging-options",
         .caption = "Addresses logged", .min = 0, .max = 2, .choices = kLogIPRules},
        {.property = "LogOptions_IPLogging_IPList", .page = "logging-options", .caption = "Addresses listed (masks)"},
        {.property = "LogOptions_IPLoggingWhere", .page = "logging-options", .caption = "The address rules apply to",
         .min = 0, .max = 2, .choices = kLogIPWhere},
        {.property = "LogScreen_UseStdSyntax", .page = "logging-options", .caption = "Standard line syntax"},
        {.property = "LogScreen_UseCustomSyntax", .page = "logging-options", .caption = "Custom line syntax"},
        {.property = "LogAdvanced_LogSyntax_Custom", .page = "logging-options", .caption = "Custom syntax"},
        {.property = "LogScreen_UseColor", .page = "logging-options", .caption = "Colors on the screen"},
        {.property = "LogScreen_ServerColor", .page = "logging-options", .caption = "Server lines color (BGR)",
         .min = 0, .max = 16777215},
        {.property = "LogScreen_ClientColor", .page = "logging-options", .caption = "Client lines color (BGR)",
         .min = 0, .max = 16777215},
        {.property = "LogScreen_DefaultColor", .page = "logging-options", .caption = "Other lines color (BGR)",
         .min = 0, .max = 16777215},
        {.property = "LogScreen_FontName", .page = "logging-options", .caption = "Font"},
        {.property = "LogScreen_FontSize", .page = "logging-options", .caption = "Font size", .min = 4, .max = 72},
        {.property = "LogOptions_LogScrn_WordWrap", .page = "logging-options", .caption = "Wrap long lines"},
        {.property = "LogScreen_LogWatchUpdateTimer", .page = "logging-options",
         .caption = "Log watch refresh (seconds)", .min = 0.1, .max = 60},
        // --- Summary / Stats
        {.property = "SummaryStats_HitMeter_DownloadedFiles", .page = "summary",
         .caption = "Keep a summary of downloaded files"},
        {.property = "SummaryStats_HitMeter_UploadedFiles", .page = "summary",
         .caption = "Keep a summary of uploaded files"},
        {.property = "SummaryStats_HitMeter_MaxFileSize", .page = "summary",
         .caption = "Largest summary file (MB)", .min = 1, .max = 100000},
        {.property = "SummaryStats_HitMeter_MaxRecords", .page = "summary", .caption = "Records kept at most",
         .min = 1, .max = 10000000},
        {.property = "StatGenEnabled", .page = "summary", .caption = "Build the top statistics"},
        {.property = "StatGenRefreshEveryXMin", .page = "summary", .caption = "Build them every (minutes)", .min = 1,
         .max = 10080},
        {.property = "StatGen_AccountsNotToInclude", .page = "summary",
         .caption = "Accounts left out (separated by ;)"},
    };
    // Logging > Events: what each kind of line goes to.
    static std::deque<std::string> names;  // the rows point into it for the whole run; a deque never moves them
    // where[3] is 'S' for "LogScrn_" and 'F' for "LogFile_". "LogScrn_" with "FTPClient_LoggedIn"
    // gives the property "LogScrn_FTPClient_LoggedIn" and the caption "Screen: logins".
    for (const char* where : {"LogScrn_", "LogFile_"})
        for (const LogSwitch& l : kLogSwitches) {
            names.push_back(std::string(where) + l.suffix);
            // The pointer is taken before the caption is pushed. A deque's push_back leaves its
            // existing elements where they are, so the pointer stays valid.
            const char* property = names.back().c_str();
            names.push_back(std::string(where[3] == 'S' ? "Screen: " : "File: ") + l.caption);
            r.push_back({.property = property, .page = "logging-events", .caption = names.back().c_str()});
        }
    return r;
}

// Tab is allowed. Every other byte below 0x20 is refused, which keeps a value to one line of the
// stored form.
bool OneLine(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return false;
    return true;
}

// inet_pton returns 1 only for a dotted-quad IPv4 address, so host names, IPv6 and partial forms
// are refused.
bool IsIPv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsWebAddress(const std::string& s) {
    const std::string lower = platform::text::ToLower(s);
    for (const char* scheme : {"http://", "https://"})
        if (lower.starts_with(scheme) && s.size() > std::string(scheme).size() && s.find(' ') == std::string::npos)
            return true;
    return false;
}

// An integer the page may send as a number or as its text.
bool ReadInteger(const nlohmann::json& v, int64_t* out) {
    if (v.is_number_integer()) {
        *out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::trunc(d) != d || std::fabs(d) > 9e15) return false;
        *out = int64_t(d);
        return true;
    }
    if (v.is_string()) {
        int32_t i;
        if (!QLFIni::StrToInt(platform::text::Trim(v.get<std::string>()), &i)) return false;
        *out = i;
        return true;
    }
    return false;
}

// Joins only the stored values, so {"0","1","2"} gives "0, 1, 2" for a refusal message.
std::string ChoiceList(const Choices& c) {
    std::string out;
    for (const auto& [value, caption] : c) out += (out.empty() ? "" : ", ") + value;
    return out;
}

// "%g" prints up to six significant digits, so 65535 gives "65535", 0.1 gives "0.1" and 1048576
// gives "1.04858e+06".
std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

// Each page is an id, a caption and its parent's id. An empty parent marks a top-level section.
// Rows name their page by these ids.
const std::vector<TQLFConsolePage>& QLFConsolePages() {
    static const std::vector<TQLFConsolePage> pages = {
        {"settings", "Settings", ""},
        {"settings-general", "General", "settings"},
        {"settings-options", "Options", "settings"},
        {"settings-advanced", "Advanced", "settings"},
        {"settings-caching", "Caching", "settings"},
        {"settings-reporting", "Reporting", "settings"},
        {"settings-scheduler", "Scheduler", "settings"},
        {"settings-dynip", "Dynamic IP", "settings"},
        {"settings-visual", "Visual", "settings"},
        {"settings-multiip", "Multi-Homed IP", "settings"},
        {"settings-service", "System Service", "settings"},
        {"settings-nat", "NAT/Firewall", "settings"},
        {"settings-freefiles", "P2P Free-Files", "settings"},
        {"settings-smtp", "SMTP", "settings"},
        {"security", "Security", ""},
        {"security-overview", "Overview", "security"},
        {"security-options", "Options", "security"},
        {"security-attacks", "Defend Attacks", "security"},
        {"security-ipaccess", "IP Deny/Access", "security"},
        {"events", "Events Manager", ""},
        {"events-email", "Email", "events"},
        {"events-web", "Web", "events"},
        {"events-exe", "EXE", "events"},
        {"events-other", "Other", "events"},
        {"logging", "Logging", ""},
        {"logging-overview", "Overview", "logging"},
        {"logging-settings", "Settings", "logging"},
        {"logging-events", "Events", "logging"},
        {"logging-options", "Options", "logging"},
        {"summary", "Summary / Stats", ""},
    };
    return pages;
}

const std::vector<TQLFConsoleSettingRow>& QLFConsoleSettingRows() {
    // Built on the first call and never changed afterwards, so the addresses of its rows stay
    // fixed for the run and the property index can hold them.
    static const std::vector<TQLFConsoleSettingRow> rows = BuildRows();
    return rows;
}

const TQLFConsoleSettingRow* QLFConsoleFindSettingRow(const std::string& property) {
    // Built once from the rows. With emplace, the first row for a property wins and a later row
    // with the same property is never found.
    static const std::unordered_map<std::string, const TQLFConsoleSettingRow*> index = [] {
        std::unordered_map<std::string, const TQLFConsoleSettingRow*> m;
        for (const TQLFConsoleSettingRow& r : QLFConsoleSettingRows()) m.emplace(r.property, &r);
        return m;
    }();
    auto it = index.find(property);
    return it == index.end() ? nullptr : it->second;
}

const TQLFSettingKey* QLFConsoleFindSettingKey(const std::string& property) {
    // Holds the addresses of the elements TQLFSettings::Keys() returns, so lookups rely on those
    // keys staying in place for the whole run.
    static const std::unordered_map<std::string, const TQLFSettingKey*> index = [] {
        std::unordered_map<std::string, const TQLFSettingKey*> m;
        for (const TQLFSettingKey& k : TQLFSettings::Keys()) m.emplace(k.property, &k);
        return m;
    }();
    auto it = index.find(property);
    return it == index.end() ? nullptr : it->second;
}

// A kind outside the listed ones gives an empty name.
const char* QLFConsoleKindName(TQLFSettingKey::Kind k) {
    switch (k) {
        case TQLFSettingKey::Bool: return "bool";
        case TQLFSettingKey::Int: return "int";
        case TQLFSettingKey::Float: return "float";
        case TQLFSettingKey::Str: return "str";
        case TQLFSettingKey::List: return "list";
        case TQLFSettingKey::Enc: return "enc";
    }
    return "";
}

// An Enc key is always secret. Any other key is secret only when its row is marked so.
bool QLFConsoleIsSecret(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row) {
    return row.secret || k.kind == TQLFSettingKey::Enc;
}

// Secret values are reported only as "set" or "not set". Otherwise a missing value shows the key's
// default, and a stored text that does not parse falls back to the parsed default, then to false
// or 0. For an Int key with default "5", a stored "abc" shows 5. A List is split with the stored
// form's delimiter rules.
nlohmann::json QLFConsoleShownValue(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row,
                                    const std::string& stored, bool present) {
    if (QLFConsoleIsSecret(k, row)) return present && !stored.empty() ? "set" : "not set";
    const std::string& text = present ? stored : k.def;
    switch (k.kind) {
        case TQLFSettingKey::Bool: {
            bool b = false;
            if (!QLFIni::StrToBool(text, &b)) QLFIni::StrToBool(k.def, &b);
            return b;
        }
        case TQLFSettingKey::Int: {
            int32_t i = 0;
            if (!QLFIni::StrToInt(text, &i)) QLFIni::StrToInt(k.def, &i);
            return i;
        }
        case TQLFSettingKey::Float: {
            double d = 0;
            if (!QLFIni::StrToFloat(text, &d)) QLFIni::StrToFloat(k.def, &d);
            return d;
        }
        case TQLFSettingKey::List: {
            TQLFStringList l;
            l.SetDelimitedText(text);
            return l.Items;
        }
        default: return text;
    }
}

// On success *stored receives the text to store. On refusal only *why is written, prefixed with
// the property, as in "SystemControlPort: must be from 1 to 65535". Read-only rows are refused
// before the value is looked at.
bool QLFConsoleCheckValue(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row, const nlohmann::json& v,
                          std::string* stored, std::string* why) {
    auto refuse = [&](const std::string& m) {
        *why = std::string(k.property) + ": " + m;
        return false;
    };
    if (row.readOnly) return refuse("kept by the program, not changed here");
    switch (k.kind) {
        case TQLFSettingKey::Bool:
            if (v.is_boolean()) {
                *stored = QLFIni::BoolToStr(v.get<bool>());
                return true;
            }
            // Besides true and false, only the integers 0 and 1 are taken.
            if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) {
                *stored = QLFIni::BoolToStr(v.get<int64_t>() == 1);
                return true;
            }
            return refuse("must be true or false");
        case TQLFSettingKey::Int: {
            int64_t i = 0;
            // Bounds are compared as doubles, and the choices are compared with the decimal text
            // of the number. For Process priority, "2", 2 and 2.0 all become "2", while 4 is
            // refused by the range before the choices are checked.
            if (!ReadInteger(v, &i)) return refuse("must be a whole number");
            if (double(i) < row.min || double(i) > row.max)
                return refuse("must be from " + Number(row.min) + " to " + Number(row.max));
            const std::string text = std::to_string(i);
            if (!row.choices.empty()) {
                bool known = false;
                for (const auto& c : row.choices) known = known || c.first == text;
                if (!known) return refuse("must be one of " + ChoiceList(row.choices));
            }
            *stored = text;
            return true;
        }
        case TQLFSettingKey::Float: {
            double d = 0;
            // Accepts a JSON number or a trimmed numeric text. Infinity and NaN are refused by the
            // isfinite test before the bounds are checked.
            if (v.is_number())
                d = v.get<double>();
            else if (!v.is_string() || !QLFIni::StrToFloat(platform::text::Trim(v.get<std::string>()), &d))
                return refuse("must be a number");
            if (!std::isfinite(d) || d < row.min || d > row.max)
                return refuse("must be from " + Number(row.min) + " to " + Number(row.max));
            *stored = QLFIni::FloatToStr(d);
            return true;
        }
        case TQLFSettingKey::List: {
            if (!v.is_array()) return refuse("must be a list of texts");
            TQLFStringList l;
            size_t total = 0;
            for (const nlohmann::json& item : v) {
                if (!item.is_string()) return refuse("must be a list of texts");
                const std::string s = item.get<std::string>();
                if (!OneLine(s)) return refuse("an entry must be one line");
                // Each entry counts its length plus one. Three entries of ten characters total 33
                // against the limit of 65536.
                total += s.size() + 1;
                l.Add(s);
            }
            if (total > kMaxText * 8) return refuse("is too long");
            *stored = l.DelimitedText();
            return true;
        }
        case TQLFSettingKey::Str:
        case TQLFSettingKey::Enc: {
            if (!v.is_string()) return refuse("must be a text");
            const std::string s = v.get<std::string>();
            if (!OneLine(s)) return refuse("must be one line");
            if (s.size() > kMaxText) return refuse("is too long");
            // Choices are matched against the untrimmed text, so " enabled" is refused for
            // FtpsDataSessionReuse.
            if (!row.choices.empty()) {
                bool known = false;
                for (const auto& c : row.choices) known = known || c.first == s;
                if (!known) return refuse("must be one of " + ChoiceList(row.choices));
            }
            const std::string t = platform::text::Trim(s);
            switch (row.check) {
                case Row::IPv4:
                    if (!IsIPv4(t)) return refuse("must be an IPv4 address such as 203.0.113.7");
                    break;
                case Row::IPv4OrEmpty:
                    if (!t.empty() && !IsIPv4(t)) return refuse("must be an IPv4 address or empty");
                    break;
                case Row::WebAddressOrEmpty:
                    if (!t.empty() && !IsWebAddress(t)) return refuse("must be an http:// or https:// address or empty");
                    break;
                case Row::AnyText: break;
            }
            *stored = row.check == Row::AnyText ? s : t;
            return true;
        }
    }
    // Reached only for a kind the switch does not handle.
    return refuse("cannot be set");
}

// valueOf returns a property's stored text, including values just set. Only the passive port range
// is judged here. It is refused only when both ends parse and the start is larger, so from 5000 to
// 4000 gives "the data-port range must not end (4000) before it starts (5000)".
bool QLFConsoleCheckTogether(const std::function<std::string(const std::string& property)>& valueOf,
                             std::string* why) {
    int32_t from = 0, to = 0;
    if (QLFIni::StrToInt(valueOf("PassivePortRangeStart"), &from) &&
        QLFIni::StrToInt(valueOf("PassivePortRangeEnd"), &to) && from > to) {
        *why = "the data-port range must not end (" + std::to_string(to) + ") before it starts (" +
               std::to_string(from) + ")";
        return false;
    }
    return true;
}
