/*
 * Settings built on the INI storage: a static table of known keys with their types and defaults,
 * getters that correct or default stored values, secrets encrypted with an entropy key kept in the
 * same file, the list of addresses to listen on and the banned-address list. Save failures reach
 * ErrorEvent through the OnSaveError hook set in the constructor. TFQLFDM_SettingsAndFiles owns a
 * TQLFFiles and a TQLFSettings built from its main settings path; the settings keep a raw pointer
 * to that files object.
 */
#include "config/QLFTypesSettings.h"

#include <algorithm>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/net_address.h"
#include "platform/netinfo.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {
constexpr const char* kBanned = "BannedIP";
}

TQLFSettings::TQLFSettings(void* AOwner, const std::string& sFileName, const TQLFFiles* files)
    : TQLFINIStorage(AOwner, sFileName), FQLFFiles(files) {
    // ReportError drops the message when no ErrorEvent is set.
    OnSaveError = [this](const std::string& m) { ReportError(m); };
}

TQLFSettings::~TQLFSettings() = default;

void TQLFSettings::ReportError(const std::string& sMsg) {
    if (ErrorEvent) ErrorEvent(this, sMsg);
}

const std::vector<TQLFSettingKey>& TQLFSettings::Keys() {
    // The table is built once, on the first call, as a function-local static; each QLF_SETTINGS_*
    // list expands to one row per setting with its default as text, and the rows after it cover
    // settings whose accessors are written out by hand.
    static const std::vector<TQLFSettingKey> keys = [] {
        std::vector<TQLFSettingKey> k;
#define QLF_ROW_BOOL(prop, sec, key, def) k.push_back({#prop, sec, key, TQLFSettingKey::Bool, QLFIni::BoolToStr(def)});
#define QLF_ROW_INT(prop, sec, key, def) k.push_back({#prop, sec, key, TQLFSettingKey::Int, QLFIni::IntToStr(def)});
#define QLF_ROW_STR(prop, sec, key, def) k.push_back({#prop, sec, key, TQLFSettingKey::Str, def});
#define QLF_ROW_LIST(prop, sec, key) k.push_back({#prop, sec, key, TQLFSettingKey::List, ""});
        QLF_SETTINGS_BOOL(QLF_ROW_BOOL)
        QLF_SETTINGS_INT(QLF_ROW_INT)
        QLF_SETTINGS_STR(QLF_ROW_STR)
        QLF_SETTINGS_LIST(QLF_ROW_LIST)
#undef QLF_ROW_BOOL
#undef QLF_ROW_INT
#undef QLF_ROW_STR
#undef QLF_ROW_LIST
        k.push_back({"SystemServerName", "FtpServer", "ServerName", TQLFSettingKey::Str, kDefaultServerName});
        k.push_back({"PassivePortRangeStart", "FtpServer", "PASV_LowPort", TQLFSettingKey::Int, "30000"});
        k.push_back({"PassivePortRangeEnd", "FtpServer", "PASV_HighPort", TQLFSettingKey::Int, "30100"});
        k.push_back({"LogOptions_PathToLogFile", "LogFile", "LogPath", TQLFSettingKey::Str, ""});
        // The default "1" matches the getter's fallback of 1.0.
        k.push_back({"LogScreen_LogWatchUpdateTimer", "LogScreen", "LogWatchUpdateTimer", TQLFSettingKey::Float, "1"});
        k.push_back({"UACAutoStartWindowsSystemServiceOSDomain", "FtpServer", "WindowsSystemServiceOSDomain",
                     TQLFSettingKey::Str, ""});
        k.push_back({"UACAutoStartWindowsSystemServiceOSUser", "FtpServer", "WindowsSystemServiceOSUser",
                     TQLFSettingKey::Str, ""});
        // Secret rows are typed Enc, with an empty default.
        k.push_back({"SystemSMTPLoginPass", "SMTP", "SMTPLoginPass", TQLFSettingKey::Enc, ""});
        k.push_back({"UACAutoStartWindowsSystemServiceOSPassword", "FtpServer", "WindowsSystemServiceOSPass",
                     TQLFSettingKey::Enc, ""});
        return k;
    }();
    return keys;
}

// --- values with rules -------------------------------------------------------------

std::string TQLFSettings::SystemServerName() const {
    std::string s = INIReadString("FtpServer", "ServerName", kDefaultServerName);
    // After trimming, an empty name or one of the listed old names gives kDefaultServerName.
    s = platform::text::TrimBlanks(s);
    static const char* const kOldNames[] = {"Quillfort FTP Server2010", "Quillfort FTP Server2011",
                                            "Quillfort FTP Server2012", "Quillfort FTP Server2013"};
    if (s.empty()) return kDefaultServerName;
    for (const char* old : kOldNames)
        if (s == old) return kDefaultServerName;
    return s;
}

std::string TQLFSettings::LogOptions_PathToLogFile() {
    std::string p = INIReadString("LogFile", "LogPath", "");
    // Not const: an empty value is replaced on first read by "qfftpserver.log" in the settings
    // file's folder, which is written back and saved.
    if (!p.empty()) return p;
    p = platform::IncludeTrailingSlash(platform::ExtractFileDir(FFileName)) + "qfftpserver.log";
    INIWriteString("LogFile", "LogPath", p);
    return p;
}

bool TQLFSettings::LogAdvanced_LogSyntax_UseStandardSyntax() const {
    // The custom syntax wins: both flags set gives false.
    return LogScreen_UseStdSyntax() && !LogScreen_UseCustomSyntax();
}

double TQLFSettings::LogScreen_LogWatchUpdateTimer() const {
    double v = INIReadFloat("LogScreen", "LogWatchUpdateTimer", 1.0);
    // Values outside 0.1 to 60 fall back to 1.0, so a stored 0.05 reads as 1.
    return v < 0.1 || v > 60 ? 1.0 : v;
}

std::string TQLFSettings::UACAutoStartWindowsSystemServiceOSDomain() const {
    // The current user's domain is only a default for a missing key; nothing is stored.
    return INIReadString("FtpServer", "WindowsSystemServiceOSDomain", platform::CurrentUserDomain());
}
void TQLFSettings::SetUACAutoStartWindowsSystemServiceOSDomain(const std::string& v) {
    INIWriteString("FtpServer", "WindowsSystemServiceOSDomain", v);
}
std::string TQLFSettings::UACAutoStartWindowsSystemServiceOSUser() const {
    return INIReadString("FtpServer", "WindowsSystemServiceOSUser", platform::CurrentUserName());
}
void TQLFSettings::SetUACAutoStartWindowsSystemServiceOSUser(const std::string& v) {
    INIWriteString("FtpServer", "WindowsSystemServiceOSUser", v);
}

// --- secrets -----------------------------------------------------------------------

std::string TQLFSettings::ReadSecret(const char* section, const char* key) {
    std::string sKey = InternalEntropyKey();
    std::string plain = INIReadEncryptedString(sKey, section, key, "");
    // The key is saved whenever the encrypted read returned a different one, so reading a secret
    // can write the settings file.
    if (sKey != InternalEntropyKey()) SetInternalEntropyKey(sKey);  // a fresh file gets its key now
    return plain;
}

void TQLFSettings::WriteSecret(const char* section, const char* key, const std::string& value) {
    std::string sKey = InternalEntropyKey();
    INIWriteEncryptedString(sKey, section, key, value);
    // Same key round trip as ReadSecret.
    if (sKey != InternalEntropyKey()) SetInternalEntropyKey(sKey);
}

std::string TQLFSettings::SystemSMTPLoginPass() { return ReadSecret("SMTP", "SMTPLoginPass"); }
void TQLFSettings::SetSystemSMTPLoginPass(const std::string& v) { WriteSecret("SMTP", "SMTPLoginPass", v); }
std::string TQLFSettings::UACAutoStartWindowsSystemServiceOSPassword() {
    return ReadSecret("FtpServer", "WindowsSystemServiceOSPass");
}
void TQLFSettings::SetUACAutoStartWindowsSystemServiceOSPassword(const std::string& v) {
    WriteSecret("FtpServer", "WindowsSystemServiceOSPass", v);
}

// --- listener addresses ------------------------------------------------------------

TQLFStringList& TQLFSettings::MultiIP_IPsToBind() {
    FMultiIP_IPsToBind.Clear();
    if (!MultiIP_ListenOnlyOnSelectedIPs()) {
        FMultiIP_IPsToBind.Add("0.0.0.0");
        return FMultiIP_IPsToBind;
    }
    const TQLFStringList& masks = MultiIP_IPMaskList();
    // IPv6 entries name their address as it is; interfaces are matched for IPv4 only.
    std::vector<std::string> v6;
    for (const std::string& m : masks.Items) {
        const std::string a = platform::CanonicalAddress(platform::text::Trim(m));
        // An address with a colon is IPv6; canonical form makes differently written entries
        // compare equal.
        if (a.find(':') != std::string::npos && std::find(v6.begin(), v6.end(), a) == v6.end()) v6.push_back(a);
    }
    // "::" listens on every address of both families: nothing could be bound beside it.
    if (std::find(v6.begin(), v6.end(), "::") != v6.end()) {
        FMultiIP_IPsToBind.Add("::");
        return FMultiIP_IPsToBind;
    }
    // With no IPMatchesMasks hook or no masks, no interface address is added.
    if (masks.Count() > 0 && IPMatchesMasks)
        for (const std::string& ip : platform::LocalIPv4Addresses())
            if (IPMatchesMasks(ip, masks)) FMultiIP_IPsToBind.Add(ip);
    // The whole of 127/8 is this machine's, though only 127.0.0.1 shows on an interface.
    for (const std::string& m : masks.Items) {
        const std::string a = platform::CanonicalAddress(platform::text::Trim(m));
        if (a.find(':') == std::string::npos && platform::IsLoopbackText(a) && FMultiIP_IPsToBind.IndexOf(a) < 0)
            FMultiIP_IPsToBind.Add(a);
    }
    for (const std::string& a : v6) FMultiIP_IPsToBind.Add(a);
    // When nothing was picked, listening falls back to loopback only.
    if (FMultiIP_IPsToBind.Count() == 0) FMultiIP_IPsToBind.Add("127.0.0.1");
    return FMultiIP_IPsToBind;
}

// --- banned addresses --------------------------------------------------------------

bool TQLFSettings::BannedIPs_GetAsStringList(TQLFStringList& slResult) const {
    slResult.Clear();
    // The "IPs" key is read first; only when it yields nothing are IP0, IP1 and on read up to the
    // first missing index, skipping empty values. The result is sorted and true is always
    // returned.
    INIReadStrings(kBanned, "IPs", slResult);  // the form of older versions wins when present
    if (slResult.Count() == 0) {
        std::string v;
        for (int i = 0; FINIFile->ReadValue(kBanned, "IP" + std::to_string(i), &v); ++i)
            if (!v.empty()) slResult.Add(v);
    }
    slResult.SortCaseInsensitive();
    return true;
}

void TQLFSettings::BannedIPs_SetFromStringList(TQLFStringList& slValues) {
    // Erasing the section also removes the "IPs" key, so after any set only the numbered form is
    // left.
    INIEraseSection(kBanned);
    for (int i = 0; i < slValues.Count(); ++i) FINIFile->WriteValue(kBanned, "IP" + std::to_string(i), slValues[i]);
    Save();  // one save for the whole list, also when it is empty
    // The file keeps the caller's order; only slValues comes back sorted.
    slValues.SortCaseInsensitive();
}

int TQLFSettings::BannedIPs_FindIPMask(const std::string& sIPMask, const TQLFStringList& list) {
    // The text is looked up as a list entry; no mask matching is done.
    return list.IndexOf(sIPMask);
}

int TQLFSettings::BannedIPs_FindIPMask(const std::string& sIPMask) const {
    TQLFStringList l;
    BannedIPs_GetAsStringList(l);
    return l.IndexOf(sIPMask);
}

bool TQLFSettings::BannedIPs_AddIPMask(const std::string& sIPMask) {
    TQLFStringList l;
    BannedIPs_GetAsStringList(l);
    // A duplicate returns false without writing.
    if (l.IndexOf(sIPMask) >= 0) return false;
    l.Add(sIPMask);
    BannedIPs_SetFromStringList(l);
    return true;
}

bool TQLFSettings::BannedIPs_DelIPMask(const std::string& sIPMask) {
    TQLFStringList l;
    BannedIPs_GetAsStringList(l);
    int i = l.IndexOf(sIPMask);
    if (i < 0) return false;
    l.Items.erase(l.Items.begin() + i);
    BannedIPs_SetFromStringList(l);
    return true;
}

bool TQLFSettings::BannedIPs_RemoveIPMasksAddedViaAntiHammer() {
    TQLFStringList l;
    BannedIPs_GetAsStringList(l);
    size_t before = l.Items.size();
    // Entries added by anti-hammering start with '!'.
    std::erase_if(l.Items, [](const std::string& s) { return !s.empty() && s[0] == '!'; });
    // Nothing removed means nothing written.
    if (l.Items.size() == before) return false;
    BannedIPs_SetFromStringList(l);
    return true;
}

// --- storage path and remote debug ---------------------------------------------------

std::string TQLFSettings::SystemStoragePathOverridePath() const {
    std::string p;
    // "" when there is no files object, no override, or it cannot be read.
    return FQLFFiles && FQLFFiles->IsStoragePathOverridden() && FQLFFiles->GetStoragePathOverride(p) ? p : "";
}

void TQLFSettings::SetSystemStoragePathOverridePath(const std::string& v) {
    if (!FQLFFiles) return;
    // An empty value deletes the override instead of setting it.
    bool ok = v.empty() ? FQLFFiles->DelStoragePathOverride() : FQLFFiles->SetStoragePathOverride(v);
    if (!ok) ReportError("Cannot change the storage-path override to [" + v + "].");
}

bool TQLFSettings::SetSystemRemoteDebugEnabled(bool v) {
    if (!FQLFFiles) return false;
    std::string err;
    bool ok = FQLFFiles->SetRemoteDebug(v, &err);
    // A failure without error text is not reported.
    if (!ok && !err.empty()) ReportError(err);
    return ok;
}

// --- data module -------------------------------------------------------------------

TFQLFDM_SettingsAndFiles::TFQLFDM_SettingsAndFiles(std::vector<std::string> args, bool runningAsService)
    : FQLFFiles(std::make_unique<TQLFFiles>(std::move(args), runningAsService)) {
    // The files object is made in the initializer list first because the settings path comes from
    // it.
    FQLFSettings = std::make_unique<TQLFSettings>(
        this, FQLFFiles->GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA), FQLFFiles.get());
}

TFQLFDM_SettingsAndFiles::~TFQLFDM_SettingsAndFiles() {
    FQLFSettings.reset();  // it refers to the registry
    FQLFFiles.reset();
}

bool TFQLFDM_SettingsAndFiles::QFEngine_IsInstallDirAndDoWeProtect(const std::string& sFile) {
    if (!FQLFSettings->OptionsProtectInstallDir()) return false;
    // A trailing slash is added so a folder given without one compares as a folder: with ExeDir
    // "C:/App/", "C:/App" becomes "C:/App/" and matches.
    const std::string file = platform::IncludeTrailingSlash(sFile);
    const std::string exe = FQLFFiles->ExeDir();
    // Paths compare with case, as the file system does.
    if (FQLFSettings->OptionsProtectInstallDirChildren()) return file.compare(0, exe.size(), exe) == 0;
    return file == exe;
}
