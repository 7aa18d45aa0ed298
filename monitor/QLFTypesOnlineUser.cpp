/*
 * Carries out the bookkeeping of one connected session and of the list that holds the sessions. At
 * login the session copies in its effective settings. It lowers its account's and group's
 * connection counts, and its destructor does this as well. It writes its statistics, usage line,
 * transfer lists, ratio credit and quota to files. Account keys are queued on FileWriter when one
 * is set; otherwise they are written straight into the INI file, and only into a section that
 * already exists. The decrement and the statistics save each do their work once per session, so
 * calling them before the destructor does not count anything twice.
 */
#include "monitor/QLFTypesOnlineUser.h"

#include <algorithm>
#include <cstdio>

#include "accounts/QLFTypesAccountsCommon.h"
#include "accounts/QLFTypesAccountsMerge.h"
#include "config/QLFTypesINIStorage.h"
#include "config/QLFWriteBehind.h"
#include "platform/path_resolve.h"

TQLFOnlineUser::TQLFOnlineUser(bool bSaveUserStats, bool bSaveGroupStats)
    : FSaveUserStatsToDisk(bSaveUserStats), FSaveGroupStatsToDisk(bSaveGroupStats) {}

// The destructor cannot return a result, so a failed statistics save is reported only through
// FEventOnError, and only if that callback is set.
TQLFOnlineUser::~TQLFOnlineUser() {
    DecrementCurrentConnByUserAndGroup();
    std::string err;
    if (!SaveUserGroupStatsToDisk(err)) DoEventOnError(err);
}

void TQLFOnlineUser::CreateDirectoryList(const TQLFUserAcct& user, const TQLFGroupAcct* group) {
    Directories = QLFCreateDirectoryList(user, group);
}

void TQLFOnlineUser::ApplySessionSettings(const TQLFSessionSettings& s) {
    FTweakDontShowHiddenFiles = s.TweakDontShowHiddenFiles;
    FAllowCmdNOOP = s.AllowCmdNOOP;
    FTweakFilesShowRelativePath = s.TweakFilesShowRelativePath;
    FAllowCMDSITECHAT = s.AllowCMDSITECHAT;
    FAllowCMDSITEWHO = s.AllowCMDSITEWHO;
    FVFSSystemEnabled = s.VFSSystemEnabled;
    FVFSResolveLinkFilesEnabled = s.VFSResolveLinkFilesEnabled;
    FVFSAutoAddHomeLinkEnabled = s.VFSAutoAddHomeLinkEnabled;
    FVFSAddLinksFromFileEnabled = s.VFSAddLinksFromFileEnabled;
    FVFSAddLinksFromFileValue = s.VFSAddLinksFromFileValue;
    FVFSTreatAsLinksEnabled = s.VFSTreatAsLinksEnabled;
    // The welcome and change-folder message switches follow from whether a file name was given;
    // there is no separate enable flag.
    FTweakShowMOTDEnabled = !s.sLoginMsgFile.empty();
    FTweakShowMOTDValue = s.sLoginMsgFile;
    FTweakShowCWDEnabled = !s.sChangeDirMsgFile.empty();
    FTweakShowCWDValue = s.sChangeDirMsgFile;
    FTweakTimeOutEnabled = s.TweakTimeOutEnabled;
    FTweakTimeOutValue = s.TweakTimeOutValue;
    FSpeedLimitEnabled = s.SpeedLimitEnabled;
    FTweakMaxConnByUserEnabled = s.TweakMaxConnByUserEnabled;
    FPrivateP2PRatioEnabled = s.PrivateP2PRatioEnabled;
    FPrivateP2PRatioCountMethod = s.PrivateP2PRatioCountMethod;
    FPrivateP2PRatioDownloadValue = s.PrivateP2PRatioDownloadValue;
    FPrivateP2PRatioUploadValue = s.PrivateP2PRatioUploadValue;
    FPrivateP2PRatioCreditValue = s.PrivateP2PRatioCreditValue;
    FDiskQuotaEnabled = s.DiskQuotaEnabled;
    FDiskQuotaUsage = s.DiskQuotaUsage;
    FDiskQuotaMax = s.DiskQuotaMax;
    Directories = s.Directories;
    BannedFileList = s.BannedFileList;
}

std::string TQLFOnlineUser::CheckIfLinkInPath(const std::string& sDirCONST, const std::string& HomeDir,
                                              bool& bDone) const {
    // Any path kind other than None counts as existing, so files and folders both pass.
    auto exists = [](const std::string& p) { return platform::GetPathKind(p) != platform::PathKind::None; };
    return QLFCheckIfLinkInPath(sDirCONST, HomeDir, FVFSTreatAsLinksEnabled, QLFLinkedOSFileList_StaticLinks,
                                QLFLinkedOSFileList_ShortCuts, exists, bDone);
}

// Only the first call lowers the counts, and each count is clamped at zero. The group count is
// lowered only while the account is marked as a group member and a group record is attached.
void TQLFOnlineUser::DecrementCurrentConnByUserAndGroup() {
    if (FDecremented) return;  // counted once, whoever calls first
    FDecremented = true;
    if (PQLFUserAccount) PQLFUserAccount->CurrentConnByUser = std::max(0, PQLFUserAccount->CurrentConnByUser - 1);
    if (PQLFUserAccount && PQLFUserAccount->GroupMemberEnabled && PQLFGroupAccount)
        PQLFGroupAccount->CurrentUser = std::max(0, PQLFGroupAccount->CurrentUser - 1);
}

namespace {

using KeyValues = std::vector<std::pair<const char*, std::string>>;

// Keys of one account section: behind the loop through the writer, or at once.
bool WriteKeys(TQLFWriteBehind* writer, const std::string& file, const std::string& section, const KeyValues& kv) {
    // With a writer the keys are only queued, so the result is always true and the section is not
    // checked here.
    if (writer) {
        for (const auto& [key, value] : kv) writer->SetKey(file, section, key, value);
        return true;
    }
    TQLFINIFile f(file);
    // Without a writer, a missing section still counts as success, and nothing is written.
    if (!f.SectionExists(section)) return true;  // a deleted account gets no phantom section
    for (const auto& [key, value] : kv) f.WriteValue(section, key, value);
    return f.UpdateFile();
}

// Adds this session's totals to a statistics record and writes its keys.
bool SaveStats(TStatus& st, const std::string& file, const std::string& section, const TQLFOnlineUser& u) {
    // The in-memory record is updated before the file name is checked, so the totals grow even
    // when nothing goes to disk.
    st.Login += 1;
    st.LastLogin = u.ConnectedDate;
    st.LastKnownIP = u.FConnectionIP;
    st.KBDown += double(u.FStatsBytesDown);
    st.KBUp += double(u.FStatsBytesUp);
    st.FilesDown += double(u.FStatsFilesDown);
    st.FilesUp += double(u.FStatsFilesUp);
    st.FailedDown += double(u.FStatsFailedDown);
    st.FailedUp += double(u.FStatsFailedUp);
    // An empty file name keeps the totals in memory only and reports success.
    if (file.empty()) return true;
    auto num = [](double v) { return QLFIni::FloatToStr(v); };
    return WriteKeys(u.FileWriter, file, section,
                     {{"Stat_Login", num(st.Login)},
                      {"Stat_LastLogin", QLFDateTimeToStr(st.LastLogin)},
                      {"Stat_LastIP", st.LastKnownIP},
                      {"Stat_KBUp", num(st.KBUp)},
                      {"Stat_KBDown", num(st.KBDown)},
                      {"Stat_FilesUp", num(st.FilesUp)},
                      {"Stat_FilesDown", num(st.FilesDown)},
                      {"Stat_FailedUp", num(st.FailedUp)},
                      {"Stat_FailedDown", num(st.FailedDown)}});
}

}  // namespace

// Both saves are tried even if the first fails. If both fail, sErrorMsg holds the group's message.
bool TQLFOnlineUser::SaveUserGroupStatsToDisk(std::string& sErrorMsg) {
    TQLFUserAcct* user = PQLFUserAccount;
    bool ok = true;
    if (FSaveUserStatsToDisk && user && !SaveStats(user->Stat, UsersFileName, user->AccountName, *this)) {
        sErrorMsg = "Unable to save the statistics of [" + user->AccountName + "] to [" + UsersFileName + "].";
        ok = false;
    }
    if (FSaveGroupStatsToDisk && PQLFGroupAccount &&
        !SaveStats(PQLFGroupAccount->Stat, GroupsFileName, PQLFGroupAccount->GroupName, *this)) {
        sErrorMsg = "Unable to save the statistics of [" + PQLFGroupAccount->GroupName + "] to [" + GroupsFileName + "].";
        ok = false;
    }
    // The flags are cleared even after a failure. A later call, such as the one from the
    // destructor, then writes nothing and returns true, so a session's totals are never added
    // twice.
    FSaveUserStatsToDisk = FSaveGroupStatsToDisk = false;  // once per session
    return ok;
}

bool TQLFOnlineUser::SaveUserStatus(const std::string& sFileName, std::string& sErrorMsg, double now) const {
    // The counters hold seconds and QLFFormatHMS takes days. For example, 3661 s is about 0.04237
    // days, which prints as 01:01:01.
    auto hms = [](int64_t seconds) { return QLFFormatHMS(double(seconds) / 86400.0); };
    const std::string times[2] = {hms(FStatsElapsedTimeDown), hms(FStatsElapsedTimeUp)};
    return QLFAppendToLogFile(sFileName,
                              QLFUsageLine(ConnectedDate, now, FAccountName, FStatsBytesDown, FStatsBytesUp,
                                           FStatsFilesDown, FStatsFilesUp, times[0], times[1]) +
                                  "\r\n",
                              sErrorMsg);
}

bool TQLFOnlineUser::SaveTransferListToFile(const std::string& sFile, std::string& sErrorMsg, double now) const {
    // Uploads are written first. Because of the short-circuit, a failed upload block skips the
    // download block. Empty lists add nothing.
    return QLFTXList_Uploads.SaveToFile(sFile, false, sErrorMsg, ConnectedDate, FAccountName, now) &&
           QLFTXList_Downloads.SaveToFile(sFile, true, sErrorMsg, ConnectedDate, FAccountName, now);
}

bool TQLFOnlineUser::WriteCreditToDisk(const std::string& sFile, std::string& sErrorMsg) const {
    // A session without an account has nothing to write and reports success.
    if (!PQLFUserAccount) return true;
    if (WriteKeys(FileWriter, sFile, PQLFUserAccount->AccountName,
                  {{"RatioCredit", QLFIni::FloatToStr(PQLFUserAccount->PrivateP2PRatioCreditValue)}}))
        return true;
    // On failure sErrorMsg receives only the file name, not a sentence; callers build their own
    // message.
    sErrorMsg = sFile;
    return false;
}

bool TQLFOnlineUser::WriteQuotaToDisk(const std::string& sFile, std::string& sErrorMsg) const {
    if (!PQLFUserAccount) return true;
    if (WriteKeys(FileWriter, sFile, PQLFUserAccount->AccountName,
                  {{"QuotaCurrent", std::to_string(PQLFUserAccount->DiskQuotaUsage)}}))
        return true;
    sErrorMsg = sFile;
    return false;
}

// Count methods 0 and 1 keep the credit in the session. Higher methods use the account record's
// value, which all sessions of that account share. The result is 0 when ratios are off or no
// account is attached.
double TQLFOnlineUser::GetPrivateP2PRatioCreditValue() const {
    if (!FPrivateP2PRatioEnabled || !PQLFUserAccount) return 0;
    return FPrivateP2PRatioCountMethod <= 1 ? FPrivateP2PRatioCreditValue : PQLFUserAccount->PrivateP2PRatioCreditValue;
}

void TQLFOnlineUser::SetPrivateP2PRatioCreditValue(double value) {
    // Writes to the same place the getter reads from, so it does nothing when ratios are off or no
    // account is attached.
    if (!FPrivateP2PRatioEnabled || !PQLFUserAccount) return;
    if (FPrivateP2PRatioCountMethod <= 1)
        FPrivateP2PRatioCreditValue = value;
    else
        PQLFUserAccount->PrivateP2PRatioCreditValue = value;
}

void TQLFOnlineUser::ChangeQuotaCurrent(int64_t iNewValue) {
    if (!PQLFUserAccount) return;
    // The argument is added to the current usage and the sum is clamped to [0, FDiskQuotaMax]. For
    // example, with usage 900 and max 1000, +300 gives 1000 and -2000 gives 0. The account and the
    // session copy both get the clamped value.
    int64_t v = PQLFUserAccount->DiskQuotaUsage + iNewValue;
    if (v < 0) v = 0;
    if (v > FDiskQuotaMax) v = FDiskQuotaMax;
    PQLFUserAccount->DiskQuotaUsage = v;
    FDiskQuotaUsage = v;
}

// --- the list ------------------------------------------------------------------------

void TQLFOnlineUserList::Remove(TQLFOnlineUser* u) {
    auto it = std::find(OnlineUserList.begin(), OnlineUserList.end(), u);
    if (it != OnlineUserList.end()) OnlineUserList.erase(it);
}

// Returns -1 when the session is not in the list.
int TQLFOnlineUserList::IndexOf(const TQLFOnlineUser* u) const {
    auto it = std::find(OnlineUserList.begin(), OnlineUserList.end(), u);
    return it == OnlineUserList.end() ? -1 : int(it - OnlineUserList.begin());
}

bool TQLFOnlineUserList::GetByIndex(int idx, TQLFOnlineUser*& user) const {
    // An out-of-range index sets user to nullptr, so callers may test the pointer as well as the
    // result.
    if (idx < 0 || idx >= Count()) {
        user = nullptr;
        return false;
    }
    user = OnlineUserList[size_t(idx)];
    return true;
}

// Overwrites the flags on every listed session. This also re-arms sessions whose statistics were
// already saved, so their totals would be added again at the next save.
void TQLFOnlineUserList::SetSaveStatsToDiskForAllUsersInList(bool bSaveUserStats, bool bSaveGroupStats) {
    for (TQLFOnlineUser* u : OnlineUserList) {
        u->FSaveUserStatsToDisk = bSaveUserStats;
        u->FSaveGroupStatsToDisk = bSaveGroupStats;
    }
}
