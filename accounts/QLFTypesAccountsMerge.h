// How a member account's session combines the account with its group: the
// effective settings, rights and directories, the login password, and the
// membership step that fixes each account's ratio and quota modes.
#pragma once

#include <cstdint>
#include <string>

#include "accounts/QLFTypesAccessRights.h"
#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"

// The values a session takes at login (and again when changes are applied).
struct TQLFSessionSettings {
    bool bGroupMember = false;
    bool TweakDontShowHiddenFiles = false;
    bool AllowCmdNOOP = false;
    bool TweakFilesShowRelativePath = false;
    bool AllowCMDSITECHAT = false;
    bool AllowCMDSITEWHO = false;
    bool VFSSystemEnabled = false;
    bool VFSResolveLinkFilesEnabled = false;
    bool VFSAutoAddHomeLinkEnabled = false;
    bool VFSAddLinksFromFileEnabled = false;
    std::string VFSAddLinksFromFileValue;
    bool VFSTreatAsLinksEnabled = false;
    std::string sLoginMsgFile;         // empty: no login message
    std::string sChangeDirMsgFile;     // empty: no change-directory message
    bool TweakTimeOutEnabled = false;  // off: no idle time-out
    int32_t TweakTimeOutValue = 0;
    bool SpeedLimitEnabled = false;
    int32_t SpeedLimitDownloadValue = -1;  // -1: no limit
    int32_t SpeedLimitUploadValue = -1;
    bool TweakMaxConnByUserEnabled = false;
    TQLFStringList slIPAccessDenyList;  // the account's rules, then the group's
    TQLFStringList BannedFileList;      // likewise
    TQLFDirAccessRightsList Directories;
    bool PrivateP2PRatioEnabled = false;
    uint8_t PrivateP2PRatioCountMethod = 0;
    uint8_t PrivateP2PRatioDownloadValue = 1;
    uint8_t PrivateP2PRatioUploadValue = 1;
    double PrivateP2PRatioCreditValue = 0;
    bool DiskQuotaEnabled = false;
    int64_t DiskQuotaUsage = 0;
    int64_t DiskQuotaMax = 0;
};

// The account's group when it is a member: GroupMemberEnabled and a group of
// that name (without regard to case); nullptr otherwise.
TQLFGroupAcct* QLFFindMemberGroup(const TQLFUserAcct& acct, const TQLFGroupAcctList& groups);

// The account's entries, then the group's whose path the list lacks (paths
// compared lexically normalised and case-sensitively, as the file system
// does). With UseGroupHomeDir the group's entry 0 goes first.
TQLFDirAccessRightsList QLFCreateDirectoryList(const TQLFUserAcct& acct, const TQLFGroupAcct* group);

// Effective values for a session of acct; group is its member group or
// nullptr. Ratio mode 2 turns into 1 on the account, as a login does.
TQLFSessionSettings QLFMergeSessionSettings(TQLFUserAcct& acct, const TQLFGroupAcct* group);

// Whether a password is required, and which: the group's when the member
// account has no password of its own. sPassword is never logged.
bool QLFGetLoginPassword(const TQLFUserAcct& acct, const TQLFGroupAcct* group, std::string* sPassword);

// The membership step, run before accounts reach sessions: drops memberships
// of missing groups and sets each member's ratio and quota modes.
void QLFApplyGroupMembership(TQLFUserAcctList& users, const TQLFGroupAcctList& groups);
