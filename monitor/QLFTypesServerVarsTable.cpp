/*
 * Defines the table of named server variables and the helpers that compute each value from a
 * TQLFServerVarsToStr snapshot. Each row pairs a name with a function that writes the value and
 * returns false when the value's source is missing. The templates N, T, Clock, StorageFile and
 * FilePart build most row functions at compile time from small source getters, a unit divisor and
 * a number form. Numeric getters return an empty optional when their session, account, stats or
 * server object is absent. The snapshot's Compute walks the fixed rows, then the per-drive values
 * from QLFServerVarDriveValues, then the late rows.
 */
#include "monitor/QLFTypesServerVarsTable.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFTypesSettings.h"
#include "ftp/qftp_ftpsrv.h"
#include "ftp/qftp_ftpsrvc.h"
#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "monitor/QLFTypesStats.h"
#include "platform/file_io.h"
#include "platform/sysinfo.h"
#include "platform/system.h"
#include "platform/text.h"

#ifndef QF_VERSION
#define QF_VERSION "0.0.0"
#endif

namespace {

using S = TQLFServerVarsToStr;
using Num = std::optional<double>;
namespace F = QLFVarFormat;

// Byte cap passed to ReadRegularFile for every text file whose content becomes a value, such as
// the top-stat and welcome files.
constexpr size_t kMaxFileBytes = 1 << 20;  // a text file read into a value
// Divisors indexed by Unit, so this order must match the enum below: B divides by 1, KB by 1024,
// MB by 1024², GB by 1024³.
constexpr double kUnit[] = {1.0, 1024.0, 1048576.0, 1073741824.0};
enum Unit { B, KB, MB, GB };
// Fixed2, Fixed3 and Fixed0 give that many decimals, Int rounds to a whole number, and General
// drops trailing zeros. GeneralRounded rounds first and then applies the General form.
enum Form { Fixed2, Fixed3, Fixed0, Int, General, GeneralRounded };

// Formats a value that N has already divided by its unit divisor. With GeneralRounded, 2.6 becomes
// "3", and 2.5 becomes "2" under the default round-to-even mode.
std::string Format(double x, Form f) {
    switch (f) {
        case Fixed2: return F::Fixed(x, 2);
        case Fixed3: return F::Fixed(x, 3);
        case Fixed0: return F::Fixed(x, 0);
        case Int: return F::Integer(x);
        case General: return F::General(x);
        case GeneralRounded: return F::General(std::nearbyint(x));
    }
    return "";
}

// A number from Src in a unit and form; "N/A" when On says the feature is off.
template <auto Src, Unit U, Form Fm, auto On = nullptr>
bool N(const S& s, std::string& v) {
    // On defaults to nullptr, and only a real checker is compiled in and called. So rows without a
    // feature flag never show "N/A".
    if constexpr (!std::is_null_pointer_v<decltype(On)>)
        if (!On(s)) {
            v = "N/A";
            return true;
        }
    // An absent source makes the row return false, so the caller keeps the name's existing value.
    Num x = Src(s);
    if (!x) return false;
    // For example, a quota usage of 3145728 with MB and General gives 3145728 / 1048576 = 3, shown
    // as "3".
    v = Format(*x / kUnit[U], Fm);
    return true;
}

// A snapshot field as it is.
template <auto Field>
bool T(const S& s, std::string& v) {
    // Copies the snapshot member through the pointer-to-member and always succeeds, so an empty
    // field gives an empty value rather than keeping the name.
    v = s.*Field;
    return true;
}

// A date-time form of the current time.
template <const char* Fmt>
bool Clock(const S& s, std::string& v) {
    // Now() is cached on the snapshot, so every clock name in one expansion shows the same
    // instant.
    v = F::DateTime(s.Now(), Fmt);
    return true;
}

std::string FileText(const std::string& path) {
    std::string text;
    // An unreadable, missing or non-regular file gives an empty string instead of failing the row.
    return platform::ReadRegularFile(path, &text, kMaxFileBytes) ? text : "";
}

template <const char* Name>
bool StorageFile(const S& s, std::string& v) {
    const std::string dir = s.StorageDir();
    // Without a storage directory the value is empty. Otherwise the file is looked up directly
    // under that directory.
    v = dir.empty() ? "" : FileText(platform::IncludeTrailingSlash(dir) + Name);
    return true;
}

// --- path parts of the transfer file (POSIX paths; short names are the long ones)

std::string DirPart(const std::string& p) { return p.substr(0, p.rfind('/') + 1); }  // "" without "/"
// When there is no "/", rfind returns npos and npos + 1 wraps to 0, so the whole string is the
// name. For "/pub/a.tar.gz" this gives "a.tar.gz".
std::string NamePart(const std::string& p) { return p.substr(p.rfind('/') + 1); }
// Only the last dot counts and the dot is kept: "/pub/a.tar.gz" gives ".gz". A name such as
// ".profile" counts entirely as its extension.
std::string ExtPart(const std::string& p) {
    std::string n = NamePart(p);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? "" : n.substr(dot);
}
// A lone "/" is kept, so the root never becomes empty.
std::string NoTrailingSlash(std::string p) {
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
// "/pub/a.txt" gives "/pub", while "/a.txt" gives "/" because the root keeps its slash.
std::string DirNoSlash(const std::string& p) {
    std::string d = DirPart(p);
    return d == "/" ? d : NoTrailingSlash(d);
}

// StripSlash drops a folder's trailing "/" first, so NamePart of "/pub/new/" yields "new" and
// DirPart yields "/pub/".
template <std::string (*Part)(const std::string&), bool StripSlash = false>
bool FilePart(const S& s, std::string& v) {
    // The shown name depends on the mode that ResolveWith set: either the physical path or the
    // path as the client sees it.
    const std::string& name = s.ShownFileName();
    v = Part(StripSlash ? NoTrailingSlash(name) : name);
    return true;
}
// ".gz" becomes ".GZ"; a name without a dot gives "".
std::string FileExtUpper(const std::string& p) { return platform::text::ToUpper(ExtPart(p)); }
// Removes as many trailing characters as the extension is long: "a.tar.gz" gives "a.tar".
std::string FileNoExt(const std::string& p) {
    std::string n = NamePart(p);
    return n.substr(0, n.size() - ExtPart(p).size());
}
std::string Same(const std::string& p) { return p; }

// --- sources

const TQLFOnlineUser* Sess(const S& s) { return s.QLFOnlineUser; }
// The account comes from the snapshot, which may have taken it from the context or from the
// session.
const TQLFUserAcct* Acct(const S& s) { return s.QLFUserAcct; }

// Each session source is empty without a session, so its rows keep their names. Totals add the up
// and down counters as doubles.
Num SessBytesUp(const S& s) { return Sess(s) ? Num(double(Sess(s)->FStatsBytesUp)) : std::nullopt; }
Num SessBytesDown(const S& s) { return Sess(s) ? Num(double(Sess(s)->FStatsBytesDown)) : std::nullopt; }
Num SessBytesTot(const S& s) {
    return Sess(s) ? Num(double(Sess(s)->FStatsBytesUp) + double(Sess(s)->FStatsBytesDown)) : std::nullopt;
}
Num SessFilesUp(const S& s) { return Sess(s) ? Num(double(Sess(s)->FStatsFilesUp)) : std::nullopt; }
Num SessFilesDown(const S& s) { return Sess(s) ? Num(double(Sess(s)->FStatsFilesDown)) : std::nullopt; }
Num SessFilesTot(const S& s) {
    return Sess(s) ? Num(double(Sess(s)->FStatsFilesUp) + double(Sess(s)->FStatsFilesDown)) : std::nullopt;
}
// Account file counts come from the account's stored statistics and are absent without an account.
Num AcctFilesUp(const S& s) { return Acct(s) ? Num(Acct(s)->Stat.FilesUp) : std::nullopt; }
Num AcctFilesDown(const S& s) { return Acct(s) ? Num(Acct(s)->Stat.FilesDown) : std::nullopt; }
Num AcctFilesTot(const S& s) { return Acct(s) ? Num(Acct(s)->Stat.FilesUp + Acct(s)->Stat.FilesDown) : std::nullopt; }
// The current session's bytes (zero without a session) are added to the account's stored KBUp
// figure. The result is absent only when there is no account.
Num AllBytesUp(const S& s) {
    return Acct(s) ? Num(SessBytesUp(s).value_or(0) + Acct(s)->Stat.KBUp) : std::nullopt;
}
Num AllBytesDown(const S& s) {
    return Acct(s) ? Num(SessBytesDown(s).value_or(0) + Acct(s)->Stat.KBDown) : std::nullopt;
}

// These read snapshot fields that always exist. The constructor fills them only for a logged-in
// session with a client, so other snapshots show the fields' initial values.
Num LastSpeed(const S& s) { return double(s.fQLFOnlineUserStatsLastXferSpeed); }
bool RatioOn(const S& s) { return s.bOnlineUserPrivateP2PRatioEnabled; }
Num RatioUp(const S& s) { return double(s.iOnlineUserPrivateP2PRatioUploadValue); }
Num RatioDown(const S& s) { return double(s.iOnlineUserPrivateP2PRatioDownloadValue); }
Num RatioCredit(const S& s) { return s.fOnlineUserPrivateP2PRatioCreditValue; }
bool QuotaOn(const S& s) { return s.bOnlineUserDiskQuotaEnabled; }
Num QuotaUsed(const S& s) { return s.fOnlineUserDiskQuotaUsage; }
Num QuotaMax(const S& s) { return s.fOnlineUserDiskQuotaMax; }
// Remaining quota is max minus usage and can be negative when usage exceeds the maximum.
Num QuotaLeft(const S& s) { return s.fOnlineUserDiskQuotaMax - s.fOnlineUserDiskQuotaUsage; }

// Connected minutes and seconds are read from the client and are absent without one.
Num ConMins(const S& s) { return s.Client ? Num(s.Client->ConMins) : std::nullopt; }
Num ConSecs(const S& s) { return s.Client ? Num(s.Client->ConSecs) : std::nullopt; }

const TQLFStatVars* Stats(const S& s) { return s.FQLFStatVars; }
// Wraps a getter over the stats object into a source that is empty when the snapshot has no stats.
template <auto Get>
Num Stat(const S& s) {
    return Stats(s) ? Num(double(Get(*Stats(s)))) : std::nullopt;
}
double StClientNow(const TQLFStatVars& t) { return t.Connections.ClientNow; }
// Last24H is a call, unlike the plain fields in the neighbouring getters.
double StLast24H(const TQLFStatVars& t) { return double(t.Connections.Last24H()); }
double StSecs(const TQLFStatVars& t) { return t.UptimeData.Secs; }
double StMins(const TQLFStatVars& t) { return t.UptimeData.Mins; }
double StHours(const TQLFStatVars& t) { return t.UptimeData.Hours; }
double StDays(const TQLFStatVars& t) { return t.UptimeData.Days; }
double StUp(const TQLFStatVars& t) { return t.Transfers.Uploaded; }
double StDown(const TQLFStatVars& t) { return t.Transfers.Downloaded; }
double StAll(const TQLFStatVars& t) { return t.Transfers.Uploaded + t.Transfers.Downloaded; }
double StSessUp(const TQLFStatVars& t) { return t.UptimeData.KBUp; }
double StSessDown(const TQLFStatVars& t) { return t.UptimeData.KBDown; }
double StSessAll(const TQLFStatVars& t) { return t.UptimeData.KBUp + t.UptimeData.KBDown; }
double StFilesUp(const TQLFStatVars& t) { return t.UptimeData.FilesUp; }
double StFilesDown(const TQLFStatVars& t) { return t.UptimeData.FilesDown; }
double StFilesAll(const TQLFStatVars& t) { return t.UptimeData.FilesUp + t.UptimeData.FilesDown; }
double StMem(const TQLFStatVars& t) { return double(t.MachineSpecs.Mem); }
double StAvg(const TQLFStatVars& t) {
    // Average speed in KB per second from session KB over uptime seconds. The added 0.1 keeps the
    // divisor above zero right after start.
    return (t.UptimeData.KBDown + t.UptimeData.KBUp) / 1024.0 / (double(t.UptimeData.UptimeSeconds()) + 0.1);
}

// Both server-wide sources are absent when the context has no server object.
Num GlobalSpeed(const S& s) { return s.Ctx.Server ? Num(double(s.Ctx.Server->GlobalSpeed.AvgSpeed())) : std::nullopt; }
Num GlobalBytes(const S& s) { return s.Ctx.Server ? Num(s.Ctx.Server->GlobalBytes) : std::nullopt; }
// The count of listed sessions is absent without a session list.
Num SessionCount(const S& s) { return s.FQLFOnlineUserList ? Num(s.FQLFOnlineUserList->Count()) : std::nullopt; }

// Free bytes of the file system of the connection's current directory; none
// when the directory lies on no real file system.
std::optional<int64_t> ClientDirFree(const S& s) {
    int64_t bytes = 0;
    // Any of three cases gives no value: no client, a directory that maps to no real mount point,
    // or a failed free-space query.
    if (!s.Client || platform::RealMountPointOf(s.sClientDirectory).empty() ||
        !platform::DiskFreeBytes(s.sClientDirectory, &bytes))
        return std::nullopt;
    return bytes;
}
// Feeds the %DFREEKB, %DFREEMB and %DFREEGB rows, so they show 0.000 rather than keeping their
// names when no free count exists.
Num DirFreeOrZero(const S& s) { return double(ClientDirFree(s).value_or(0)); }

// The context's mapping turns a physical directory into the one shown to the client. Without it
// only a trailing slash is removed.
std::string ShownDir(const S& s, const std::string& dir) {
    if (s.Ctx.ShownPath) return s.Ctx.ShownPath(s.Client, dir);
    return NoTrailingSlash(dir);
}

// Renders seconds as weeks, days within the week, then h:m:s, each at least two digits: 90061
// gives "00w01d01:01:01".
std::string Uptime(int64_t secs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2.2lldw%2.2lldd%2.2lld:%2.2lld:%2.2lld", (long long)(secs / 604800),
                  (long long)(secs / 86400 % 7), (long long)(secs / 3600 % 24), (long long)(secs / 60 % 60),
                  (long long)(secs % 60));
    return buf;
}

// "10.0.0.7" -> "010.000.000.007"; empty unless four numbers.
std::string ZeroPaddedIP(const std::string& ip) {
    // Builds the output one part at a time and counts the parts so that anything other than four
    // parts is rejected.
    std::string out, part;
    int parts = 0;
    // The loop runs one step past the end so the last part is closed like the ones ended by ".".
    for (size_t i = 0; i <= ip.size(); ++i) {
        if (i < ip.size() && ip[i] != '.') {
            // Non-digits are rejected, and the 9-digit cap keeps std::stoi within int range.
            if (!std::isdigit(uint8_t(ip[i])) || part.size() >= 9) return "";
            part += ip[i];
            continue;
        }
        // An empty part from a leading, doubled or trailing dot, or a fifth part, rejects the
        // whole address.
        if (part.empty() || ++parts > 4) return "";
        char buf[16];
        // "%.3d" pads each part to three digits. Values over 999 keep all their digits, and a "."
        // precedes every part but the first.
        std::snprintf(buf, sizeof buf, "%s%.3d", parts > 1 ? "." : "", std::stoi(part));
        out += buf;
        part.clear();
    }
    // Three parts or fewer, such as "10.0.7", give "".
    return parts == 4 ? out : "";
}

// An account name may only name a file in the storage directory itself.
bool SafeFileNamePart(const std::string& n) {
    // Rejects empty, "." and "..", and any name holding "/" or a NUL character, so the welcome
    // file stays inside the storage directory.
    return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Formats are named char arrays because only objects with linkage can be Clock and StorageFile
// template arguments.
constexpr char kFmtTimeEx[] = "%H%M%S", kFmtTime24[] = "%H:%M:%S", kFmtTime[] = "%X", kFmtDate[] = "%x",
               kFmtYMD[] = "%Y-%m-%d", kFmtMDY[] = "%m-%d-%Y", kFmtDMY[] = "%d-%m-%Y", kFmtDateEx[] = "%m%d%Y";
constexpr char kTopDay[] = "qfftpserver-topstat-day.ini", kTopWeek[] = "qfftpserver-topstat-week.ini",
               kTopMonth[] = "qfftpserver-topstat-month.ini", kTopAll[] = "qfftpserver-topstat-all.ini";

bool ServerIPs(const S& s, std::string& v) {
    if (!s.FQLFSettings) return false;
    const TQLFStringList& l = s.FQLFSettings->DynIP_LastDetectedIPList();
    v.clear();
    for (int i = 0; i < l.Count(); ++i) v += (i ? "," : "") + l[i];
    return true;
}

// A speed of zero or less shows as "0". Otherwise the speed is scaled with three decimals, so 1536
// bytes per second at KB gives "1.500".
bool FileSpeedScaled(const S& s, std::string& v, Unit u) {
    double x = s.fQLFOnlineUserStatsLastXferSpeed;
    v = x > 0 ? F::Fixed(x / kUnit[u], 3) : "0";
    return true;
}

// Among names of equal length, row order is the order in which replacement and listing happen,
// because ResolveWith sorts only by length and the sort is stable. The QLF_BKMG and QLF_KMG macros
// insert the unit between the prefix and suffix: QLF_KMG("%SERVER", "UP", ...) gives %SERVERKBUP,
// %SERVERMBUP and %SERVERGBUP. QLF_KMG("%DFREE", "", ...) gives %DFREEKB and its siblings.
const TQLFServerVarRow kFixedRows[] = {
    {"%MAXUSERS", false, [](const S& s, std::string& v) {
         if (!s.FQLFSettings) return false;
         // A limit of zero shows as "UNLIMITED"; any other value prints as an integer.
         int32_t m = s.FQLFSettings->SystemMaxNumberOfUsers();
         v = m == 0 ? "UNLIMITED" : std::to_string(m);
         return true;
     }},
    {"%LOCALIP", false, T<&S::sClientLocalIP>},
    {"%S_IP", false, ServerIPs},
    {"%TOPDAY", true, StorageFile<kTopDay>},
    {"%TOPWEEK", true, StorageFile<kTopWeek>},
    {"%TOPMONTH", true, StorageFile<kTopMonth>},
    {"%TOPALL", true, StorageFile<kTopAll>},
    {"%WELCOMEIP", true, [](const S& s, std::string& v) {
         const std::string dir = s.StorageDir();
         // Reads "Welcome_<local IP>.txt" from the storage directory, where the IP is the address
         // the client connected to. A missing file gives "".
         v = dir.empty() ? "" : FileText(platform::IncludeTrailingSlash(dir) + "Welcome_" + s.sClientLocalIP + ".txt");
         return true;
     }},
    {"%WELCOMEUNAME", true, [](const S& s, std::string& v) {
         // Without a session this row returns false, so the name stays in the text.
         if (!s.QLFOnlineUser) return false;
         const std::string dir = s.StorageDir(), name = s.QLFOnlineUser->FAccountName;
         // An account name that SafeFileNamePart rejects gives "" and is never used to build a
         // path.
         v = dir.empty() || !SafeFileNamePart(name)
                 ? ""
                 : FileText(platform::IncludeTrailingSlash(dir) + "Welcome_" + name + ".txt");
         return true;
     }},
    {"%CNOW", false, N<SessionCount, B, Int>},
    {"%CALL", false, N<Stat<StClientNow>, B, Int>},
    {"%C24H", false, N<Stat<StLast24H>, B, Int>},
    {"%CLIENTIP_000", false, [](const S& s, std::string& v) {
         // Always succeeds, so an address that is not four dotted numbers yields an empty value.
         v = ZeroPaddedIP(s.sClientPeerAddr);
         return true;
     }},
    {"%CLIENTIP", false, T<&S::sClientPeerAddr>},
    {"%CLIENTLOGIN", false, T<&S::sClientLogin>},
    // A password is never shown, whatever the text asks for.
    {"%CLIENTPASSWORD", false, [](const S&, std::string& v) {
         v = S::kMaskedSecret;
         return true;
     }},
    {"%CLIENTNAME", false, T<&S::sOnlineUserAcctName>},
    {"%CLIENTGROUP", false, T<&S::sGroupAcctGroupName>},
    {"%UINAME", false, T<&S::sUserAcctUserInfName>},
    {"%UIADDRESS", false, T<&S::sUserAcctUserInfAddress>},
    {"%UICITY", false, T<&S::sUserAcctUserInfCity>},
    {"%UIPHONEHOME", false, T<&S::sUserAcctUserInfPhoneHome>},
    {"%UIPHONEWORK", false, T<&S::sUserAcctUserInfPhoneWork>},
    {"%UIFAX", false, T<&S::sUserAcctUserInfFax>},
    {"%UIEMAIL", false, T<&S::sUserAcctUserInfEmail>},
    {"%UINOTES", false, T<&S::sUserAcctUserInfNotes>},
    {"%UNAME", false, T<&S::sOnlineUserAcctName>},
    {"%UFILESPEEDKB", false, [](const S& s, std::string& v) { return FileSpeedScaled(s, v, KB); }},
    {"%UFILESPEEDMB", false, [](const S& s, std::string& v) { return FileSpeedScaled(s, v, MB); }},
    {"%UFILESPEED", false, N<LastSpeed, B, Fixed0>},
    {"%UID", false, T<&S::sOnlineUserConnID>},
    {"%UIP", false, T<&S::sClientPeerAddr>},
    {"%UHOSTNAME", false, T<&S::sClientHostName>},
    {"%UTIMEOUT", false, [](const S& s, std::string& v) {
         // The timeout prints as an unsigned number, or as "N/A" when the tweak is off.
         v = s.bOnlineUserTweakTimeOutEnabled ? std::to_string(s.iOnlineUserTweakTimeOutValue) : "N/A";
         return true;
     }},
    {"%USPEEDLIMIT", false, [](const S& s, std::string& v) {
         // Send and receive limits are converted from bytes to whole KB: 2048 and 1024 give "2/1".
         v = s.bClientMaxSpeedEnabled
                 ? F::Fixed(s.iClientMaxSpeedSnd / 1024.0, 0) + "/" + F::Fixed(s.iClientMaxSpeedRcv / 1024.0, 0)
                 : "UNLIMITED";
         return true;
     }},
    {"%UHOME", false, [](const S& s, std::string& v) {
         // An empty home directory makes the row return false so the name is kept. The
         // current-directory row below works the same way.
         if (s.sClientHomeDir.empty()) return false;
         v = ShownDir(s, s.sClientHomeDir);
         return true;
     }},
    {"%UCURRENTDIR", false, [](const S& s, std::string& v) {
         if (s.sClientDirectory.empty()) return false;
         v = ShownDir(s, s.sClientDirectory);
         return true;
     }},
    {"%URATIOUP", false, N<RatioUp, B, Int, RatioOn>},
    {"%URATIODOWN", false, N<RatioDown, B, Int, RatioOn>},
    {"%URATIOCREDITKB", false, N<RatioCredit, KB, GeneralRounded, RatioOn>},
    {"%URATIOCREDITMB", false, N<RatioCredit, MB, GeneralRounded, RatioOn>},
    {"%URATIOCREDITGB", false, N<RatioCredit, GB, GeneralRounded, RatioOn>},
    {"%URATIOCREDIT", false, N<RatioCredit, B, GeneralRounded, RatioOn>},
    {"%URATIO", false, [](const S& s, std::string& v) {
         // Shows the raw upload and download parts, such as "1/3", or "N/A" when the ratio is off.
         v = RatioOn(s) ? std::to_string(s.iOnlineUserPrivateP2PRatioUploadValue) + "/" +
                              std::to_string(s.iOnlineUserPrivateP2PRatioDownloadValue)
                        : "N/A";
         return true;
     }},
    {"%UQUOTACURRENTKB", false, N<QuotaUsed, KB, General, QuotaOn>},
    {"%UQUOTACURRENTMB", false, N<QuotaUsed, MB, General, QuotaOn>},
    {"%UQUOTACURRENTGB", false, N<QuotaUsed, GB, General, QuotaOn>},
    {"%UQUOTAMAXKB", false, N<QuotaMax, KB, General, QuotaOn>},
    {"%UQUOTAMAXMB", false, N<QuotaMax, MB, General, QuotaOn>},
    {"%UQUOTAMAXGB", false, N<QuotaMax, GB, General, QuotaOn>},
    {"%UQUOTAMAX", false, N<QuotaMax, B, General, QuotaOn>},
    {"%UQUOTA", false, N<QuotaLeft, KB, General, QuotaOn>},
    {"%FUPALL", false, N<AcctFilesUp, B, Int>},
    {"%FDOWNALL", false, N<AcctFilesDown, B, Int>},
    {"%FTOTALL", false, N<AcctFilesTot, B, Int>},
    {"%FUP", false, N<SessFilesUp, B, Int>},
    {"%FDOWN", false, N<SessFilesDown, B, Int>},
    {"%FTOT", false, N<SessFilesTot, B, Int>},
#define QLF_BKMG(pre, post, src)                                                                 \
    {pre "B" post, false, N<src, B, Fixed2>}, {pre "KB" post, false, N<src, KB, Fixed2>},       \
        {pre "MB" post, false, N<src, MB, Fixed2>}, {pre "GB" post, false, N<src, GB, Fixed2>}
#define QLF_KMG(pre, post, src, form)                                                              \
    {pre "KB" post, false, N<src, KB, form>}, {pre "MB" post, false, N<src, MB, form>},           \
        {pre "GB" post, false, N<src, GB, form>}
    QLF_BKMG("%", "DOWNALL", AllBytesDown),
    QLF_BKMG("%", "UPALL", AllBytesUp),
    QLF_BKMG("%", "UP", SessBytesUp),
    QLF_BKMG("%", "DOWN", SessBytesDown),
    QLF_BKMG("%", "TOT", SessBytesTot),
    {"%TMIN", false, N<ConMins, B, Int>},
    {"%TSEC", false, N<ConSecs, B, Int>},
    {"%TIME_EX", false, Clock<kFmtTimeEx>},
    {"%TIME_24H", false, Clock<kFmtTime24>},
    {"%TIME", false, Clock<kFmtTime>},
    {"%SITEWHO", true, [](const S& s, std::string& v) {
         // QLFServerVarSiteWho dereferences the list, so this check must come first.
         if (!s.FQLFOnlineUserList) return false;
         v = QLFServerVarSiteWho(s);
         return true;
     }},
    {"%LOGFILEOLD", false, [](const S&, std::string&) { return false; }},
    {"%LOGFILE", false, [](const S& s, std::string& v) {
         if (!s.Ctx.Logging) return false;
         // Returns the main log file name as stored. %LOGFILEOLD, just above, always keeps its
         // name.
         v = s.Ctx.Logging->MainLogFileName;
         return true;
     }},
    {"%PCPROC", false, [](const S& s, std::string& v) {
         // CPU and OS rows print the stats text as is and keep their names without stats.
         if (!Stats(s)) return false;
         v = Stats(s)->MachineSpecs.CPU;
         return true;
     }},
    {"%PCRAM", false, N<Stat<StMem>, B, Int>},
    {"%PCOSVER", false, [](const S& s, std::string& v) {
         if (!Stats(s)) return false;
         v = Stats(s)->MachineSpecs.OS;
         return true;
     }},
    {"%SERVERSECS", false, N<Stat<StSecs>, B, Int>},
    {"%SERVERMINS", false, N<Stat<StMins>, B, Int>},
    {"%SERVERHOURS", false, N<Stat<StHours>, B, Int>},
    {"%SERVERDAYS", false, N<Stat<StDays>, B, Int>},
    {"%SERVERTIMEUP", false, [](const S& s, std::string& v) {
         if (!Stats(s)) return false;
         const TQLFStat_UptimeData& u = Stats(s)->UptimeData;
         char buf[64];
         // Each part is at least two digits: 3 days, 4 hours, 5 minutes and 6 seconds give "03days
         // 04:05:06".
         std::snprintf(buf, sizeof buf, "%2.2ddays %2.2d:%2.2d:%2.2d", u.Days, u.Hours, u.Mins, u.Secs);
         v = buf;
         return true;
     }},
    {"%SERVERTOTUPTIME", false, [](const S& s, std::string& v) {
         if (!Stats(s)) return false;
         // Overall uptime is rounded to whole seconds before Uptime splits it into weeks and days.
         v = Uptime(int64_t(std::nearbyint(Stats(s)->UptimeData.OverallUptime)));
         return true;
     }},
    QLF_KMG("%SERVER", "UP", Stat<StUp>, Fixed2),
    QLF_KMG("%SERVER", "DOWN", Stat<StDown>, Fixed2),
    QLF_KMG("%SERVER", "ALL", Stat<StAll>, Fixed2),
    {"%SERVERTIME", false, Clock<kFmtTime>},
    {"%SERVERDATE", false, Clock<kFmtDate>},
    {"%SERVERLOCALHOST", false, [](const S&, std::string& v) {
         // The product name is joined with QF_VERSION, which falls back to "0.0.0" when the build
         // does not define it.
         v = platform::LocalHostName();
         return true;
     }},
    {"%SERVERIP", false, ServerIPs},
    {"%SERVERVERSION", false, [](const S&, std::string& v) {
         v = std::string(TQLFFiles::kProductName) + " v" + QF_VERSION;
         return true;
     }},
    {"%SERVERSPEEDMB", false, N<GlobalSpeed, MB, Fixed3>},
    {"%SERVERSPEEDKB", false, N<GlobalSpeed, KB, Fixed3>},
    {"%SERVERSPEED", false, N<GlobalSpeed, B, Int>},
    QLF_KMG("%SESSION", "UP", Stat<StSessUp>, Fixed2),
    QLF_KMG("%SESSION", "DOWN", Stat<StSessDown>, Fixed2),
    QLF_KMG("%SESSION", "ALL", Stat<StSessAll>, Fixed2),
    {"%SESSIONFILESUP", false, N<Stat<StFilesUp>, B, Int>},
    {"%SESSIONFILESDOWN", false, N<Stat<StFilesDown>, B, Int>},
    {"%SESSIONFILESALL", false, N<Stat<StFilesAll>, B, Int>},
    {"%SESSIONAVG", false, N<Stat<StAvg>, B, Fixed2>},
    QLF_KMG("%SESSION", "TOTAL", GlobalBytes, Fixed2),
    {"%DISK", false, [](const S& s, std::string& v) {
         if (!s.Client) return false;
         // Relative display, set on the session or globally, hides the mount point, and so does a
         // client that has not logged in.
         bool relative = (s.QLFOnlineUser && s.QLFOnlineUser->FTweakFilesShowRelativePath) ||
                         (s.FQLFSettings && s.FQLFSettings->OptionsShowRelativePath());
         // Shows "N/A" in those cases, otherwise the real mount point of the current directory.
         v = !s.Client->Logged || relative ? "N/A" : platform::RealMountPointOf(s.sClientDirectory);
         return true;
     }},
    {"%DFREE", false, [](const S& s, std::string& v) {
         if (!s.Client) return false;
         // The count is in bytes, and -1 means no free count exists for the current directory.
         v = std::to_string(ClientDirFree(s).value_or(-1));
         return true;
     }},
    QLF_KMG("%DFREE", "", DirFreeOrZero, Fixed3),
    {"%DATE_EX_YMD", false, Clock<kFmtYMD>},
    {"%DATE_EX_MDY", false, Clock<kFmtMDY>},
    {"%DATE_EX_DMY", false, Clock<kFmtDMY>},
    {"%DATE_EX", false, Clock<kFmtDateEx>},
    {"%DATE", false, Clock<kFmtDate>},
    {"%FILENAME_8.3", false, FilePart<Same>},
    {"%FILENAME", false, FilePart<NamePart>},
    {"%FILEDIR", false, FilePart<DirNoSlash>},
    {"%FILEEXT", false, FilePart<FileExtUpper>},
    {"%FILENOEXT", false, FilePart<FileNoExt>},
    {"%FILEPATH", false, FilePart<DirPart>},
    {"%FILESIZE", false, [](const S& s, std::string& v) {
         int64_t size = -1;
         // Any file that is not a readable regular file shows as -1.
         if (!platform::RegularFileSize(s.sClientFileName_FQN, &size)) size = -1;
         v = std::to_string(size);
         return true;
     }},
    {"%FILEFULLNAME", false, FilePart<Same>},
    {"%DIRCREATED", false, FilePart<NamePart, true>},
    {"%DIRDELETED", false, FilePart<NamePart, true>},
    {"%DIRTARGET_8.3", false, FilePart<DirPart, true>},
    {"%DIRTARGET", false, FilePart<DirPart, true>},
    {"%DIR_8.3", false, FilePart<Same>},
    {"%DIRFULLNAME", false, FilePart<Same>},
#undef QLF_BKMG
#undef QLF_KMG
};

// Rows listed after the per-drive values. Compute evaluates them last.
const TQLFServerVarRow kLateRows[] = {
    {"%FILEPATH_8.3", false, FilePart<DirPart>},
};

}  // namespace

// Both spans view static arrays, so they stay valid for the whole program.
std::span<const TQLFServerVarRow> QLFServerVarFixedRows() { return kFixedRows; }
std::span<const TQLFServerVarRow> QLFServerVarLateRows() { return kLateRows; }

// Appends four pairs per drive: the name with KB, MB and GB (three decimals each), and the bare
// name with the byte count. For example, 3221225472 free bytes give "3.000" for GB.
void QLFServerVarDriveValues(const TQLFServerVarsToStr& s, std::vector<std::pair<std::string, std::string>>& out) {
    char letter = 'C';
    for (const platform::MountedDrive& d : s.Drives()) {
        // Letters run from C to Z, so at most 24 drives are listed.
        if (letter > 'Z') break;
        // The letter advances before the free-space check, so a skipped drive still uses its
        // letter and later drives keep theirs.
        const std::string name = std::string("%DFREE") + letter++;
        int64_t bytes = 0;
        // A failed query or zero free space adds no names, and those names then stay in the text.
        if (!platform::DiskFreeBytes(d.MountPoint, &bytes) || bytes <= 0) continue;
        out.emplace_back(name + "KB", F::Fixed(bytes / kUnit[KB], 3));
        out.emplace_back(name + "MB", F::Fixed(bytes / kUnit[MB], 3));
        out.emplace_back(name + "GB", F::Fixed(bytes / kUnit[GB], 3));
        out.emplace_back(name, std::to_string(bytes));
    }
}
