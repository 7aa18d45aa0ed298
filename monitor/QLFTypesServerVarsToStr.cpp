/*
 * Builds a snapshot of one connection, session, account and server stats from a context, and turns
 * templates into text by replacing variable names with computed values. Compute walks the table
 * rows and returns ordered name/value pairs. ResolveWith replaces the names found in a template,
 * longest first. ResolveAsStringList lists every pair as "NAME=value". The snapshot caches the
 * current time, the drive list and the shown file name. ResolveWith sets the file-name mode and
 * clears the cached name before each expansion. The engine entry points expand reply lines, prefix
 * them with a reply code, and send the MOTD or directory-change file line by line.
 */
#include "monitor/QLFTypesServerVarsToStr.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <numeric>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFTypesSettings.h"
#include "ftp/qftp_ftpsrvc.h"
#include "monitor/QLFLogTypes.h"
#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "monitor/QLFTypesServerVarsTable.h"
#include "platform/file_io.h"
#include "platform/sysinfo.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

// Byte cap passed to ReadRegularFile for MOTD and directory-change files.
constexpr size_t kMaxMessageFileBytes = 1 << 20;

using platform::text::Lines;

std::string JoinLines(const std::string& text, const std::string& sep) {
    std::vector<std::string> lines = Lines(text);
    // A text ending in CR or LF gets an extra empty entry, so the joined result also ends with the
    // separator.
    if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) lines.emplace_back();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? sep : "") + lines[i];
    return out;
}

// A one-line value never carries a line end into the text; a text of lines
// has CR LF between lines, so that whoever splits it finds every line.
std::string Clean(std::string v, bool multiLine) {
    if (multiLine) return JoinLines(v, "\r\n");
    // Each CR and LF becomes a space, so "a\r\nb" becomes "a  b".
    std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return v;
}

std::string Escaped(const std::string& v) {
    const std::string out = platform::text::EscapeQuotes(v);
    // Quotes are escaped first. The result is then wrapped in double quotes only when it contains
    // a space.
    return out.find(' ') == std::string::npos ? out : "\"" + out + "\"";
}

// Longer names first, equal lengths in list order.
template <class Pairs>
std::vector<size_t> ByNameLength(const Pairs& pairs) {
    // Returns indices rather than reordered pairs. Longer names go first so that %CLIENTIP cannot
    // replace the start of %CLIENTIP_000; the stable sort keeps ties in list order.
    std::vector<size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pairs[a].first.size() > pairs[b].first.size(); });
    return order;
}

}  // namespace

// --- number and date forms ---------------------------------------------------------

namespace QLFVarFormat {

std::string Fixed(double v, int decimals) {
    char buf[512];
    // std::to_chars ignores the locale, so the decimal mark is always a dot. A conversion error
    // gives "0".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : "0";
}

// Rounds with the current mode, which is to-nearest-even by default: 2.5 gives "2" and 3.5 gives
// "4".
std::string Integer(double v) { return std::to_string(int64_t(std::nearbyint(v))); }

std::string General(double v) {
    // Zero, infinity and NaN all print as "0".
    if (v == 0 || !std::isfinite(v)) return "0";
    const int exp10 = int(std::floor(std::log10(std::fabs(v))));
    char buf[512];
    // Magnitudes from 1e-5 up to just below 1e15 use the fixed form. For example, 1234.5 has exp10
    // 3, so it gets 11 decimals and trims to "1234.5".
    if (exp10 >= -5 && exp10 < 15) {
        // Fixed form with 15 significant digits, trailing zeros dropped.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, std::max(0, 14 - exp10));
        std::string s(buf, r.ptr);
        if (s.find('.') != std::string::npos) {
            s.erase(s.find_last_not_of('0') + 1);
            if (s.back() == '.') s.pop_back();
        }
        return s;
    }
    // Other magnitudes use 15 significant digits in scientific form, then trim the mantissa: 1e20
    // gives "1E20" and 1e-7 gives "1E-7".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    if (mant.find('.') != std::string::npos) {
        mant.erase(mant.find_last_not_of('0') + 1);
        if (mant.back() == '.') mant.pop_back();
    }
    bool neg = ex[0] == '-';
    ex = ex.substr(1);
    // Leading exponent zeros are removed, but at least one digit is kept.
    ex.erase(0, std::min(ex.find_first_not_of('0'), ex.size() - 1));
    return mant + "E" + (neg ? "-" : "") + ex;
}

std::string DateTime(double dt, const char* strftimeFormat) {
    // The C locale is created once and reused, so %x and %X always use the C forms.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // The value counts days with a fraction, and 25569.0 maps to zero seconds: 25569.5 gives 43200
    // seconds, shown as 12:00:00.
    time_t secs = time_t(std::llround((dt - 25569.0) * 86400.0));  // the value is local time already
    tm t{};
    // gmtime_r applies no zone shift, so the stored local time is printed unchanged.
    gmtime_r(&secs, &t);
    char buf[128];
    // strftime_l returns 0 when the result does not fit, which yields an empty string.
    size_t n = strftime_l(buf, sizeof buf, strftimeFormat, &t, c);
    return std::string(buf, n);
}

}  // namespace QLFVarFormat

// --- the snapshot ------------------------------------------------------------------

TQLFServerVarsToStr::TQLFServerVarsToStr(const TQLFServerVarsContext& ctx)
    : Ctx(ctx), FQLFSettings(ctx.Settings), FQLFStatVars(ctx.Stats), FQLFOnlineUserList(ctx.Sessions),
      Client(ctx.Client) {
    // Context values take priority, then the session of the client, then that session's account.
    QLFOnlineUser = ctx.Session ? ctx.Session : QLFSessionOf(Client);
    QLFUserAcct = ctx.UserAcct ? ctx.UserAcct : QLFOnlineUser ? QLFOnlineUser->PQLFUserAccount : nullptr;
    // Without a client, every client, session and account field keeps its initial value.
    if (!Client) return;
    // The address the client connected to is preferred over the socket's local address. Empty
    // addresses leave the fields unchanged.
    const std::string local = Client->IpConnectedTo.empty() ? Client->LocalIP() : Client->IpConnectedTo;
    if (!local.empty()) sClientLocalIP = local;
    const std::string peer = Client->GetPeerAddr();
    if (!peer.empty()) sClientPeerAddr = peer;
    sClientHostName = Client->HostName;
    sClientLogin = Client->Login;
    sClientHomeDir = Client->FHomeDir;
    sClientDirectory = Client->FDirectory;
    // A file path in the context overrides the client's current transfer path.
    sClientFileName_FQN = ctx.FilePath ? *ctx.FilePath : Client->FilePath;
    bClientMaxSpeedEnabled = Client->MaxSpeedEnabled;
    iClientMaxSpeedSnd = Client->MaxSpeedSnd;
    iClientMaxSpeedRcv = Client->MaxSpeedRcv;
    // User, ratio, quota and group fields are filled only for a logged-in session.
    if (!QLFOnlineUser || !Client->Logged) return;
    const TQLFOnlineUser& u = *QLFOnlineUser;
    if (QLFUserAcct) {
        const TQLFUserAccount_ContactInfo& i = QLFUserAcct->UserInf;
        sUserAcctUserInfName = i.Name;
        sUserAcctUserInfAddress = i.Address;
        sUserAcctUserInfCity = i.City;
        sUserAcctUserInfPhoneHome = i.PhoneHome;
        sUserAcctUserInfPhoneWork = i.PhoneWork;
        sUserAcctUserInfFax = i.Fax;
        sUserAcctUserInfEmail = i.Email;
        sUserAcctUserInfNotes = i.Notes;
    }
    sOnlineUserAcctName = u.FAccountName;
    sOnlineUserConnID = u.FConnectionID;
    bOnlineUserTweakTimeOutEnabled = u.FTweakTimeOutEnabled;
    iOnlineUserTweakTimeOutValue = uint32_t(u.FTweakTimeOutValue);
    bOnlineUserPrivateP2PRatioEnabled = u.FPrivateP2PRatioEnabled;
    iOnlineUserPrivateP2PRatioUploadValue = u.FPrivateP2PRatioUploadValue;
    iOnlineUserPrivateP2PRatioDownloadValue = u.FPrivateP2PRatioDownloadValue;
    fOnlineUserPrivateP2PRatioCreditValue = u.GetPrivateP2PRatioCreditValue();
    bOnlineUserDiskQuotaEnabled = u.FDiskQuotaEnabled;
    fOnlineUserDiskQuotaUsage = double(u.FDiskQuotaUsage);
    fOnlineUserDiskQuotaMax = double(u.FDiskQuotaMax);
    fQLFOnlineUserStatsLastXferSpeed = u.FStatsLastXferSpeed;
    QLFGroupAcct = ctx.GroupAcct ? ctx.GroupAcct : u.PQLFGroupAccount;
    if (QLFGroupAcct) sGroupAcctGroupName = QLFGroupAcct->GroupName;
}

TQLFServerVarsToStr::~TQLFServerVarsToStr() = default;

double TQLFServerVarsToStr::Now() const {
    // The first call fixes the instant, and later calls return the cached value.
    if (!FNow) FNow = Ctx.Now ? Ctx.Now() : platform::NowDateTime();
    return *FNow;
}

std::string TQLFServerVarsToStr::StorageDir() const {
    if (!Ctx.StorageDir.empty()) return Ctx.StorageDir;
    return FQLFSettings ? platform::ExtractFileDir(FQLFSettings->FileName()) : "";
}

const std::vector<platform::MountedDrive>& TQLFServerVarsToStr::Drives() const {
    // File systems are listed once per snapshot, on first use.
    if (!FDrives) FDrives = std::make_unique<std::vector<platform::MountedDrive>>(platform::RealFileSystems());
    return *FDrives;
}

const std::string& TQLFServerVarsToStr::ShownFileName() const {
    if (FShownFileName) return *FShownFileName;
    const std::string& fqn = sClientFileName_FQN;
    // Physical mode, a missing mapping or an empty path returns the raw path without caching it.
    if (FPhysicalFileNames || !Ctx.ShownPath || fqn.empty()) return fqn;
    std::string shown = Ctx.ShownPath(Client, fqn);
    // A folder keeps its trailing "/": the name parts tell folders by it.
    if (fqn.back() == '/' && (shown.empty() || shown.back() != '/')) shown += '/';
    return FShownFileName.emplace(std::move(shown));
}

std::vector<std::string> TQLFServerVarsToStr::FixedNames() {
    std::vector<std::string> out;
    for (const TQLFServerVarRow& r : QLFServerVarFixedRows()) out.push_back(r.name);
    return out;
}

TQLFServerVarsToStr::TPairs TQLFServerVarsToStr::Compute(const std::string* upperTemplate,
                                                         bool bWithSessionList) const {
    // Pairs come in table order: fixed rows, then drive values, then late rows.
    TPairs out;
    auto add = [&](const TQLFServerVarRow& row) {
        if (!bWithSessionList && std::string_view(row.name) == "%SITEWHO") return;
        std::string v;
        // Only the names the template holds are ever replaced, so only they are computed.
        bool wanted = !upperTemplate || upperTemplate->find(row.name) != std::string::npos;
        out.emplace_back(row.name, wanted && row.value(*this, v) ? Clean(v, row.multiLine) : kUnknown);
    };
    for (const TQLFServerVarRow& row : QLFServerVarFixedRows()) add(row);
    // Drives are queried only when the template mentions %DFREE, since listing them touches every
    // mounted file system.
    if (!upperTemplate || upperTemplate->find("%DFREE") != std::string::npos) QLFServerVarDriveValues(*this, out);
    for (const TQLFServerVarRow& row : QLFServerVarLateRows()) add(row);
    return out;
}

std::string TQLFServerVarsToStr::Resolve(const std::string& sTEMPLATE, bool bEscapeAndSurroundWithQuotes) {
    // The same flag selects both physical file names and escaping.
    return ResolveWith(sTEMPLATE, bEscapeAndSurroundWithQuotes, bEscapeAndSurroundWithQuotes);
}

// Uses physical file names but no escaping.
std::string TQLFServerVarsToStr::ResolveArgument(const std::string& sTEMPLATE) { return ResolveWith(sTEMPLATE, true, false); }

std::string TQLFServerVarsToStr::ResolveWith(const std::string& sTEMPLATE, bool bPhysical, bool bEscape) {
    // The cached shown name depends on the mode, so it is cleared whenever the mode is set.
    FPhysicalFileNames = bPhysical;
    FShownFileName.reset();
    // Names are matched in an uppercase copy because every table name is uppercase.
    const std::string upper = platform::text::ToUpper(sTEMPLATE);
    const TPairs pairs = Compute(&upper);
    std::string result = sTEMPLATE;
    for (size_t i : ByNameLength(pairs)) {
        const auto& [name, value] = pairs[i];
        if (upper.find(name) == std::string::npos) continue;
        // A value is not searched for its own name again; later, shorter names do search it.
        result = platform::text::ReplaceText(result, name, bEscape ? Escaped(value) : value);
    }
    return result;
}

TQLFStringList TQLFServerVarsToStr::ResolveAsStringList(bool bWithSessionList) {
    const TPairs pairs = Compute(nullptr, bWithSessionList);
    TQLFStringList out;
    // Each entry is "NAME=value", in replacement order.
    for (size_t i : ByNameLength(pairs)) out.Add(pairs[i].first + "=" + pairs[i].second);
    return out;
}

// --- the list of connected users ---------------------------------------------------

std::string QLFServerVarSiteWho(const TQLFServerVarsToStr& s) {
    // Indexed by the session's current action type.
    static const char* const kActions[] = {"Idle", "Logging", "Logged", "Uploading", "Downloading", "Downloading"};
    // Values shown inside one line of the list.
    auto one = [](std::string t) {
        for (char& c : t)
            if (c == '\r' || c == '\n') c = ' ';
        return t;
    };
    const TQLFOnlineUserList& list = *s.FQLFOnlineUserList;
    std::string out = "Online users : " + std::to_string(list.Count()) + " clients";
    // The column header appears only when at least one user is listed.
    if (list.Count() > 0) out += "\r\nID - Login Time - IP/Hostname - Action - Speed";
    for (const TQLFOnlineUser* u : list.OnlineUserList) {
        const TQLFUserAcct* a = u->PQLFUserAccount;
        // Without an asking connection there is no other home to hide.
        if (a && s.Client && !a->TweakHomeIP.empty() && a->TweakHomeIP != TQLFServerVarsToStr::kAllIPHomes &&
            a->TweakHomeIP != s.sClientLocalIP)
            continue;
        QFTP_TFtpCtrlSocket* c = u->PFTPCtrlSocket;
        // Uses the socket's peer address, or the stored connection IP when there is no socket, and
        // adds "/hostname" when one is known.
        std::string who = c ? c->GetPeerAddr() : u->FConnectionIP;
        if (c && !c->HostName.empty()) who += "/" + c->HostName;
        // A session without an account shows "Not logged in" and "Logging ...".
        const char* action = a ? kActions[u->FStatsCurrentActionType] : "Logging ...";
        out += "\r\n" + one(a ? u->FAccountName : "Not logged in") + " - " +
               QLFVarFormat::DateTime(u->ConnectedDate, "%x %X") + " - " + one(who) + " - " + action + " - " +
               QLFFormatBitRate(c ? double(c->ZTransfer.AvgSpeed()) : 0);
    }
    return out;
}

// --- the host's entries ------------------------------------------------------------

std::string QFEngine_TagsVarsToStr(const TQLFServerVarsContext& ctx, const std::string& sTemplate,
                                   const std::string& sPrefix) {
    // Text without '%' skips building a snapshot. Otherwise names are shown as the client sees
    // them, without escaping.
    std::string text = sTemplate.find('%') == std::string::npos ? sTemplate
                                                                 : TQLFServerVarsToStr(ctx).Resolve(sTemplate, false);
    // Every line of a reply carries the code, whatever line ends the text held.
    return sPrefix.empty() ? text : sPrefix + JoinLines(text, "\r\n" + sPrefix);
}

std::string QFEngine_TagsVarsToLines(const TQLFServerVarsContext& ctx, const std::string& sText) {
    std::string out;
    // Each line is expanded on its own and ends with CR LF, including the last one.
    for (const std::string& line : Lines(sText)) out += QFEngine_TagsVarsToStr(ctx, line) + "\r\n";
    return out;
}

namespace {

void SendMessageFile(const TQLFServerVarsContext& ctx, bool TQLFOnlineUser::*enabled,
                     std::string TQLFOnlineUser::*value, const std::string& baseDir, const char* prefix, int logKind,
                     const char* logText, const TQLFReplySender& send, const TQLFMessageLog& log) {
    QFTP_TFtpCtrlSocket* client = ctx.Client;
    TQLFOnlineUser* u = ctx.Session ? ctx.Session : QLFSessionOf(client);
    // Nothing is sent without a client or session, when the feature is off, or when no file is
    // named.
    if (!client || !u || !(u->*enabled) || (u->*value).empty()) return;
    const std::string& name = u->*value;
    // An absolute name is used as is; any other name is joined to baseDir.
    const std::string path = name[0] == '/' ? name : platform::IncludeTrailingSlash(baseDir) + name;
    // A missing file is skipped silently, while a file that exists but cannot be read is logged.
    if (!platform::FileExists(path)) return;
    std::string text;
    if (!platform::ReadRegularFile(path, &text, kMaxMessageFileBytes)) {
        if (log) log(logKind, std::string(logText) + "[" + path + "]");
        return;
    }
    for (const std::string& line : Lines(text)) {
        // The reply just sent may have closed the connection.
        if (client->State() != QFTP_wsConnected) break;
        if (send) send(QFEngine_TagsVarsToStr(ctx, line, prefix));
        // Resets the idle counter after each line so that sending a long file does not count as
        // idle time.
        u->FStatsIdleSec = 0;
    }
}

}  // namespace

void QFEngine_SendMOTD(const TQLFServerVarsContext& ctx, const TQLFReplySender& send, const TQLFMessageLog& log) {
    if (!ctx.Client) return;
    // MOTD lines get the "230-" prefix and resolve relative names against the home directory.
    SendMessageFile(ctx, &TQLFOnlineUser::FTweakShowMOTDEnabled, &TQLFOnlineUser::FTweakShowMOTDValue,
                    ctx.Client->FHomeDir, "230-", QLFLogAction_LOG_ROTATE_ERROR,
                    "Can not access/read the define MOTD text-file, file:", send, log);
}

void QFEngine_DoOnDirChange_SendMsg(const TQLFServerVarsContext& ctx, const TQLFReplySender& send,
                                    const TQLFMessageLog& log) {
    if (!ctx.Client) return;
    // Directory-change lines get the "250-" prefix and resolve relative names against the current
    // directory.
    SendMessageFile(ctx, &TQLFOnlineUser::FTweakShowCWDEnabled, &TQLFOnlineUser::FTweakShowCWDValue,
                    ctx.Client->FDirectory, "250-", QLFLogAction_ERROR,
                    "Unable to access/read the defined OnDirChange text-file, file:", send, log);
}
