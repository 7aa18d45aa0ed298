// User accounts and the users file "qfftpserver-users.ini": one section per
// account, named after it, saved sparsely with the previous file kept as
// ".BAK". Passwords are kept and stored exactly as given (clear or hashed by
// the authentication code); nothing here logs or reports them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/QLFTypesAccessRights.h"
#include "accounts/QLFTypesAccountsCommon.h"
#include "config/QLFTypesINIStorage.h"

class TQLFUserAcctList;
class TQLFGroupAcctList;

struct TQLFUserAccount_ContactInfo {
    std::string Name, Address, City, PhoneHome, PhoneWork, Fax, Email, Notes;
    bool operator==(const TQLFUserAccount_ContactInfo&) const = default;
};

// One account. The designed properties are plain members under their
// property names: none of them has a side effect when set.
class TQLFUserAcct {
public:
    explicit TQLFUserAcct(TQLFUserAcctList* _QLFUserAcctList);

    std::string UniqueID;
    std::string AccountName;
    bool AccountEnabled = true;
    bool LoginNameEnabled = true;
    std::string LoginNameValue;
    bool LoginPasswdEnabled = true;
    std::string LoginPasswdValue;
    bool GroupMemberEnabled = false;
    std::string GroupMemberValue;
    bool ExpireLoginByDateEnabled = false;
    double ExpireLoginByDateValue = 0;
    bool TweakBypassMaxNumberOfUsers = false;
    bool TweakRequireTLS = false;  // logins only over FTPS (AUTH TLS or implicit)
    bool TweakDontShowHiddenFiles = false;
    bool TweakTimeOutEnabled = false;
    int32_t TweakTimeOutValue = 600;
    bool TweakMaxConnByUserEnabled = false;
    uint16_t TweakMaxConnByUserValue = 0;
    bool TweakMaxConnByIPEnabled = false;
    uint16_t TweakMaxConnByIPValue = 1;
    bool TweakShowMOTDEnabled = false;
    std::string TweakShowMOTDValue;
    bool TweakShowCWDEnabled = false;
    std::string TweakShowCWDValue;
    bool TweakFilesShowRelativePath = false;
    std::string TweakHomeIP;
    bool AllowCmdNOOP = true;
    bool AllowCmdSITEPASWD = false;
    bool AllowCMDSITECHAT = false;
    bool AllowCMDSITEWHO = false;
    bool VFSSystemEnabled = false;
    bool VFSAddLinksFromFileEnabled = false;
    std::string VFSAddLinksFromFileValue;
    bool VFSResolveLinkFilesEnabled = true;
    bool VFSAutoAddHomeLinkEnabled = false;
    bool VFSTreatAsLinksEnabled = false;
    double PrivateP2PRatioCreditValue = 0;
    bool PrivateP2PRatioEnabled = false;
    uint8_t PrivateP2PRatioCountMethod = 0;  // 0/1 bytes/files per session, 2/3 over all sessions
    uint8_t PrivateP2PRatioDownloadValue = 1;
    uint8_t PrivateP2PRatioUploadValue = 1;
    bool DiskQuotaEnabled = false;
    int64_t DiskQuotaUsage = 0;
    int64_t DiskQuotaMax = 0;
    bool SpeedLimitEnabled = false;
    int32_t SpeedLimitDownloadValue = 0;  // "MaxSpeedRcv"
    int32_t SpeedLimitUploadValue = 0;    // "MaxSpeedSnd"

    // Run-time and working state.
    int32_t CurrentConnByUser = 0;
    bool UseGroupHomeDir = false;
    uint8_t DiskQuotaAsGroupMember = 0;        // 0, 1 or 2, set by the membership step
    uint8_t PrivateP2PRatioAsGroupMember = 0;  // likewise
    double fDefaultGroupRatioCredit = -1;
    int64_t iDefaultGroupQuotaCurrent = -1;
    bool QuotaChanged = false;
    bool CreditChanged = false;
    TQLFUserAccount_ContactInfo UserInf;
    TQLFStringList BannedFileList;
    TQLFStringList slIPAccessDenyList;
    TStatus Stat;
    bool InitUserAccountWithGroupValues = false;  // not stored
    TQLFDirAccessRightsList Directories;          // entry 0 is the home directory

    // Reads the section sAccountName. False when the section is broken (an
    // empty name or a directory that is not an absolute path): the account
    // keeps every value that could be read but is disabled, and sErrMsg says why.
    bool Load(const std::string& sAccountName, TQLFINIFile& MemINIFile, std::string* sErrMsg = nullptr);
    bool Save(TQLFINIFile& MemINIFile) const;
    // A fresh ID; an account in a list is filed under it at once.
    void MakeUniqueID();
    // A deep copy owned by the given list, keeping the unique ID.
    std::unique_ptr<TQLFUserAcct> GetCopyOfAccount(TQLFUserAcctList* _QLFUserAcctList) const;
    std::string GetHomeDIR(const TQLFGroupAcctList& _QLFGroupAcctList) const;

    // Sets the property a users-file key names; an unknown name (for the
    // value's type) throws std::logic_error and sets nothing.
    void SetValueByFieldName(const std::string& sFieldName, const std::string& sValue);
    void SetValueByFieldName(const std::string& sFieldName, const char* sValue) {
        SetValueByFieldName(sFieldName, std::string(sValue));
    }
    void SetValueByFieldName(const std::string& sFieldName, int32_t iValue);
    void SetValueByFieldName(const std::string& sFieldName, int64_t i64Value);
    void SetValueByFieldName(const std::string& sFieldName, double fValue);
    void SetValueByFieldName(const std::string& sFieldName, bool bValue);
    void SetValueByFieldName(const std::string& sFieldName, TQLFDateTime dtValue);

private:
    friend class TQLFUserAcctList;
    void SetValue(const std::string& sFieldName, const TQLFAcctValue& v);

    TQLFUserAcctList* FQLFUserAcctList;  // not owned

    // The keys the list has filed this account under, which its indexes view:
    // they must outlive a change of the fields until the list files it anew.
    struct Filed {
        uint64_t order = 0;  // rises with the position in the list; 0 when in none
        std::string name, id, login;  // AccountName, UniqueID, LoginNameValue
        bool noLogin = false;         // LoginNameEnabled off
    } FFiled;
};

// The accounts in file order, found by name, unique ID and login through hash
// indexes. The list files an account under its AccountName, UniqueID,
// LoginNameEnabled and LoginNameValue when it takes it: change those of a
// listed account through RenameAcct or MakeUniqueID, or call RefileAcct after.
class TQLFUserAcctList {
public:
    explicit TQLFUserAcctList(bool bShowProgress = false, std::string sFileName = "");

    // The users file; the host sets it from the program-file registry.
    std::string FileName;
    // Told "Loading... n/N" and "Saving... n/N" when progress is shown.
    std::function<void(const std::string& sMsg)> OnQLFNotifyEvent;

    void Clear();
    int Count() const { return int(FAccounts.size()); }

    // Clears the list and reads every section. Broken sections are loaded
    // disabled and reported one line each in errors, with a file that cannot
    // be read; false then. The file is written back with the IDs assigned
    // (and in the saved form) unless it is already exactly that.
    bool Load(std::vector<std::string>* errors = nullptr);
    // Writes the whole list into a fresh file, the previous one kept as ".BAK".
    bool Save(std::string* sErrMsg = nullptr);

    TQLFUserAcct* GetAcctByIndex(int iIDX) const;
    bool GetAcctByIndex(int iIDX, TQLFUserAcct*& QLFUserAcct) const;
    bool GetAcctByAcctName(const std::string& sAcctName, TQLFUserAcct*& QLFUserAcct) const;
    bool IsAcctExistByAcctName(const std::string& sAcctName) const;
    bool GetAcctByUniqueID(const std::string& sUniqueID, TQLFUserAcct*& QLFUserAcct) const;
    bool IsAcctExistByUniqueID(const std::string& sUniqueID) const;
    bool IsAcctExistByUniqueID(const std::string& sUniqueID, int& iIDX) const;
    std::string GetNewUniqueID();

    // Takes the account only when its name is usable and unique (without
    // regard to case) and its ID unique; on false it stays with the caller.
    bool AddAcctToList(std::unique_ptr<TQLFUserAcct>&& QLFUserAcct);
    bool RemoveAcctByAcctName(const std::string& sAcctName);
    // False when there is no such account, or the new name is unusable or
    // another account's (without regard to case).
    bool RenameAcct(const std::string& sAcctName, const std::string& sNewName);
    // Files a listed account anew after its unique ID or login fields changed.
    // False (filed as before) when it is not in this list, or its name or ID
    // is now another account's or its ID is empty.
    bool RefileAcct(TQLFUserAcct& QLFUserAcct);
    // The accounts a login as sUser can match, in list order: those whose
    // login name equals sUser without regard to case, and those that need no
    // login name.
    std::vector<TQLFUserAcct*> GetLoginCandidates(const std::string& sUser) const;
    // The account's position, -1 when it is not in this list.
    int IndexOfAcct(const TQLFUserAcct* QLFUserAcct) const;
    bool ChangeGroupMembership(const std::string& sOldGroup, const std::string& sNewGroup);
    void InitAllAccountsWithUseGroupValues(bool bValue);
    void ResetALLCurrentConnByUser();
    bool ResetUserStats(std::string* sErrMsg = nullptr);
    // Writes only the nine statistics keys of accounts whose section exists.
    bool SaveUserStats(std::string* sErrMsg = nullptr);
    void MakeCopy(const TQLFUserAcctList& source);

private:
    void Notify(const char* what, size_t i, size_t n) const;
    // Takes an account whose name and ID the caller has checked are free.
    void Append(std::unique_ptr<TQLFUserAcct> acct);
    void File(TQLFUserAcct& a);
    void Unfile(TQLFUserAcct& a);
    bool IsListed(const TQLFUserAcct& a) const;
    size_t PositionOf(const TQLFUserAcct& a) const;
    static bool InListOrder(const TQLFUserAcct* a, const TQLFUserAcct* b) { return a->FFiled.order < b->FFiled.order; }

    bool FShowProgress;
    std::vector<std::unique_ptr<TQLFUserAcct>> FAccounts;
    std::mt19937 FRandom;
    uint64_t FNextOrder = 1;
    // FByName and FByID view the accounts' FFiled strings; every vector is in list order.
    TQLFNameIndex<TQLFUserAcct> FByName;
    std::unordered_map<std::string_view, TQLFUserAcct*> FByID;
    std::unordered_map<std::string, std::vector<TQLFUserAcct*>, QLFIni::FoldHash, QLFIni::FoldEqual> FByLogin;
    std::vector<TQLFUserAcct*> FNoLogin;
};
