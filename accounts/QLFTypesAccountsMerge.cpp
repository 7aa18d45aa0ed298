/*
 * Builds the settings a user's session runs with from the account and, for a member, from its
 * group. QLFFindMemberGroup resolves the group. QLFMergeSessionSettings starts from OwnSettings,
 * merges directories through QLFCreateDirectoryList, and then lets group values fill in or widen
 * each setting by its own rule. QLFApplyGroupMembership, run over the whole user list, clears a
 * membership that names a missing group and sets the ratio and quota modes that the merge later
 * reads. QLFGetLoginPassword chooses which password applies.
 */
#include "accounts/QLFTypesAccountsMerge.h"

#include "platform/path_resolve.h"

namespace {

// The account's items stay first and the group's follow; duplicates are kept.
void Append(TQLFStringList& to, const TQLFStringList& from) {
    to.Items.insert(to.Items.end(), from.Items.begin(), from.Items.end());
}

// The first source whose switch is on provides the message file.
std::string MessageFile(bool accountOn, const std::string& accountFile, bool groupOn, const std::string& groupFile) {
    // An account file applies only when its switch is on and the file is not empty. With the
    // account on but empty, and the group on with "g.txt", the result is "g.txt".
    if (accountOn && !accountFile.empty()) return accountFile;
    if (groupOn && !groupFile.empty()) return groupFile;
    return "";
}

// The values both records carry under the same names.
template <class A>
void TakeVFS(TQLFSessionSettings& s, const A& from) {
    // Serves user accounts, groups, and a default TQLFSessionSettings used to clear the values.
    s.VFSSystemEnabled = from.VFSSystemEnabled;
    s.VFSResolveLinkFilesEnabled = from.VFSResolveLinkFilesEnabled;
    s.VFSAutoAddHomeLinkEnabled = from.VFSAutoAddHomeLinkEnabled;
    s.VFSAddLinksFromFileEnabled = from.VFSAddLinksFromFileEnabled;
    s.VFSAddLinksFromFileValue = from.VFSAddLinksFromFileValue;
    s.VFSTreatAsLinksEnabled = from.VFSTreatAsLinksEnabled;
}

// The credit is left out because each caller chooses its source separately.
template <class A>
void TakeRatioValues(TQLFSessionSettings& s, const A& from) {
    s.PrivateP2PRatioDownloadValue = from.PrivateP2PRatioDownloadValue;
    s.PrivateP2PRatioUploadValue = from.PrivateP2PRatioUploadValue;
    s.PrivateP2PRatioCountMethod = from.PrivateP2PRatioCountMethod;
}

// The account's own values: all of a non-member's session, and the base that
// a member's group values then replace.
TQLFSessionSettings OwnSettings(const TQLFUserAcct& a) {
    // The group switches are passed as off, so only the account's own message files count.
    TQLFSessionSettings s;
    s.TweakDontShowHiddenFiles = a.TweakDontShowHiddenFiles;
    s.AllowCmdNOOP = a.AllowCmdNOOP;
    s.TweakFilesShowRelativePath = a.TweakFilesShowRelativePath;
    s.AllowCMDSITECHAT = a.AllowCMDSITECHAT;
    s.AllowCMDSITEWHO = a.AllowCMDSITEWHO;
    TakeVFS(s, a);
    s.sLoginMsgFile = MessageFile(a.TweakShowMOTDEnabled, a.TweakShowMOTDValue, false, "");
    s.sChangeDirMsgFile = MessageFile(a.TweakShowCWDEnabled, a.TweakShowCWDValue, false, "");
    s.TweakTimeOutEnabled = a.TweakTimeOutEnabled;
    s.TweakTimeOutValue = a.TweakTimeOutValue;
    s.SpeedLimitEnabled = a.SpeedLimitEnabled;
    s.SpeedLimitDownloadValue = a.SpeedLimitDownloadValue;
    s.SpeedLimitUploadValue = a.SpeedLimitUploadValue;
    s.TweakMaxConnByUserEnabled = a.TweakMaxConnByUserEnabled;
    s.slIPAccessDenyList = a.slIPAccessDenyList;
    s.BannedFileList = a.BannedFileList;
    s.PrivateP2PRatioEnabled = a.PrivateP2PRatioEnabled;
    TakeRatioValues(s, a);
    s.PrivateP2PRatioCreditValue = a.PrivateP2PRatioCreditValue;
    s.DiskQuotaEnabled = a.DiskQuotaEnabled;
    s.DiskQuotaUsage = a.DiskQuotaUsage;
    s.DiskQuotaMax = a.DiskQuotaMax;
    return s;
}

}  // namespace

TQLFGroupAcct* QLFFindMemberGroup(const TQLFUserAcct& acct, const TQLFGroupAcctList& groups) {
    TQLFGroupAcct* group = nullptr;
    // Membership turned off, or a group name that is not listed, gives nullptr.
    return acct.GroupMemberEnabled && groups.GetAcctByAcctName(acct.GroupMemberValue, group) ? group : nullptr;
}

TQLFDirAccessRightsList QLFCreateDirectoryList(const TQLFUserAcct& acct, const TQLFGroupAcct* group) {
    // Account [/home/a/, /pub/] with group [/g/, /pub/] and UseGroupHomeDir gives [/g/, /home/a/,
    // /pub/]. The group's /pub/ matches after normalization, so the account's rights for it stay.
    TQLFDirAccessRightsList list = acct.Directories;
    if (!group) return list;
    auto listed = [&](const std::string& dir) {
        const std::string wanted = platform::NormalizePath(dir);
        for (const TQLFDirAccessRights& e : list.Entries)
            if (platform::NormalizePath(e.sDir) == wanted) return true;
        return false;
    };
    const std::vector<TQLFDirAccessRights>& g = group->Directories.Entries;
    // Without UseGroupHomeDir, the group's home is merged like any other entry and goes after the
    // account's entries.
    const size_t first = acct.UseGroupHomeDir ? 1 : 0;
    if (acct.UseGroupHomeDir && !g.empty()) list.InsertEntry(0, g[0]);  // the group's home comes first
    for (size_t i = first; i < g.size(); ++i)
        if (!listed(g[i].sDir)) list.AddEntry(g[i]);
    return list;
}

TQLFSessionSettings QLFMergeSessionSettings(TQLFUserAcct& acct, const TQLFGroupAcct* group) {
    // acct is not const because mode 2 is changed to 1 below.
    TQLFSessionSettings s = OwnSettings(acct);
    s.Directories = QLFCreateDirectoryList(acct, group);
    if (!group) return s;
    const TQLFUserAcct& a = acct;
    const TQLFGroupAcct& g = *group;
    s.bGroupMember = true;

    // These switches are ORed, so a group can turn a permission on but never off.
    s.TweakDontShowHiddenFiles = a.TweakDontShowHiddenFiles || g.TweakDontShowHiddenFiles;
    s.AllowCmdNOOP = a.AllowCmdNOOP || g.AllowCmdNOOP;
    s.TweakFilesShowRelativePath = a.TweakFilesShowRelativePath || g.TweakFilesShowRelativePath;
    s.AllowCMDSITECHAT = a.AllowCMDSITECHAT || g.AllowCMDSITECHAT;
    s.AllowCMDSITEWHO = a.AllowCMDSITEWHO || g.AllowCMDSITEWHO;

    // Virtual folders come whole from one side: the account's when on, else the group's.
    if (!a.VFSSystemEnabled) {
        // When neither side has the system on, default values clear the account's link settings.
        if (g.VFSSystemEnabled)
            TakeVFS(s, g);
        else
            TakeVFS(s, TQLFSessionSettings{});  // left off
    }
    s.sLoginMsgFile =
        MessageFile(a.TweakShowMOTDEnabled, a.TweakShowMOTDValue, g.TweakShowMOTDEnabled, g.TweakShowMOTDValue);
    s.sChangeDirMsgFile =
        MessageFile(a.TweakShowCWDEnabled, a.TweakShowCWDValue, g.TweakShowCWDEnabled, g.TweakShowCWDValue);

    // The account's timeout wins when enabled; otherwise the group's applies, or 0 when both are
    // off.
    if (!a.TweakTimeOutEnabled) {
        s.TweakTimeOutEnabled = g.TweakTimeOutEnabled;
        s.TweakTimeOutValue = g.TweakTimeOutEnabled ? g.TweakTimeOutValue : 0;
    }
    // Account off and group on at 15360 gives 15360 in both directions; both off gives -1.
    if (!a.SpeedLimitEnabled) {
        s.SpeedLimitDownloadValue = g.SpeedLimitEnabled ? g.SpeedLimitDownloadValue : -1;
        s.SpeedLimitUploadValue = g.SpeedLimitEnabled ? g.SpeedLimitUploadValue : -1;
    }
    s.SpeedLimitEnabled = a.SpeedLimitEnabled || g.SpeedLimitEnabled;

    // Deny lists and banned files from both sides are combined.
    Append(s.slIPAccessDenyList, g.slIPAccessDenyList);
    Append(s.BannedFileList, g.BannedFileList);

    // Ratio and quota by the modes of the membership step; mode 0 keeps the account's.
    s.PrivateP2PRatioEnabled = a.PrivateP2PRatioEnabled || g.PrivateP2PRatioEnabled;
    // Mode 1 takes the group's ratio values. For count methods 2 and 3 the credit stays the
    // account's, otherwise it is the group's.
    if (g.PrivateP2PRatioEnabled && acct.PrivateP2PRatioAsGroupMember == 1) {
        TakeRatioValues(s, g);
        bool overAllSessions = g.PrivateP2PRatioCountMethod == 2 || g.PrivateP2PRatioCountMethod == 3;
        s.PrivateP2PRatioCreditValue = overAllSessions ? a.PrivateP2PRatioCreditValue : g.PrivateP2PRatioCreditValue;
    } else if (g.PrivateP2PRatioEnabled && acct.PrivateP2PRatioAsGroupMember == 2) {
        TakeRatioValues(s, g);
        s.PrivateP2PRatioCreditValue = g.PrivateP2PRatioCreditValue;
        // After the first merge, mode 2 becomes 1, so later merges follow the mode-1 path.
        acct.PrivateP2PRatioAsGroupMember = 1;
    }
    s.DiskQuotaEnabled = a.DiskQuotaEnabled || g.DiskQuotaEnabled;
    // Mode 1 uses the group's maximum with the account's usage; mode 2 also takes the group's
    // usage.
    if (g.DiskQuotaEnabled && acct.DiskQuotaAsGroupMember >= 1) {
        s.DiskQuotaMax = g.DiskQuotaMax;
        if (acct.DiskQuotaAsGroupMember == 2) s.DiskQuotaUsage = g.DiskQuotaUsage;
    }
    return s;
}

bool QLFGetLoginPassword(const TQLFUserAcct& acct, const TQLFGroupAcct* group, std::string* sPassword) {
    // The account's password applies when enabled. Otherwise a member takes the group's value, and
    // the group's switch decides whether a password is required.
    bool useGroup = group && !acct.LoginPasswdEnabled;
    *sPassword = useGroup ? group->LoginPasswdValue : acct.LoginPasswdValue;
    return useGroup ? group->LoginPasswdEnabled : acct.LoginPasswdEnabled;
}

void QLFApplyGroupMembership(TQLFUserAcctList& users, const TQLFGroupAcctList& groups) {
    for (int i = 0; i < users.Count(); ++i) {
        TQLFUserAcct& a = *users.GetAcctByIndex(i);
        if (!a.GroupMemberEnabled) continue;
        TQLFGroupAcct* g = nullptr;
        if (!groups.GetAcctByAcctName(a.GroupMemberValue, g)) {
            a.GroupMemberEnabled = false;
            continue;
        }
        // With init set, the group's values are copied into the account and mode 2 is used;
        // otherwise mode 1.
        const bool init = a.InitUserAccountWithGroupValues;
        a.PrivateP2PRatioAsGroupMember = 0;
        a.DiskQuotaAsGroupMember = 0;
        // Ratio follows the group only when the account's own ratio is off. Quota below follows
        // the group whenever the group's quota is on.
        if (!a.PrivateP2PRatioEnabled && g->PrivateP2PRatioEnabled) {
            a.PrivateP2PRatioAsGroupMember = init ? 2 : 1;
            if (init) {
                a.PrivateP2PRatioDownloadValue = g->PrivateP2PRatioDownloadValue;
                a.PrivateP2PRatioUploadValue = g->PrivateP2PRatioUploadValue;
                a.PrivateP2PRatioCreditValue = g->PrivateP2PRatioCreditValue;
                a.PrivateP2PRatioCountMethod = g->PrivateP2PRatioCountMethod;
            }
        }
        if (g->DiskQuotaEnabled) {
            a.DiskQuotaAsGroupMember = init ? 2 : 1;
            if (init) {
                a.DiskQuotaUsage = g->DiskQuotaUsage;
                a.DiskQuotaMax = g->DiskQuotaMax;
            }
        }
        if (init) {
            a.fDefaultGroupRatioCredit = g->PrivateP2PRatioCreditValue;
            a.iDefaultGroupQuotaCurrent = g->DiskQuotaUsage;
        }
    }
}
