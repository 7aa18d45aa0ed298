/*
 * Formats and routes the server's log lines. Each log kind's row in the kind table picks its
 * message format, its destinations and its color, and a settings cache reloaded on each change of
 * the settings file's generation supplies the switches. LogIt is the entry point: it works out
 * screen and file from the row, the session's IP filters and the master switches, builds the text
 * with Message, and wraps it with ComposeLine. The line then goes to the console log, the error
 * pane, the debug trace and the buffered file writer. Start, Stop and Rotate open and close the
 * file named by MakeLogFileName, and Flush drains the buffer and closes the file on a failed
 * write.
 */
#include "monitor/QLFTypesLogging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "accounts/QLFFileMasks.h"
#include "monitor/QLFLogKinds.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

// Used in place of the custom syntax whenever standard syntax is selected in the settings.
const char* const kStandardTemplate = "%DATE_EX_YMD %TIME_24H - %RUNMODE - %PROTOCOL_DIR - %NAME %ID [%IP] - %LOG";

// Lit carries its text in Token::lit; every other kind is filled in per line by ComposeLine.
enum class Tok { Lit, DateYMD, RunMode, ProtoDirSep, ProtoDir, Date, Time24, Time, Id, Ip, Host, Name, Group, Login, Password, Log };

struct Token {
    Tok kind;
    std::string lit;
};

// Longest names first where one is a prefix of another, as the replacement order has it.
const std::pair<const char*, Tok> kPlaceholders[] = {
    {"%DATE_EX_YMD", Tok::DateYMD}, {"%RUNMODE", Tok::RunMode}, {"%PROTOCOL_DIR - ", Tok::ProtoDirSep},
    {"%PROTOCOL_DIR", Tok::ProtoDir}, {"%DATE", Tok::Date},     {"%TIME_24H", Tok::Time24},
    {"%TIME", Tok::Time},           {"%ID", Tok::Id},           {"%IP", Tok::Ip},
    {"%HOST", Tok::Host},           {"%NAME", Tok::Name},       {"%GROUP", Tok::Group},
    {"%LOGIN", Tok::Login},         {"%PASSWORD", Tok::Password}, {"%LOG", Tok::Log},
};

// Matching uses an uppercased copy, so "%log" works, while literal text keeps the template's own
// spelling. "Log: %log" gives Lit "Log: " and Log. A '%' that starts no known name stays literal.
std::vector<Token> ParseTemplate(const std::string& tmpl) {
    const std::string upper = platform::text::ToUpper(tmpl);
    std::vector<Token> out;
    std::string lit;
    for (size_t i = 0; i < tmpl.size();) {
        bool hit = false;
        if (tmpl[i] == '%') {
            for (const auto& [name, kind] : kPlaceholders) {
                size_t n = std::strlen(name);
                if (upper.compare(i, n, name) != 0) continue;
                // %LOGIN and %LOG: the longer name is taken where it fits.
                if (kind == Tok::Log && upper.compare(i, 6, "%LOGIN") == 0) continue;
                if (!lit.empty()) out.push_back({Tok::Lit, std::move(lit)});
                lit.clear();
                out.push_back({kind, ""});
                i += n;
                hit = true;
                break;
            }
        }
        if (!hit) lit += tmpl[i++];
    }
    if (!lit.empty()) out.push_back({Tok::Lit, lit});
    return out;
}

// The day count with its fraction becomes seconds by subtracting 25569 days and scaling by 86400,
// rounded to the nearest second; 25570.5 gives 129600 seconds. gmtime_r leaves the fields
// unshifted.
void DateTimeToTm(double dt, tm* out) {
    time_t secs = time_t((dt - 25569.0) * 86400.0 + 0.5);
    gmtime_r(&secs, out);  // the value already holds local time
}

// strftime returns 0 when the text does not fit, which gives an empty string.
std::string Strf(const tm& t, const char* fmt) {
    char buf[128];
    size_t n = strftime(buf, sizeof buf, fmt, &t);
    return std::string(buf, n);
}

}  // namespace

// --- console log -------------------------------------------------------------------

void TQLFConsoleLog::Add(int kind, int32_t color, const std::string& text) {
    // A limit of 0 or less keeps every line; otherwise the oldest lines are dropped until the
    // count fits.
    FLines.push_back({kind, color, text});
    while (FMaxLines > 0 && int(FLines.size()) > FMaxLines) FLines.pop_front();
    FIsNewDataAvail = true;
    if (OnLine) OnLine(FLines.back());
}

// Newest lines go first, so the overflow is dropped from the bottom.
void TQLFConsoleLog::InsertTop(int kind, int32_t color, const std::string& text) {
    FLines.push_front({kind, color, text});
    while (FMaxLines > 0 && int(FLines.size()) > FMaxLines) FLines.pop_back();
    FIsNewDataAvail = true;
    if (OnLine) OnLine(FLines.front());
}

// --- IP rules ----------------------------------------------------------------------

namespace {
// Rules 0 logs every IP; Rules 1 logs only IPs matching a mask; any other value logs all IPs
// except the matching ones. With Rules 2, a matching IP gives false. When the rules are set for
// the other destination, excluded lets everything through here.
bool CheckLogIP(const std::string& sIP, const TQLFStringList& slIPs, int Rules, bool excluded) {
    if (Rules == 0 || excluded) return true;
    for (const std::string& mask : slIPs.Items)
        if (QLFMatchesMask(sIP, mask)) return Rules == 1;
    return Rules != 1;
}
}  // namespace

bool CheckLogIPScreen(const std::string& sIP, const TQLFStringList& slIPs, int Rules, int LoggingToWhat) {
    // LoggingToWhat 1 exempts the screen from the IP rules.
    return CheckLogIP(sIP, slIPs, Rules, LoggingToWhat == 1);
}

bool CheckLogIPFile(const std::string& sIP, const TQLFStringList& slIPs, int Rules, int LoggingToWhat) {
    // LoggingToWhat 2 exempts the file from the IP rules.
    return CheckLogIP(sIP, slIPs, Rules, LoggingToWhat == 2);
}

// --- the writer --------------------------------------------------------------------

// Settings read per line, refreshed whenever the settings file changes.
struct TQLFLogging::Cached {
    // Starts at all ones so the first Settings call normally reloads.
    uint64_t generation = ~0ull;
    bool screenSwitch[kQLFSwitchCount], fileSwitch[kQLFSwitchCount];
    bool toScreen, toFile, showPassword, showMDTM;
    int32_t colorDefault, colorServer, colorClient;
    int32_t hammerSeconds, port;
    std::vector<Token> tmpl;
};

TQLFLogging::TQLFLogging(TQLFSettings& settings, TQLFConsoleLog* ConsoleLog, TQLFConsoleLog* LogWatchErrors,
                         bool runningAsService)
    : Now(platform::NowDateTime),
      FSettings(settings),
      FQLFConsoleLog(ConsoleLog),
      FLogWatchErrors(LogWatchErrors),
      FRunningAsService(runningAsService),
      FCache(std::make_unique<Cached>()) {}

TQLFLogging::~TQLFLogging() {
    Flush();
    if (hLogFile >= 0) platform::FileClose(hLogFile);
}

// All cached fields, including the parsed template, are rebuilt only when the settings file's
// generation changes; otherwise the cache is returned as it is. With an anti-hammer setting of 15
// minutes, hammerSeconds is 900.
const TQLFLogging::Cached& TQLFLogging::Settings() {
    Cached& c = *FCache;
    if (c.generation == FSettings.INIFile().Generation()) return c;
    TQLFSettings& s = FSettings;
    for (int i = 0; i < kQLFSwitchCount; ++i) {
        c.screenSwitch[i] = s.INIReadBool("LogScreen", kQLFSwitchKeys[i], true);
        c.fileSwitch[i] = s.INIReadBool("LogFile", kQLFSwitchKeys[i], true);
    }
    c.toScreen = s.LogOptions_LogScrn_IsLoggingOn();
    c.toFile = s.LogOptions_LogFile_IsLoggingOn();
    c.showPassword = s.LogOptions_ShowPasswdInLog();
    c.showMDTM = s.LogOptions_ShowMDTM();
    c.colorDefault = s.LogScreen_DefaultColor();
    c.colorServer = s.LogScreen_ServerColor();
    c.colorClient = s.LogScreen_ClientColor();
    c.hammerSeconds = s.AdvancedAntiHammerBlockIPForXMin() * 60;
    c.port = s.SystemControlPort();
    c.tmpl = ParseTemplate(s.LogAdvanced_LogSyntax_UseStandardSyntax() ? kStandardTemplate
                                                                        : s.LogAdvanced_LogSyntax_Custom());
    c.generation = FSettings.INIFile().Generation();
    return c;
}

std::string TQLFLogging::ComposeLine(const TQLFLoggingFtpInfo* Client, int LogAction, const std::string& message) {
    tm t{};
    DateTimeToTm(Now(), &t);
    const char* mode = FRunningAsService ? "SVC-MODE" : "GUI-MODE";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    // Lines with no client skip the template and only get the timestamp and run mode.
    if (!Client) return std::string(stamp) + " - " + mode + " - " + message;
    const bool protocol = LogAction >= QLFLogAction_FTPClient_Protocol_FromServer &&
                          LogAction <= QLFLogAction_FTPClient_Protocol_FromClient_PASSWD;
    const char* dir = LogAction == QLFLogAction_FTPClient_Protocol_FromServer ? "PROTOCOL::SERVER-TO-CLIENT: "
                                                                                : "PROTOCOL::CLIENT-TO-SERVER: ";
    std::string out;
    out.reserve(96 + message.size());
    for (const Token& k : Settings().tmpl) {
        switch (k.kind) {
            case Tok::Lit: out += k.lit; break;
            // stamp is always "YYYY-MM-DD HH:MM:SS", so the date is its first 10 characters and
            // the 24-hour time the 8 starting at offset 11.
            case Tok::DateYMD: out.append(stamp, 10); break;
            case Tok::RunMode: out += mode; break;
            case Tok::ProtoDirSep:
                // dir already ends in ": ", so protocol lines get ": - " before the rest. Other
                // lines drop the placeholder together with its separator.
                if (protocol) out.append(dir).append(" - ");
                break;
            // Outside protocol kinds the bare placeholder is written as literal text.
            case Tok::ProtoDir: out += protocol ? dir : "%PROTOCOL_DIR"; break;
            case Tok::Date: out += Strf(t, "%x"); break;
            case Tok::Time24: out.append(stamp + 11, 8); break;
            case Tok::Time: out += Strf(t, "%X"); break;
            case Tok::Id: out += Client->ConnectionID; break;
            case Tok::Ip: out += Client->PeerAddr; break;
            case Tok::Host: out += Client->HostName; break;
            case Tok::Name:
                // Anonymous sessions show the name the client typed; others show the account name.
                out += Client->Logged ? (Client->IsAnonymous ? Client->UserName : Client->AccountName)
                                      : "(not logged in)";
                break;
            case Tok::Group: out += Client->GroupName; break;
            case Tok::Login: out += Client->Logged ? Client->Login : "(not logged in)"; break;
            case Tok::Password:
                // The typed password appears only where the administrator asked for it.
                if (Client->Logged) out += Settings().showPassword ? Client->Password : "*****";
                break;
            case Tok::Log: out += message; break;
        }
    }
    return out;
}

std::string TQLFLogging::Message(const TQLFLoggingFtpInfo* c, int kind, const std::string& text) {
    // A null client reads from a default-constructed entry, so its fields are empty rather than
    // dereferenced.
    static const TQLFLoggingFtpInfo kNone;
    const TQLFLoggingFtpInfo& cl = c ? *c : kNone;
    const TQLFLogKindRow& row = QLFLogKindRow(kind);
    // row.args decides which client fields or text fill the row's format, with up to three
    // arguments.
    auto fmt = [&](const std::string& a, const std::string& b = "", const std::string& d = "") {
        return QLFFormat3(row.format, a, b, d);
    };
    switch (row.args) {
        case TQLFLogArgs::Text: return fmt(text);
        case TQLFLogArgs::TextDir: return fmt(text, cl.Directory);
        case TQLFLogArgs::ClientFileDir: return fmt(cl.FileName, cl.Directory);
        case TQLFLogArgs::ClientFileDirText: return fmt(cl.FileName, cl.Directory, text);
        case TQLFLogArgs::ClientPath: return fmt(cl.FilePath);
        case TQLFLogArgs::ClientPathText: return fmt(cl.FilePath, text);
        case TQLFLogArgs::ClientFile: return fmt(cl.FileName);
        case TQLFLogArgs::Rename: return fmt(cl.FromFileName, cl.ToFileName);
        case TQLFLogArgs::TextToDir: return fmt(text + " -> " + cl.Directory);
        case TQLFLogArgs::DirToText: return fmt(cl.Directory + " -> " + text);
        case TQLFLogArgs::Connected:
            return cl.HostName.empty() ? "INFO: ftp-client connection made from IP:" + cl.PeerAddr
                                       : "INFO: ftp-client connection made from IP:" + cl.PeerAddr +
                                             " (hostname:" + cl.HostName + ")";
        case TQLFLogArgs::Banned: return fmt(std::to_string(Settings().hammerSeconds));
        case TQLFLogArgs::ClientIP: return fmt(cl.PeerAddr);
        case TQLFLogArgs::LoggedIn:
            return text.empty() ? "INFO: logged in." : "INFO: logged in anonymously with login/password: " + text;
        case TQLFLogArgs::Disconnected:
            // The duration is the time since ConnectedDate, in the same day-based units as Now().
            return cl.Logged ? "INFO: user disconnected gracefully. (" + QLFFormatHMS(Now() - cl.ConnectedDate) + ")"
                             : "INFO: user disconnected gracefully.";
        case TQLFLogArgs::FolderCreated: {
            std::string t = text;
            while (t.size() > 1 && t.back() == '/') t.pop_back();
            return fmt(platform::ExtractFileName(t), platform::ExtractFileDir(t));
        }
        case TQLFLogArgs::Password:
            return Settings().showPassword ? "PROTOCOL::CLIENT-TO-SERVER: PASS " + text
                                           : "PROTOCOL::CLIENT-TO-SERVER: PASS ********";
        case TQLFLogArgs::Online: return fmt(text, std::to_string(Settings().port));
        case TQLFLogArgs::None: return "";
    }
    return "";
}

void TQLFLogging::LogIt(const TQLFLoggingFtpInfo* Client, int LogAction, bool bOnlyScreen, const std::string& Extended) {
    try {
        // Out-of-range kinds are logged as UNKNOWN instead of indexing past the kind table.
        if (LogAction < 0 || LogAction >= kQLFLogTypeCount) LogAction = QLFLogAction_UNKNOWN;
        const TQLFLogKindRow& row = QLFLogKindRow(LogAction);
        const Cached& c = Settings();
        const bool hasSession = Client && Client->Session;
        // The session's IP filters apply only when a session exists; otherwise both destinations
        // start as allowed.
        bool screen = hasSession ? Client->IsIPLoggedToScreen : true;
        bool file = hasSession ? Client->IsIPLoggedToFile : true;
        switch (row.dest) {
            case TQLFLogDest::Switch:
                screen = screen && c.screenSwitch[row.sw];
                file = file && c.fileSwitch[row.sw];
                break;
            case TQLFLogDest::SwitchNoIP:
                screen = c.screenSwitch[row.sw];
                file = c.fileSwitch[row.sw];
                break;
            case TQLFLogDest::ShowMDTM:
                screen = screen && c.showMDTM;
                file = file && c.showMDTM;
                break;
            case TQLFLogDest::Always: screen = file = true; break;
            case TQLFLogDest::None: screen = file = false; break;
            case TQLFLogDest::ScreenOnly: file = false; screen = true; break;
            case TQLFLogDest::FileOnly: screen = false; file = true; break;
            case TQLFLogDest::WhenTracing: screen = file = QLFTraceOn(); break;
        }
        // Kinds without arguments produce nothing at all, even when their destination is Always.
        if (row.args == TQLFLogArgs::None) return;
        const std::string msg = Message(Client, LogAction, Extended);
        int32_t color = row.color == TQLFLogColor::Red    ? kQLFColorRed
                        : row.color == TQLFLogColor::Gray   ? kQLFColorGray
                        : row.color == TQLFLogColor::Server ? c.colorServer
                        : row.color == TQLFLogColor::Client ? c.colorClient
                                                            : c.colorDefault;
        const std::string line = ComposeLine(Client, LogAction, msg);
        screen = screen && c.toScreen;
        // The master switches come last, so they override every row destination, and bOnlyScreen
        // keeps the line out of the file.
        file = file && c.toFile && !bOnlyScreen;
        if (FQLFConsoleLog) {
            if (screen)
                FQLFConsoleLog->Add(LogAction, color, line);
            else if ((LogAction >= 45 && LogAction <= 48) || (LogAction >= 53 && LogAction <= 55))
                FQLFConsoleLog->Add(LogAction, kQLFColorWindowDefault, line);
        }
        // Besides red lines, these listed kinds always go to the error pane. DEBUG goes there only
        // when it was sent to the screen or the file.
        static const int kErrorKinds[] = {33, 39, 41, 64, 68, 70, 71, 73, 75, 78, 81, 83};
        bool toPane = (color == kQLFColorRed && LogAction != QLFLogAction_DEBUG) ||
                      std::find(std::begin(kErrorKinds), std::end(kErrorKinds), LogAction) != std::end(kErrorKinds) ||
                      (LogAction == QLFLogAction_DEBUG && (screen || file));
        if (toPane && FLogWatchErrors) FLogWatchErrors->InsertTop(LogAction, color, line);
        // The echo kinds are skipped so trace output fed back into this log is not traced again.
        if (LogAction != QLFLogAction_TQLFLoggingDebug_EchoBack && LogAction != QLFLogAction_DEBUG_ECHOTOUIONLY &&
            QLFTraceOn()) {
            // Showing passwords is a choice for the main log only.
            std::string traced = line;
            // For the PASS kind the typed text is the password; for other kinds it is the client's
            // stored password.
            const std::string& secret = LogAction == QLFLogAction_FTPClient_Protocol_FromClient_PASSWD
                                            ? Extended
                                            : (Client ? Client->Password : std::string());
            if (c.showPassword && !secret.empty())
                for (size_t p; (p = traced.find(secret)) != std::string::npos;) traced.replace(p, secret.size(), "*****");
            QLFTrace("LOG: ", traced);
        }
        // The file write is last, so the console and the trace see a line even when the file write
        // fails.
        if (file) WriteFile(line);
    } catch (...) {
        // logging never takes the server down
    }
}

// Without an open file the line is dropped.
void TQLFLogging::WriteFile(const std::string& line) {
    if (hLogFile < 0) return;
    const bool wasEmpty = FPending.empty();
    FPending.append(line).append("\r\n");
    // A full 64 KiB buffer, or unbuffered mode, writes at once. Otherwise OnFlushWanted fires only
    // for the first line of a batch, so a single flush request covers the whole batch.
    if (!FBuffered || FPending.size() >= 65536)
        Flush();
    else if (wasEmpty && OnFlushWanted)
        OnFlushWanted();
}

void TQLFLogging::Flush() {
    if (FPending.empty() || hLogFile < 0) return;
    std::string out;
    // The buffer is emptied before the write. On failure the handle is set to -1 before LogIt
    // runs, so the error line does not loop back into this file; that LogIt call is also
    // screen-only. A partial write counts as a failure, and its data is dropped.
    out.swap(FPending);
    if (platform::FileWrite(hLogFile, out.data(), long(out.size())) == long(out.size())) return;
    const std::string err = platform::FileErrorText(errno);
    platform::FileClose(hLogFile);
    hLogFile = -1;
    const std::string msg = "Unable to write to file:[" + MainLogFileName + "], GetLastOSErrorText:[" + err + "]";
    LogIt(nullptr, QLFLogAction_LOG_ERROR, true, msg);
    if (FOnError) FOnError(this, msg);
}

// --- file name, start, stop, rotate ---------------------------------------------------

std::string TQLFLogging::MakeLogFileName() const {
    const std::string path = FSettings.LogOptions_PathToLogFile();
    const std::string dir = platform::IncludeTrailingSlash(platform::ExtractFileDir(path));
    std::string name = platform::ExtractFileName(path), ext;
    // A dot at position 0 keeps the whole name, so ".log" gets no extension split.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    tm t{};
    DateTimeToTm(Now(), &t);
    tm sunday{};
    // Subtracting tm_wday days gives this week's Sunday, which methods 2 and 6 use as the file's
    // date.
    DateTimeToTm(Now() - t.tm_wday, &sunday);
    static const char* const kFormats[] = {"", "-%d-%b-%Y", "", "-%b-%Y", "-%Y", "-%Y%m%d", "", "-%Y%m", "-%Y%m%d%H"};
    int method = FSettings.LogOptions_LoggingMethod();
    std::string suffix;
    // Method 0, or any value outside 1 to 8, adds no suffix. Method 7 turns "dir/ftp.log" into
    // "dir/ftp-YYYYMM.log" with the current year and month.
    if (method == 2)
        suffix = Strf(sunday, "-%d-%b-%Y");
    else if (method == 6)
        suffix = Strf(sunday, "-%Y%m%d");
    else if (method > 0 && method < 9)
        suffix = Strf(t, kFormats[method]);
    return dir + name + suffix + ext;
}

bool TQLFLogging::Start() {
    MainLogFileName = MakeLogFileName();
    platform::ForceDirectories(platform::ExtractFileDir(MainLogFileName));
    int err = 0;
    // The file is opened for appending, so restarting on the same name continues the existing log.
    hLogFile = platform::FileOpenAppend(MainLogFileName, &err);
    if (hLogFile < 0) {
        // The file is not open yet, so this error reaches the screen only. Stop then logs OFF and
        // fires OnStop before OnError.
        LogIt(nullptr, QLFLogAction_LOG_ERROR, false,
              "LOG: Unable to write data to file-log., file:[" + MainLogFileName + "] GetLastOSErrorText():[" +
                  platform::FileErrorText(err) + "]");
        Stop();
        if (FOnError) FOnError(this, "LOG: Unable to write data to file-log.");
        return false;
    }
    // These lines reach the new file, because hLogFile is already valid.
    LogIt(nullptr, QLFLogAction_LOG_ROTATE, false, "LOG: Writing to file-log, file:[" + MainLogFileName + "]");
    LogIt(nullptr, QLFLogAction_LOG_ROTATE, false, "LOG: File-Logging is ON., file:[" + MainLogFileName + "]");
    if (FOnStart) FOnStart(this, "LOGGING is ON");
    return true;
}

void TQLFLogging::Stop() {
    const std::string old = MainLogFileName;
    if (hLogFile >= 0) {
        // Logged before the flush and close so the OFF line ends up in the file being closed.
        LogIt(nullptr, QLFLogAction_LOG_INFO, false, "LOG: File-Logging is OFF.");
        Flush();
        if (hLogFile >= 0) platform::FileClose(hLogFile);
        hLogFile = -1;
    }
    MainLogFileName.clear();
    const std::string text = "LOG: File-Logging is OFF., file:[" + old + "]";
    // The file is closed by now, so the file name appears on screen only.
    LogIt(nullptr, QLFLogAction_LOG_ROTATE, true, text);
    if (FOnInfo) FOnInfo(this, text);
    if (FOnStop) FOnStop(this, "LOGGING is OFF");
}

void TQLFLogging::Rotate() {
    try {
        if (!Settings().toFile) return;
        const std::string next = MakeLogFileName();
        // Nothing happens until the derived name changes, for example when a daily method reaches
        // a new day.
        if (next == MainLogFileName) return;
        const std::string old = MainLogFileName;
        // Written while the old file is still open, so the old log records the hand-over; the
        // summary after a successful Start goes into the new one.
        LogIt(nullptr, QLFLogAction_LOG_ROTATE, false, "LOG: Rotating log-file: " + old);
        if (FOnRotateSuccess) FOnRotateSuccess(this, "LOG: Rotating log-file: " + old);
        Stop();
        if (Start()) {
            LogIt(nullptr, QLFLogAction_LOG_ROTATE, false,
                  "LOG: Rotating log-file. old-log-file:'" + old + "' new-log-file:'" + MainLogFileName + "'.");
        } else {
            // Reports the derived name, since Start failed and left MainLogFileName cleared.
            const std::string msg = "LOG: Unable to write data to file-log. in file:[" + next + "]";
            LogIt(nullptr, QLFLogAction_LOG_ERROR, false, msg);
            if (FOnRotateError) FOnRotateError(this, msg);
        }
    } catch (...) {
        LogIt(nullptr, QLFLogAction_LOG_ROTATE_ERROR, false, "LOG: Error rotating file-log.");
    }
}
