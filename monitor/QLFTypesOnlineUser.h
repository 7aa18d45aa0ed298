// The record of one connected client, from accept to close: who it is,
// the effective account settings fixed at login, its merged rights, its
// counters and its activity; and the list of all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/QLFTypesAccessChecks.h"
#include "accounts/QLFTypesAccessRights.h"
#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesRatioQuota.h"
#include "ftp/qftp_ftpsrvc.h"
#include "monitor/QLFTypesLinkedOSFile.h"
#include "monitor/QLFTypesLogging.h"

class TQLFWriteBehind;

enum TQLFOnlineLastAction { tIdle, tLogging, tLogged, tUpload, tDownload, tFreeDownload };
enum TSortBase { sUser, sID, sIP, sDirectory, sAction, sLastCommand, sConnectedSince };

class TQLFOnlineUser;
using TQLFOnlineUser_EventOnError = std::function<void(TQLFOnlineUser* Sender, const std::string& sMsg)>;

class TQLFOnlineUser : public QFTP_THostSession {
public:
    TQLFOnlineUser(bool bSaveUserStats, bool bSaveGroupStats);
    ~TQLFOnlineUser();
    TQLFOnlineUser(const TQLFOnlineUser&) = delete;
    TQLFOnlineUser& operator=(const TQLFOnlineUser&) = delete;

    TQLFOnlineUser_EventOnError FEventOnError;
    bool FSaveUserStatsToDisk;
    bool FSaveGroupStatsToDisk;
    std::string FAccountName;
    std::string FConnectionID;
    std::string FConnectionIP;
    bool FIsAnonymous = true;
    bool FIsIPLoggedToFile = true;
    bool FIsIPLoggedToScreen = true;
    bool FIsRequestedDownloadAFreeFile = false;
    bool FTweakDontShowHiddenFiles = false;
    bool FTweakTimeOutEnabled = true;
    int32_t FTweakTimeOutValue = 150;
    bool FTweakMaxConnByUserEnabled = false;
    bool FTweakShowMOTDEnabled = false;
    std::string FTweakShowMOTDValue;
    bool FTweakShowCWDEnabled = false;
    std::string FTweakShowCWDValue;
    bool FTweakFilesShowRelativePath = false;
    bool FAllowCmdNOOP = false, FAllowCMDSITECHAT = false, FAllowCMDSITEWHO = false;
    bool FVFSSystemEnabled = false, FVFSAddLinksFromFileEnabled = false;
    std::string FVFSAddLinksFromFileValue;
    bool FVFSTreatAsLinksEnabled = false, FVFSResolveLinkFilesEnabled = false, FVFSAutoAddHomeLinkEnabled = false;
    bool FSpeedLimitEnabled = false;
    bool FPrivateP2PRatioEnabled = false;
    uint8_t FPrivateP2PRatioCountMethod = 0;
    double FPrivateP2PRatioCreditValue = 0;
    uint8_t FPrivateP2PRatioDownloadValue = 1, FPrivateP2PRatioUploadValue = 1;
    bool FDiskQuotaEnabled = false;
    int64_t FDiskQuotaUsage = 0, FDiskQuotaMax = 0;
    int64_t FStatsBytesDown = 0, FStatsBytesUp = 0;
    int64_t FStatsFilesUp = 0, FStatsFilesDown = 0;
    int64_t FStatsFailedUp = 0, FStatsFailedDown = 0;
    int64_t FStatsElapsedTimeUp = 0, FStatsElapsedTimeDown = 0;
    int64_t FStatsAvgBytesPerSecUp = 0, FStatsAvgBytesPerSecDown = 0;
    std::string FStatsLastCMD;
    float FStatsLastXferSpeed = 0;
    int32_t FStatsIdleSec = 0;
    std::string FStatsCurrentActionString = "Logging in ...";
    TQLFOnlineLastAction FStatsCurrentActionType = tLogging;
    double FStatsXferStartDateTime = 0;
    int64_t FStatsXferBytesDown = 0;
    int64_t FStatsXferPercentDown = 0;
    bool FUploadTargetExisted = false;  // whether the current upload's file was there before it
    int64_t FUploadReceived = 0;        // bytes the current upload has written, whatever its offset
    double ConnectedDate = 0;
    void* SpyWin = nullptr;
    TQLFLinkedOSFileList QLFLinkedOSFileList_StaticLinks;  // rebuilt for each folder the session lists or reaches
    TQLFLinkedOSFileList QLFLinkedOSFileList_ShortCuts;    // grows: every folder link met so far
    TQLFUserAcct* PQLFUserAccount = nullptr;    // not owned
    TQLFGroupAcct* PQLFGroupAccount = nullptr;  // not owned
    QFTP_TFtpCtrlSocket* PFTPCtrlSocket = nullptr;  // not owned
    TQLFTXList QLFTXList_Downloads, QLFTXList_Uploads;
    TQLFDirAccessRightsList Directories;
    TQLFStringList BannedFileList;  // the account's rules, then the group's
    bool CheckBannedFile(const std::string& sFile) const { return QLFCheckBannedFile(sFile, BannedFileList); }
    // Files the statistics are written to (the users and groups files), and
    // the writer that takes them off the loop (none: written at once).
    std::string UsersFileName, GroupsFileName;
    TQLFWriteBehind* FileWriter = nullptr;  // not owned

    void CreateDirectoryList(const TQLFUserAcct& user, const TQLFGroupAcct* group);
    // Takes the effective values computed from the account and its group.
    void ApplySessionSettings(const struct TQLFSessionSettings& s);
    TQLFAccessChecks Checks() const { return TQLFAccessChecks(Directories); }
    // An absolute path with the session's virtual folders replaced by their
    // targets (QLFCheckIfLinkInPath); bDone: some link was applied.
    std::string CheckIfLinkInPath(const std::string& sDirCONST, const std::string& HomeDir, bool& bDone) const;
    bool SaveUserGroupStatsToDisk(std::string& sErrorMsg);
    void DecrementCurrentConnByUserAndGroup();
    bool SaveUserStatus(const std::string& sFileName, std::string& sErrorMsg, double now) const;
    bool SaveTransferListToFile(const std::string& sFile, std::string& sErrorMsg, double now) const;
    bool WriteCreditToDisk(const std::string& sFile, std::string& sErrorMsg) const;
    bool WriteQuotaToDisk(const std::string& sFile, std::string& sErrorMsg) const;
    double GetPrivateP2PRatioCreditValue() const;
    void SetPrivateP2PRatioCreditValue(double value);
    void ChangeQuotaCurrent(int64_t iNewValue);
    TQLFRatio Ratio() const {
        return {FPrivateP2PRatioCountMethod, FPrivateP2PRatioUploadValue, FPrivateP2PRatioDownloadValue};
    }
    int64_t QuotaUsage() const { return PQLFUserAccount ? PQLFUserAccount->DiskQuotaUsage : FDiskQuotaUsage; }
    void SetActivity(TQLFOnlineLastAction kind, const std::string& text) {
        FStatsCurrentActionType = kind;
        FStatsCurrentActionString = text;
    }
    bool Decremented() const { return FDecremented; }  // no longer counted in its account's sessions

private:
    bool FDecremented = false;
    void DoEventOnError(const std::string& sMsg) {
        if (FEventOnError) FEventOnError(this, sMsg);
    }
};

// The sessions, in order of connection; it does not own them.
class TQLFOnlineUserList {
public:
    TSortBase FSortBase = sUser;
    bool FSortAscend = false;

    void Add(TQLFOnlineUser* u) { OnlineUserList.push_back(u); }
    void Remove(TQLFOnlineUser* u);
    void Clear() { OnlineUserList.clear(); }
    int Count() const { return int(OnlineUserList.size()); }
    int IndexOf(const TQLFOnlineUser* u) const;
    bool GetByIndex(int idx, TQLFOnlineUser*& user) const;
    TQLFOnlineUser* operator[](int idx) const { return OnlineUserList[size_t(idx)]; }
    void SetSaveStatsToDiskForAllUsersInList(bool bSaveUserStats, bool bSaveGroupStats);

    std::vector<TQLFOnlineUser*> OnlineUserList;
};

// The host's record of the session on a connection, if it has one.
inline TQLFOnlineUser* QLFSessionOf(const QFTP_TFtpCtrlSocket* c) {
    return c ? static_cast<TQLFOnlineUser*>(c->HostSession()) : nullptr;
}
