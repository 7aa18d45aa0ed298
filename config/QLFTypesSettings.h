// The server-wide settings: every read goes to the in-memory settings file
// with the key's default, every write saves the whole file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/QLFSettingsKeys.h"
#include "config/QLFTypesFiles.h"
#include "config/QLFTypesINIStorage.h"

class TQLFSettings;
using TQLFSettingsEvent = std::function<void(TQLFSettings* Sender, const std::string& sMsg)>;

// One row of the key tables, for code that walks every setting.
struct TQLFSettingKey {
    enum Kind { Bool, Int, Float, Str, List, Enc };
    const char* property;
    const char* section;
    const char* key;
    Kind kind;
    std::string def;  // the default in its stored form
};

class TQLFSettings : public TQLFINIStorage {
public:
    static constexpr const char* kDefaultServerName = "Quillfort FTP Server";

    TQLFSettings(void* AOwner, const std::string& sFileName, const TQLFFiles* files);
    ~TQLFSettings() override;

    TQLFSettingsEvent ErrorEvent;
    static const std::vector<TQLFSettingKey>& Keys();

#define QLF_DECLARE_BOOL(prop, sec, key, def) \
    bool prop() const { return INIReadBool(sec, key, def); } \
    void Set##prop(bool v) { INIWriteBool(sec, key, v); }
#define QLF_DECLARE_INT(prop, sec, key, def) \
    int32_t prop() const { return INIReadInteger(sec, key, def); } \
    void Set##prop(int32_t v) { INIWriteInteger(sec, key, v); }
#define QLF_DECLARE_STR(prop, sec, key, def) \
    std::string prop() const { return INIReadString(sec, key, def); } \
    void Set##prop(const std::string& v) { INIWriteString(sec, key, v); }
#define QLF_DECLARE_LIST(prop, sec, key) \
    TQLFStringList& prop() { return INIReadStrings(sec, key, F##prop); } \
    void Set##prop(const TQLFStringList& v) { INIWriteStrings(sec, key, v); }
    QLF_SETTINGS_BOOL(QLF_DECLARE_BOOL)
    QLF_SETTINGS_INT(QLF_DECLARE_INT)
    QLF_SETTINGS_STR(QLF_DECLARE_STR)
    QLF_SETTINGS_LIST(QLF_DECLARE_LIST)
#undef QLF_DECLARE_BOOL
#undef QLF_DECLARE_INT
#undef QLF_DECLARE_STR
#undef QLF_DECLARE_LIST

    // Values with rules of their own.
    std::string SystemServerName() const;
    void SetSystemServerName(const std::string& v) { INIWriteString("FtpServer", "ServerName", v); }
    int32_t PassivePortRangeStart() const { return INIReadInteger("FtpServer", "PASV_LowPort", 30000); }
    void SetPassivePortRangeStart(int32_t v) { INIWriteInteger("FtpServer", "PASV_LowPort", v & 0xFFFF); }
    int32_t PassivePortRangeEnd() const { return INIReadInteger("FtpServer", "PASV_HighPort", 30100); }
    void SetPassivePortRangeEnd(int32_t v) { INIWriteInteger("FtpServer", "PASV_HighPort", v & 0xFFFF); }
    std::string LogOptions_PathToLogFile();
    void SetLogOptions_PathToLogFile(const std::string& v) { INIWriteString("LogFile", "LogPath", v); }
    bool LogAdvanced_LogSyntax_UseStandardSyntax() const;
    void SetLogAdvanced_LogSyntax_UseStandardSyntax(bool v) { SetLogScreen_UseStdSyntax(v); }
    double LogScreen_LogWatchUpdateTimer() const;
    void SetLogScreen_LogWatchUpdateTimer(double v) { INIWriteFloat("LogScreen", "LogWatchUpdateTimer", v); }
    std::string UACAutoStartWindowsSystemServiceOSDomain() const;
    void SetUACAutoStartWindowsSystemServiceOSDomain(const std::string& v);
    std::string UACAutoStartWindowsSystemServiceOSUser() const;
    void SetUACAutoStartWindowsSystemServiceOSUser(const std::string& v);

    // Secrets, stored encrypted under the key kept in LastData1.
    std::string SystemSMTPLoginPass();
    void SetSystemSMTPLoginPass(const std::string& v);
    std::string UACAutoStartWindowsSystemServiceOSPassword();
    void SetUACAutoStartWindowsSystemServiceOSPassword(const std::string& v);

    // Addresses the listeners bind; the mask test is the address-rule check's.
    TQLFStringList& MultiIP_IPsToBind();
    TQLFStringList& DynIP_LastDetectedIPList() { return FDynIP_LastDetectedIPList; }
    std::function<bool(const std::string& ip, const TQLFStringList& masks)> IPMatchesMasks;

    // The banned-address list (section BannedIP).
    bool BannedIPs_GetAsStringList(TQLFStringList& slResult) const;
    void BannedIPs_SetFromStringList(TQLFStringList& slValues);
    int BannedIPs_FindIPMask(const std::string& sIPMask) const;
    static int BannedIPs_FindIPMask(const std::string& sIPMask, const TQLFStringList& list);
    bool BannedIPs_AddIPMask(const std::string& sIPMask);
    bool BannedIPs_DelIPMask(const std::string& sIPMask);
    bool BannedIPs_RemoveIPMasksAddedViaAntiHammer();

    // Delegated to the file registry.
    std::string SystemStoragePathOverridePath() const;
    void SetSystemStoragePathOverridePath(const std::string& v);
    bool SystemStoragePathIsOverriden() const { return !SystemStoragePathOverridePath().empty(); }
    bool SystemRemoteDebugEnabled() const { return FQLFFiles->IsRemoteDebugON(); }
    bool SetSystemRemoteDebugEnabled(bool v);

private:
    std::string ReadSecret(const char* section, const char* key);
    void WriteSecret(const char* section, const char* key, const std::string& value);
    void ReportError(const std::string& sMsg);

    const TQLFFiles* FQLFFiles;  // the data module's registry, not owned
    TQLFStringList FMultiIP_IPsToBind, FMultiIP_IPMaskList, FFreeFiles_ListOfFiles, FDynIP_LastDetectedIPList,
        FLogOptions_IPLogging_IPList;
};

// Owns the file registry and the settings for the whole run.
class TFQLFDM_SettingsAndFiles {
public:
    TFQLFDM_SettingsAndFiles(std::vector<std::string> args, bool runningAsService);
    ~TFQLFDM_SettingsAndFiles();

    TQLFFiles& QLFFiles() { return *FQLFFiles; }
    TQLFSettings& QLFSettings() { return *FQLFSettings; }
    // Whether an FTP path lies in the program's own directory and must be refused.
    bool QFEngine_IsInstallDirAndDoWeProtect(const std::string& sFile);

private:
    std::unique_ptr<TQLFFiles> FQLFFiles;
    std::unique_ptr<TQLFSettings> FQLFSettings;
};
