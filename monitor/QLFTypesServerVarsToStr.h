// The "%" server variables of texts sent to clients, mailed, posted or
// handed to programs, and the login and directory message files sent
// through them. Every expansion takes a fresh snapshot; nothing is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/QLFTypesINIStorage.h"

class QFTP_TFtpCtrlSocket;
class QFTP_TFtpServer;
class TQLFSettings;
class TQLFStatVars;
class TQLFOnlineUser;
class TQLFOnlineUserList;
class TQLFUserAcct;
class TQLFGroupAcct;
class TQLFLogging;
namespace platform {
struct MountedDrive;
}

// What an expansion may read. Every pointer may be null: the variables that
// need a missing source keep their initial value ("UNKNOWN" mostly).
struct TQLFServerVarsContext {
    TQLFSettings* Settings = nullptr;
    const TQLFStatVars* Stats = nullptr;
    const TQLFOnlineUserList* Sessions = nullptr;
    QFTP_TFtpCtrlSocket* Client = nullptr;  // the connection the text is for
    TQLFOnlineUser* Session = nullptr;      // none: the connection's own session
    const TQLFUserAcct* UserAcct = nullptr;     // none: the session's account
    const TQLFGroupAcct* GroupAcct = nullptr;   // none: the session's group
    const QFTP_TFtpServer* Server = nullptr;    // GlobalSpeed, GlobalBytes
    const TQLFLogging* Logging = nullptr;       // the main log file's name
    std::string StorageDir;  // empty: the settings file's directory
    const std::string* FilePath = nullptr;  // the file an event is about; none: the connection's current one
    // The form in which the client sees a physical path, the one its replies
    // show (virtual folders, relative mode); none: the physical path.
    std::function<std::string(QFTP_TFtpCtrlSocket* Client, const std::string& sPath)> ShownPath;
    // Local time as days since 30 December 1899; none: the clock.
    std::function<double()> Now;
};

// One expansion: Create (the snapshot), then Resolve or ResolveAsStringList once.
class TQLFServerVarsToStr {
public:
    static constexpr const char* kUnknown = "UNKNOWN";
    static constexpr const char* kAllIPHomes = "-= All IP Homes =-";
    static constexpr const char* kMaskedSecret = "*****";

    explicit TQLFServerVarsToStr(const TQLFServerVarsContext& ctx);
    ~TQLFServerVarsToStr();
    TQLFServerVarsToStr(const TQLFServerVarsToStr&) = delete;
    TQLFServerVarsToStr& operator=(const TQLFServerVarsToStr&) = delete;

    // Replaces every known name (any letter case) by its value, longer names
    // first. Escape mode (program parameters): '"' becomes '\"', a value
    // holding a blank is put in double quotes, and the transfer's file names
    // stay physical, since the program opens them.
    std::string Resolve(const std::string& sTEMPLATE, bool bEscapeAndSurroundWithQuotes = false);
    // One argument of a program started without a shell: values as they
    // are, the transfer's file names physical.
    std::string ResolveArgument(const std::string& sTEMPLATE);
    // Every "name=value", longer names first, equal lengths in table order.
    // bWithSessionList false leaves out %SITEWHO, whose value grows with the sessions online.
    TQLFStringList ResolveAsStringList(bool bWithSessionList = true);

    // The 152 fixed names in their order (tests and the console read it).
    static std::vector<std::string> FixedNames();

    // --- the snapshot
    const TQLFServerVarsContext& Ctx;
    TQLFSettings* FQLFSettings;
    const TQLFStatVars* FQLFStatVars;
    const TQLFOnlineUserList* FQLFOnlineUserList;
    QFTP_TFtpCtrlSocket* Client;
    TQLFOnlineUser* QLFOnlineUser = nullptr;
    const TQLFUserAcct* QLFUserAcct = nullptr;
    const TQLFGroupAcct* QLFGroupAcct = nullptr;
    std::string sClientLocalIP = "0.0.0.0";
    std::string sOnlineUserAcctName = kUnknown;
    std::string sOnlineUserConnID = kUnknown;
    std::string sClientLogin = kUnknown;  // the password the client sent is never kept
    std::string sClientPeerAddr = "0.0.0.0";
    std::string sClientHostName = kUnknown;
    std::string sClientHomeDir, sClientDirectory;
    std::string sClientFileName_FQN;
    std::string sGroupAcctGroupName = kUnknown;
    std::string sUserAcctUserInfName, sUserAcctUserInfAddress, sUserAcctUserInfCity, sUserAcctUserInfPhoneHome,
        sUserAcctUserInfPhoneWork, sUserAcctUserInfFax, sUserAcctUserInfEmail, sUserAcctUserInfNotes;
    bool bOnlineUserTweakTimeOutEnabled = false;
    uint32_t iOnlineUserTweakTimeOutValue = 0;
    bool bClientMaxSpeedEnabled = false;
    int32_t iClientMaxSpeedSnd = 0, iClientMaxSpeedRcv = 0;
    float fQLFOnlineUserStatsLastXferSpeed = 0;
    bool bOnlineUserPrivateP2PRatioEnabled = false;
    uint32_t iOnlineUserPrivateP2PRatioUploadValue = 0, iOnlineUserPrivateP2PRatioDownloadValue = 0;
    double fOnlineUserPrivateP2PRatioCreditValue = 0;
    bool bOnlineUserDiskQuotaEnabled = false;
    double fOnlineUserDiskQuotaUsage = 0, fOnlineUserDiskQuotaMax = 0;

    // Read once per expansion, when a variable needs them.
    double Now() const;
    std::string StorageDir() const;
    const std::vector<platform::MountedDrive>& Drives() const;
    // sClientFileName_FQN as the client sees it; physical for a program.
    const std::string& ShownFileName() const;

private:
    using TPairs = std::vector<std::pair<std::string, std::string>>;
    std::string ResolveWith(const std::string& sTEMPLATE, bool bPhysical, bool bEscape);
    // Computes the values of the names wanted (all when upper is null), in table order.
    TPairs Compute(const std::string* upperTemplate, bool bWithSessionList = true) const;

    bool FPhysicalFileNames = false;
    mutable std::optional<std::string> FShownFileName;
    mutable std::optional<double> FNow;
    mutable std::unique_ptr<std::vector<platform::MountedDrive>> FDrives;
};

// The expansion of one line of a reply or file. With a prefix ("230-") the
// result's every line starts with it, whatever line ends the values held.
// A template without "%" is returned as it is (prefixed).
std::string QFEngine_TagsVarsToStr(const TQLFServerVarsContext& ctx, const std::string& sTemplate,
                                   const std::string& sPrefix = "");
// A model file rendered (the server statistics file): each line expanded,
// each ending in CR LF.
std::string QFEngine_TagsVarsToLines(const TQLFServerVarsContext& ctx, const std::string& sText);

// Sending the message files: each line expanded with its prefix and handed
// to send (the engine's reply), while the connection stays connected.
using TQLFReplySender = std::function<void(const std::string& sReply)>;
using TQLFMessageLog = std::function<void(int LogAction, const std::string& sText)>;
// The login message file ("230-"), after the logged-in event.
void QFEngine_SendMOTD(const TQLFServerVarsContext& ctx, const TQLFReplySender& send, const TQLFMessageLog& log);
// The directory message file ("250-"), after a change of directory.
void QFEngine_DoOnDirChange_SendMsg(const TQLFServerVarsContext& ctx, const TQLFReplySender& send,
                                    const TQLFMessageLog& log);

// Number forms of the variables, under the C locale.
namespace QLFVarFormat {
std::string Fixed(double v, int decimals);  // "0.00", "%.3f", "%.0f"
std::string Integer(double v);              // rounded to the nearest, halves to even
std::string General(double v);              // up to 15 significant digits, "1E20" beyond
std::string DateTime(double dt, const char* strftimeFormat);
}  // namespace QLFVarFormat
