/*
 * Maps each group field to a key of the groups file through a key table, loads and saves one
 * group's section, and keeps the list of groups with a name index that ignores case. The list's
 * Load opens the file and builds one group per section. Each group is filed through Append, which
 * sets FFiledName so that the index key views a string the group itself owns. RenameAcct and
 * RemoveAcctByAcctName keep the index and the vector in step. Save refuses duplicate names and
 * then writes every group into a new in-memory file, while the statistics calls write only the
 * statistics keys into the file on disk.
 */
#include "accounts/QLFTypesAccountsGroup.h"

namespace {

using K = TQLFAcctKeyKind;
using W = TQLFAcctKeyWrite;
// Each row gives key, kind, load default, write rule and accessor. Under W::Changed an enabled
// group writes no "Enabled" key, because its stored "1" equals the default, and a missing key
// loads back as "1", which is true.
#define F(member) QLF_ACCT_FIELD(TQLFGroupAcct, member)

// The groups file ahead of the statistics keys, in written order.
const TQLFAcctKey<TQLFGroupAcct> kGroupKeys[] = {
    {"Enabled", K::Bool, "1", W::Changed, F(GroupEnabled)},
    {"EnablePass", K::Bool, "0", W::Changed, F(LoginPasswdEnabled)},
    {"Pass", K::Str, "", W::NonEmpty, F(LoginPasswdValue)},
    {"Hide Hidden Files", K::Bool, "0", W::Changed, F(TweakDontShowHiddenFiles)},
    {"AllowNoop", K::Bool, "1", W::Changed, F(AllowCmdNOOP)},
    {"RelativePath", K::Bool, "0", W::Changed, F(TweakFilesShowRelativePath)},
    {"TimeOutEnabled", K::Bool, "1", W::Changed, F(TweakTimeOutEnabled)},
    {"TimeOut", K::Int, "600", W::Always, F(TweakTimeOutValue)},
    {"By-Pass_MaxUser", K::Bool, "0", W::Changed, F(TweakBypassMaxNumberOfUsers)},
    {"RequireTLS", K::Bool, "0", W::Changed, F(TweakRequireTLS)},
    {"EnableMaxUsers", K::Bool, "0", W::Changed, F(TweakMaxConnByUserEnabled)},
    {"MaxUsers", K::Int, "1", W::Always, F(TweakMaxConnByUserValue)},
    {"EnableMaxConPerIP", K::Bool, "0", W::Changed, F(TweakMaxConnByIPEnabled)},
    {"MaxConPerIp", K::Int, "1", W::Always, F(TweakMaxConnByIPValue)},
    {"RatioEnabled", K::Bool, "0", W::Changed, F(PrivateP2PRatioEnabled)},
    {"RatioCredit", K::Float, "0", W::Always, F(PrivateP2PRatioCreditValue)},
    {"RatioUp", K::Int, "1", W::Always, F(PrivateP2PRatioUploadValue)},
    {"RatioDown", K::Int, "1", W::Always, F(PrivateP2PRatioDownloadValue)},
    {"RatioMethod", K::Int, "0", W::Always, F(PrivateP2PRatioCountMethod)},
    {"QuotaEnabled", K::Bool, "0", W::Changed, F(DiskQuotaEnabled)},
    {"QuotaMax", K::Int64, "0", W::Always, F(DiskQuotaMax)},
    {"QuotaCurrent", K::Int64, "0", W::Always, F(DiskQuotaUsage)},
    {"MaxSpeedEnabled", K::Bool, "0", W::Changed, F(SpeedLimitEnabled)},
    {"MaxSpeedRcv", K::Int, "15360", W::Always, F(SpeedLimitDownloadValue)},
    {"MaxSpeedSnd", K::Int, "15360", W::Always, F(SpeedLimitUploadValue)},
    {"ShowLoginMsg", K::Bool, "0", W::Changed, F(TweakShowMOTDEnabled)},
    {"LoginMsgFile", K::Str, "", W::NonEmpty, F(TweakShowMOTDValue)},
    {"ShowChangeDirMsg", K::Bool, "0", W::Changed, F(TweakShowCWDEnabled)},
    {"ChgDirMsgFile", K::Str, "", W::NonEmpty, F(TweakShowCWDValue)},
    {"AddLinks", K::Bool, "0", W::Changed, F(VFSSystemEnabled)},
    {"LinksFile", K::Str, "", W::NonEmpty, F(VFSAddLinksFromFileValue)},
    {"TreatLinksAs", K::Bool, "0", W::Changed, F(VFSTreatAsLinksEnabled)},
    {"ResolveLNK", K::Bool, "1", W::Changed, F(VFSResolveLinkFilesEnabled)},
    {"AddLinkFromFile", K::Bool, "0", W::Changed, F(VFSAddLinksFromFileEnabled)},
    {"AddHomeLink", K::Bool, "0", W::Changed, F(VFSAutoAddHomeLinkEnabled)},
    {"EnableSITECHAT", K::Bool, "0", W::Changed, F(AllowCMDSITECHAT)},
    {"EnableSITEWHO", K::Bool, "0", W::Changed, F(AllowCMDSITEWHO)},
    {"Notes", K::Str, "", W::NonEmpty, F(Notes)},
};
#undef F

// A group name becomes a section name written between brackets in the file, so a bracket or a
// control character such as a line break would corrupt the section header.
bool UsableGroupName(const std::string& name) {
    if (name.empty()) return false;
    // The cast makes bytes of 128 and above count as high values, so non-ASCII names pass; a
    // signed char would make them negative and reject them.
    for (char c : name)
        if (uint8_t(c) < 32 || c == '[' || c == ']') return false;
    return true;
}

}  // namespace

// --- TQLFGroupAcct ----------------------------------------------------------------

bool TQLFGroupAcct::Load(const std::string& sGroupName, const TQLFINIFile& MemINIFile, std::string* sErrMsg) {
    // GroupName is set even when the load fails, so a later Save writes back to the same section.
    GroupName = sGroupName;
    std::string problems = sGroupName.empty() ? "the group name is empty" : "";
    // Every key missing from the section takes its row default, so a section holding only "Pass"
    // loads with all other settings at their defaults.
    QLFReadAcctKeys(MemINIFile, sGroupName, *this, kGroupKeys);
    QLFReadAcctKeys(MemINIFile, sGroupName, Stat, kQLFStatKeys);
    // A stored zero is not kept: "RatioDown=0" loads as 1.
    if (PrivateP2PRatioDownloadValue == 0) PrivateP2PRatioDownloadValue = 1;
    if (PrivateP2PRatioUploadValue == 0) PrivateP2PRatioUploadValue = 1;
    BannedFileList = QLFReadNumberedKeys(MemINIFile, sGroupName, "BannedFile");
    slIPAccessDenyList = QLFReadNumberedKeys(MemINIFile, sGroupName, "IP");
    // Entries from any earlier load of this object would otherwise remain alongside the ones read
    // now.
    Directories.ClearEntries();
    std::string dirProblems;
    // Directory problems follow the name problem, e.g. "the group name is empty; <directory
    // message>".
    if (!QLFReadDirEntries(MemINIFile, sGroupName, Directories, &dirProblems))
        problems += (problems.empty() ? "" : "; ") + dirProblems;
    if (problems.empty()) return true;
    GroupEnabled = false;  // refuses its members until the administrator fixes it
    if (sErrMsg) *sErrMsg = problems;
    return false;
}

// Refuses an unnamed group, which would otherwise write an empty section name. The write order is
// group keys, statistics, directories, "IP" and then "BannedFile".
bool TQLFGroupAcct::Save(TQLFINIFile& MemINIFile) const {
    if (GroupName.empty()) return false;
    QLFWriteAcctKeys(MemINIFile, GroupName, *this, kGroupKeys);
    QLFWriteAcctKeys(MemINIFile, GroupName, Stat, kQLFStatKeys);
    QLFWriteDirEntries(MemINIFile, GroupName, Directories);
    QLFWriteNumberedKeys(MemINIFile, GroupName, "IP", slIPAccessDenyList);
    QLFWriteNumberedKeys(MemINIFile, GroupName, "BannedFile", BannedFileList);
    return true;
}

// The copy starts with no sessions counted, because CurrentUser counts live sessions of the
// original group.
std::unique_ptr<TQLFGroupAcct> TQLFGroupAcct::GetCopyOfAccount() const {
    auto copy = std::make_unique<TQLFGroupAcct>(*this);
    copy->CurrentUser = 0;
    return copy;
}

// --- TQLFGroupAcctList ------------------------------------------------------------

TQLFGroupAcct* TQLFGroupAcctList::GetAcctByIndex(int iIDX) const {
    // A negative index or one past the end gives nullptr; the size_t cast happens only after the
    // check for negatives.
    return iIDX >= 0 && size_t(iIDX) < FGroups.size() ? FGroups[size_t(iIDX)].get() : nullptr;
}

bool TQLFGroupAcctList::GetAcctByIndex(int iIDX, TQLFGroupAcct*& QLFGroupAcct) const {
    QLFGroupAcct = GetAcctByIndex(iIDX);
    return QLFGroupAcct != nullptr;
}

// The index folds case, so "Admins" finds a group filed as "admins".
bool TQLFGroupAcctList::GetAcctByAcctName(const std::string& sAcctName, TQLFGroupAcct*& QLFGroupAcct) const {
    auto it = FByName.find(sAcctName);
    QLFGroupAcct = it == FByName.end() ? nullptr : it->second;
    return QLFGroupAcct != nullptr;
}

// The key is a string_view of FFiledName, and the unique_ptr keeps the group's address fixed as
// FGroups grows. emplace leaves an existing key untouched, so callers must ensure the name is
// free.
void TQLFGroupAcctList::Append(std::unique_ptr<TQLFGroupAcct> group) {
    group->FFiledName = group->GroupName;
    FByName.emplace(group->FFiledName, group.get());
    FGroups.push_back(std::move(group));
}

// The unique_ptr is moved from only on success, so on false the caller still owns the group.
bool TQLFGroupAcctList::AddAcctToList(std::unique_ptr<TQLFGroupAcct>&& QLFGroupAcct) {
    if (!QLFGroupAcct || !UsableGroupName(QLFGroupAcct->GroupName) || FByName.count(QLFGroupAcct->GroupName))
        return false;
    Append(std::move(QLFGroupAcct));
    return true;
}

// The index entry goes first, because erasing from FGroups destroys the group and the FFiledName
// its key views.
bool TQLFGroupAcctList::RemoveAcctByAcctName(const std::string& sAcctName) {
    auto it = FByName.find(sAcctName);
    if (it == FByName.end()) return false;
    TQLFGroupAcct* g = it->second;
    FByName.erase(it);
    std::erase_if(FGroups, [g](const std::unique_ptr<TQLFGroupAcct>& p) { return p.get() == g; });
    return true;
}

// A taken name that resolves to the same group is allowed, so "Staff" can become "STAFF".
bool TQLFGroupAcctList::RenameAcct(const std::string& sAcctName, const std::string& sNewName) {
    auto it = FByName.find(sAcctName);
    auto taken = FByName.find(sNewName);
    if (it == FByName.end() || !UsableGroupName(sNewName) || (taken != FByName.end() && taken != it)) return false;
    TQLFGroupAcct* g = it->second;
    FByName.erase(it);  // while the name it views is unchanged
    // Both names change before the new key is made, so that the key views the new FFiledName.
    g->GroupName = sNewName;
    g->FFiledName = sNewName;
    FByName.emplace(g->FFiledName, g);
    return true;
}

// Clear runs first, so a file that cannot be opened leaves an empty list. A section that fails to
// load is still listed, disabled, and is written back by Save.
bool TQLFGroupAcctList::Load(std::vector<std::string>* errors) {
    Clear();
    std::unique_ptr<TQLFINIFile> ini;
    std::string err;
    if (!QLFOpenAccountsFile(FileName, &ini, &err)) {
        if (errors) errors->push_back(err);
        return false;
    }
    bool ok = true;
    for (const std::string& name : ini->Sections()) {
        auto group = std::make_unique<TQLFGroupAcct>();
        std::string problems;
        if (!group->Load(name, *ini, &problems)) {
            ok = false;
            if (errors) errors->push_back("Group account [" + name + "] is disabled: " + problems);
        }
        Append(std::move(group));  // section names are unique
    }
    return ok;
}

bool TQLFGroupAcctList::Save(std::string* sErrMsg) {
    // Two groups of one name would be merged into one section: write nothing.
    std::vector<std::string> names;
    // Names are checked before anything is written, so a duplicate leaves the file unchanged.
    for (const auto& g : FGroups) names.push_back(g->GroupName);
    std::string dup;
    if (QLFFindDuplicateName(names, &dup)) {
        if (sErrMsg) *sErrMsg = "Two group accounts are named [" + dup + "]";
        return false;
    }
    // The file is built from nothing, so groups removed from the list disappear from the saved
    // file.
    TQLFINIFile fresh("");
    bool all = true;
    // Save is called before "&& all", so every group is written even after one has failed.
    for (const auto& g : FGroups) all = g->Save(fresh) && all;
    // The file is written even when one group was skipped; the result is false if either the write
    // or any group failed.
    return QLFSaveAccountsFile(FileName, fresh, sErrMsg) && all;
}

void TQLFGroupAcctList::MakeCopy(const TQLFGroupAcctList& source) {
    // Without this check, Clear would destroy the source before it is copied.
    if (&source == this) return;
    Clear();
    for (const auto& g : source.FGroups) Append(g->GetCopyOfAccount());
}

// The counters are zeroed in memory first, then only the statistics keys are written.
bool TQLFGroupAcctList::ResetGroupStats(std::string* sErrMsg) {
    for (const auto& g : FGroups) g->Stat.ResetStats();
    return SaveGroupStats(sErrMsg);
}

bool TQLFGroupAcctList::SaveGroupStats(std::string* sErrMsg) {
    std::vector<std::pair<std::string, const TStatus*>> stats;
    // The pointers are valid only while the groups stay listed, which holds for this call.
    for (const auto& g : FGroups) stats.emplace_back(g->GroupName, &g->Stat);
    return QLFSaveStatsFile(FileName, stats, sErrMsg);
}

void TQLFGroupAcctList::ResetALLCurrentUser() {
    for (const auto& g : FGroups) g->CurrentUser = 0;
}
