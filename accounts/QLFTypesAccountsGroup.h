// Group accounts and the groups file "qfftpserver-groups.ini": settings that
// member accounts share. Groups cannot log in; a group has no unique ID,
// login name, contact record or expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accounts/QLFTypesAccessRights.h"
#include "accounts/QLFTypesAccountsCommon.h"
#include "config/QLFTypesINIStorage.h"

class TQLFGroupAcct {
public:
    std::string GroupName;
    bool GroupEnabled = true;
    bool LoginPasswdEnabled = false;
    std::string LoginPasswdValue;
    bool TweakBypassMaxNumberOfUsers = false;
    bool TweakRequireTLS = false;
    bool TweakDontShowHiddenFiles = false;
    bool TweakTimeOutEnabled = true;
    int32_t TweakTimeOutValue = 600;
    bool TweakMaxConnByUserEnabled = false;
    uint16_t TweakMaxConnByUserValue = 1;
    bool TweakMaxConnByIPEnabled = false;
    uint16_t TweakMaxConnByIPValue = 1;
    bool TweakShowMOTDEnabled = false;
    std::string TweakShowMOTDValue;
    bool TweakShowCWDEnabled = false;
    std::string TweakShowCWDValue;
    bool TweakFilesShowRelativePath = false;
    bool AllowCmdNOOP = true;
    bool AllowCMDSITECHAT = false;
    bool AllowCMDSITEWHO = false;
    bool VFSSystemEnabled = false;
    bool VFSAddLinksFromFileEnabled = false;
    std::string VFSAddLinksFromFileValue;
    bool VFSResolveLinkFilesEnabled = true;
    bool VFSAutoAddHomeLinkEnabled = false;
    bool VFSTreatAsLinksEnabled = false;
    bool PrivateP2PRatioEnabled = false;
    uint8_t PrivateP2PRatioCountMethod = 0;
    double PrivateP2PRatioCreditValue = 0;
    uint8_t PrivateP2PRatioDownloadValue = 1;
    uint8_t PrivateP2PRatioUploadValue = 1;
    bool DiskQuotaEnabled = false;
    int64_t DiskQuotaUsage = 0;
    int64_t DiskQuotaMax = 0;
    bool SpeedLimitEnabled = false;
    int32_t SpeedLimitDownloadValue = 0;
    int32_t SpeedLimitUploadValue = 0;

    TQLFDirAccessRightsList Directories;  // entry 0 is the group's home directory
    int32_t CurrentUser = 0;              // sessions of all member accounts together
    std::string Notes;
    TQLFStringList slIPAccessDenyList;
    TQLFStringList BannedFileList;
    TStatus Stat;

    // Same contract as TQLFUserAcct::Load: a broken section loads disabled.
    bool Load(const std::string& sGroupName, const TQLFINIFile& MemINIFile, std::string* sErrMsg = nullptr);
    bool Save(TQLFINIFile& MemINIFile) const;
    std::unique_ptr<TQLFGroupAcct> GetCopyOfAccount() const;
    std::string GetHomeDIR() const { return Directories.Entries.empty() ? "" : Directories.Entries[0].sDir; }

private:
    friend class TQLFGroupAcctList;
    std::string FFiledName;  // the name the list has filed the group under, which its index views
};

// The groups in file order, found by name through a hash index. Rename a
// listed group through RenameAcct: the index keeps the name it was filed under.
class TQLFGroupAcctList {
public:
    explicit TQLFGroupAcctList(std::string sFileName = "") : FileName(std::move(sFileName)) {}

    std::string FileName;  // the groups file

    void Clear() {
        FByName.clear();
        FGroups.clear();
    }
    int Count() const { return int(FGroups.size()); }

    TQLFGroupAcct* GetAcctByIndex(int iIDX) const;
    bool GetAcctByIndex(int iIDX, TQLFGroupAcct*& QLFGroupAcct) const;
    bool GetAcctByAcctName(const std::string& sAcctName, TQLFGroupAcct*& QLFGroupAcct) const;
    // Takes the group only when its name is not empty, holds neither "[" nor
    // "]" and is unique without regard to case; on false it stays with the caller.
    bool AddAcctToList(std::unique_ptr<TQLFGroupAcct>&& QLFGroupAcct);
    bool RemoveAcctByAcctName(const std::string& sAcctName);
    // Same rules for the new name as AddAcctToList; the members' GroupName is
    // not changed (TQLFUserAcctList::ChangeGroupMembership does that).
    bool RenameAcct(const std::string& sAcctName, const std::string& sNewName);

    // A missing file loads as an empty list; see TQLFUserAcctList::Load.
    bool Load(std::vector<std::string>* errors = nullptr);
    bool Save(std::string* sErrMsg = nullptr);
    void MakeCopy(const TQLFGroupAcctList& source);
    bool ResetGroupStats(std::string* sErrMsg = nullptr);
    bool SaveGroupStats(std::string* sErrMsg = nullptr);
    void ResetALLCurrentUser();

private:
    void Append(std::unique_ptr<TQLFGroupAcct> group);  // its name checked free

    std::vector<std::unique_ptr<TQLFGroupAcct>> FGroups;
    TQLFNameIndex<TQLFGroupAcct> FByName;  // keys view FFiledName
};
