/*
 * Implements user accounts and the list that owns them. Three key tables map users-file keys to
 * members: Load reads every row with its default, Save writes them, and SetValue looks a key up in
 * them. The list keeps the accounts in FAccounts in order, plus hash indexes by name, ID and
 * login. The indexes are keyed by copies held in each account's FFiled, so after changing
 * AccountName, UniqueID or the login fields of a listed account, RefileAcct must run before the
 * next lookup. FFiled.order rises with every append; it gives the binary searches for positions
 * and the merging of login candidates their order.
 */
#include "accounts/QLFTypesAccountsUser.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "accounts/QLFTypesAccountsGroup.h"
#include "platform/system.h"

namespace {

using K = TQLFAcctKeyKind;
using W = TQLFAcctKeyWrite;
// Shorthand for the rows of the two tables below; it is undefined after them.
#define F(member) QLF_ACCT_FIELD(TQLFUserAcct, member)

// The users file from "Enabled" to "UseGroupHomeDir", in written order. The
// key names are also SetValueByFieldName's vocabulary, compared exactly.
const TQLFAcctKey<TQLFUserAcct> kUserKeys[] = {
    {"Enabled", K::Bool, "1", W::Changed, F(AccountEnabled)},
    {"EnableLogin", K::Bool, "1", W::Changed, F(LoginNameEnabled)},
    {"Login", K::Str, "", W::NonEmpty, F(LoginNameValue)},  // loads with the section name as default
    {"EnablePass", K::Bool, "1", W::Changed, F(LoginPasswdEnabled)},
    {"Pass", K::Str, "", W::NonEmpty, F(LoginPasswdValue)},
    {"AllowChangePassword", K::Bool, "0", W::Changed, F(AllowCmdSITEPASWD)},
    {"EnableGroup", K::Bool, "0", W::Changed, F(GroupMemberEnabled)},
    {"GroupName", K::Str, "", W::NonEmpty, F(GroupMemberValue)},
    {"Hide hidden Files", K::Bool, "0", W::Changed, F(TweakDontShowHiddenFiles)},
    {"AllowNoop", K::Bool, "1", W::Changed, F(AllowCmdNOOP)},
    {"Home-IP", K::Str, "-= All IP Homes =-", W::Always, F(TweakHomeIP)},
    {"RelativePath", K::Bool, "0", W::Changed, F(TweakFilesShowRelativePath)},
    {"TimeOutEnabled", K::Bool, "1", W::Changed, F(TweakTimeOutEnabled)},
    {"Timeout", K::Int, "600", W::Always, F(TweakTimeOutValue)},
    {"By-Pass_MaxUser", K::Bool, "0", W::Changed, F(TweakBypassMaxNumberOfUsers)},
    {"RequireTLS", K::Bool, "0", W::Changed, F(TweakRequireTLS)},
    {"ExpireLoginByDateEnabled", K::Bool, "0", W::Changed, F(ExpireLoginByDateEnabled)},
    {"ExpireLoginByDateValue", K::Date, "0", W::Always, F(ExpireLoginByDateValue)},  // loads with now as default
    {"EnableMaxConPerIP", K::Bool, "0", W::Changed, F(TweakMaxConnByIPEnabled)},
    {"MaxConPerIP", K::Int, "1", W::Always, F(TweakMaxConnByIPValue)},
    {"EnableMaxUsers", K::Bool, "0", W::Changed, F(TweakMaxConnByUserEnabled)},
    {"MaxUsers", K::Int, "0", W::Always, F(TweakMaxConnByUserValue)},
    {"RatioEnabled", K::Bool, "0", W::Changed, F(PrivateP2PRatioEnabled)},
    {"RatioMethod", K::Int, "0", W::Always, F(PrivateP2PRatioCountMethod)},
    {"RatioUp", K::Int, "1", W::Always, F(PrivateP2PRatioUploadValue)},
    {"RatioDown", K::Int, "1", W::Always, F(PrivateP2PRatioDownloadValue)},
    {"RatioCredit", K::Float, "0", W::Always, F(PrivateP2PRatioCreditValue)},
    {"QuotaEnabled", K::Bool, "0", W::Changed, F(DiskQuotaEnabled)},
    {"MaxSpeedEnabled", K::Bool, "0", W::Changed, F(SpeedLimitEnabled)},
    {"MaxSpeedRcv", K::Int, "15360", W::Always, F(SpeedLimitDownloadValue)},
    {"MaxSpeedSnd", K::Int, "15360", W::Always, F(SpeedLimitUploadValue)},
    {"QuotaCurrent", K::Int64, "0", W::Always, F(DiskQuotaUsage)},
    {"QuotaMax", K::Int64, "0", W::Always, F(DiskQuotaMax)},
    {"DefaultGroupRatioCredit", K::Float, "-1", W::WhenMember, F(fDefaultGroupRatioCredit)},
    {"DefaultGroupQuotaCredit", K::Int64, "-1", W::WhenMember, F(iDefaultGroupQuotaCurrent)},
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
    {"UseGroupHomeDir", K::Bool, "0", W::Changed, F(UseGroupHomeDir)},
};

// The contact keys, written after the numbered lists.
const TQLFAcctKey<TQLFUserAcct> kContactKeys[] = {
    {"Info_Name", K::Str, "", W::Always, F(UserInf.Name)},
    {"Info_Address", K::Str, "", W::Always, F(UserInf.Address)},
    {"Info_City", K::Str, "", W::Always, F(UserInf.City)},
    {"Info_PhoneHome", K::Str, "", W::Always, F(UserInf.PhoneHome)},
    {"Info_PhoneWork", K::Str, "", W::Always, F(UserInf.PhoneWork)},
    {"Info_Fax", K::Str, "", W::Always, F(UserInf.Fax)},
    {"Info_Email", K::Str, "", W::Always, F(UserInf.Email)},
    {"Info_Notes", K::Str, "", W::Always, F(UserInf.Notes)},
};
#undef F

// The 1980-01-01 that a new account shows as its last login.
constexpr double kNeverLoggedIn = 29221;

// Draws 8 characters from a 63-character alphabet. sizeof counts the terminating NUL, so 64 - 2 =
// 62 is the last usable index. Uniqueness is not checked here: GetNewUniqueID retries on a taken
// ID.
std::string NewRandomID(std::mt19937& random) {
    static const char kAlphabet[] = "0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string id;
    for (int i = 0; i < 8; ++i) id += kAlphabet[pick(random)];
    return id;
}

// Serves accounts that belong to no list; seeded once from std::random_device on the first call.
std::mt19937& OwnerlessRandom() {
    static std::mt19937 random{std::random_device{}()};
    return random;
}

// Rejects an empty name and any byte below 32, so "a\tb" (tab is 9) fails. Bytes of 128 and up
// pass because of the uint8_t cast.
bool UsableAccountName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (uint8_t(c) < 32) return false;
    return true;
}

}  // namespace

// --- TQLFUserAcct ----------------------------------------------------------------

TQLFUserAcct::TQLFUserAcct(TQLFUserAcctList* _QLFUserAcctList) : FQLFUserAcctList(_QLFUserAcctList) {
    // MakeUniqueID files nothing here: the new account has order 0, so RefileAcct sees it as
    // unlisted and returns false.
    MakeUniqueID();
    Stat.LastLogin = kNeverLoggedIn;
}

// A listed account gets an ID that no account in the list holds. An account that only points at a
// list, without being in it, still draws from that list's generator.
void TQLFUserAcct::MakeUniqueID() {
    UniqueID = FQLFUserAcctList ? FQLFUserAcctList->GetNewUniqueID() : NewRandomID(OwnerlessRandom());
    if (FQLFUserAcctList) FQLFUserAcctList->RefileAcct(*this);  // nothing to do while not listed
}

// Searches the main, contact and statistics tables in that order; the first row whose key matches
// exactly and whose kind fits the value wins. A known key given a value of the wrong type falls
// through to the throw, the same as an unknown key.
void TQLFUserAcct::SetValue(const std::string& sFieldName, const TQLFAcctValue& v) {
    for (const auto& row : kUserKeys)
        if (sFieldName == row.key && QLFAcctValueFits(row.kind, row.key, v)) return QLFAssignAcctValue(*this, row, v);
    for (const auto& row : kContactKeys)
        if (sFieldName == row.key && QLFAcctValueFits(row.kind, row.key, v)) return QLFAssignAcctValue(*this, row, v);
    for (const auto& row : kQLFStatKeys)
        if (sFieldName == row.key && QLFAcctValueFits(row.kind, row.key, v)) return QLFAssignAcctValue(Stat, row, v);
    throw std::logic_error("ASSERT: SetValueByFieldName() sFieldName:[" + sFieldName + "] is NOT HANDLED!!!!");
}

// Each overload wraps its value in a TQLFAcctValue, so the value's type selects which row kinds
// can fit.
void TQLFUserAcct::SetValueByFieldName(const std::string& n, const std::string& sValue) { SetValue(n, sValue); }
void TQLFUserAcct::SetValueByFieldName(const std::string& n, int32_t iValue) { SetValue(n, iValue); }
void TQLFUserAcct::SetValueByFieldName(const std::string& n, int64_t i64Value) { SetValue(n, i64Value); }
void TQLFUserAcct::SetValueByFieldName(const std::string& n, double fValue) { SetValue(n, fValue); }
void TQLFUserAcct::SetValueByFieldName(const std::string& n, bool bValue) { SetValue(n, bValue); }
void TQLFUserAcct::SetValueByFieldName(const std::string& n, TQLFDateTime dtValue) { SetValue(n, dtValue); }

bool TQLFUserAcct::Load(const std::string& sAccountName, TQLFINIFile& MemINIFile, std::string* sErrMsg) {
    const std::string& section = sAccountName;
    AccountName = sAccountName;
    std::string problems = sAccountName.empty() ? "the account name is empty" : "";

    // An ID read from the file is kept only when it is present, non-empty and not held by an
    // account in the list; otherwise a fresh one is drawn. It is written back into the in-memory
    // file, which is what lets the list's Load tell whether the file must be rewritten.
    std::string id;
    if (!MemINIFile.ReadValue(section, "UniqueID", &id) || id.empty() ||
        (FQLFUserAcctList && FQLFUserAcctList->IsAcctExistByUniqueID(id)))
        id = FQLFUserAcctList ? FQLFUserAcctList->GetNewUniqueID() : NewRandomID(OwnerlessRandom());
    UniqueID = id;
    MemINIFile.WriteValue(section, "UniqueID", id);

    const std::string now = QLFDateTimeToStr(platform::NowDateTime());
    // Reads each row with its table default, except that "Login" defaults to the section name and
    // "ExpireLoginByDateValue" to the current time as text.
    auto readAll = [&](auto& target, const auto& rows) {
        for (const auto& row : rows) {
            // One branch at a time: a conditional of mixed types would view a temporary string.
            std::string_view def = row.def;
            if (std::strcmp(row.key, "Login") == 0) def = sAccountName;
            if (std::strcmp(row.key, "ExpireLoginByDateValue") == 0) def = now;
            QLFAssignAcctValue(target, row, QLFReadAcctValue(MemINIFile, section, row, def));
        }
    };
    readAll(*this, kUserKeys);
    readAll(*this, kContactKeys);
    readAll(Stat, kQLFStatKeys);
    // A zero ratio value from the file becomes 1, the same as the key defaults.
    if (PrivateP2PRatioDownloadValue == 0) PrivateP2PRatioDownloadValue = 1;
    if (PrivateP2PRatioUploadValue == 0) PrivateP2PRatioUploadValue = 1;
    // The connection count is run-time state, never read from the file.
    CurrentConnByUser = 0;

    BannedFileList = QLFReadNumberedKeys(MemINIFile, section, "BannedFile");
    slIPAccessDenyList = QLFReadNumberedKeys(MemINIFile, section, "IP");
    // Cleared first so that a reload does not add to the previous entries. Problems are joined
    // with "; ", for example "the account name is empty; " followed by the directory text.
    Directories.ClearEntries();
    std::string dirProblems;
    if (!QLFReadDirEntries(MemINIFile, section, Directories, &dirProblems))
        problems += (problems.empty() ? "" : "; ") + dirProblems;

    if (FQLFUserAcctList) FQLFUserAcctList->RefileAcct(*this);  // when reloaded while listed
    if (problems.empty()) return true;
    AccountEnabled = false;  // a broken account stays closed until the administrator fixes it
    if (sErrMsg) *sErrMsg = problems;
    return false;
}

// An empty name gives no section: nothing is written and the result is false. GroupMemberEnabled
// goes with the main table, whose two WhenMember rows are the group default credits. The write
// order follows the tables, the directories and the two numbered lists.
bool TQLFUserAcct::Save(TQLFINIFile& MemINIFile) const {
    const std::string& section = AccountName;
    if (section.empty()) return false;
    QLFWriteAcctString(MemINIFile, section, "UniqueID", UniqueID);
    QLFWriteAcctKeys(MemINIFile, section, *this, kUserKeys, GroupMemberEnabled);
    QLFWriteDirEntries(MemINIFile, section, Directories);
    QLFWriteNumberedKeys(MemINIFile, section, "IP", slIPAccessDenyList);
    QLFWriteNumberedKeys(MemINIFile, section, "BannedFile", BannedFileList);
    QLFWriteAcctKeys(MemINIFile, section, *this, kContactKeys);
    QLFWriteAcctKeys(MemINIFile, section, Stat, kQLFStatKeys);
    return true;
}

// The copy constructor also copies FFiled. Resetting it sets order to 0, so the copy counts as
// unlisted until AddAcctToList or MakeCopy appends it. The unique ID is kept, so adding the copy
// to the source's own list fails.
std::unique_ptr<TQLFUserAcct> TQLFUserAcct::GetCopyOfAccount(TQLFUserAcctList* _QLFUserAcctList) const {
    auto copy = std::make_unique<TQLFUserAcct>(*this);
    copy->FQLFUserAcctList = _QLFUserAcctList;
    copy->FFiled = {};  // in no list until one takes it
    copy->CurrentConnByUser = 0;
    return copy;
}

// A non-empty GroupMemberValue alone decides, whatever GroupMemberEnabled says: the group's home
// directory, or "" when no group has that name. Otherwise entry 0 of Directories, or "" when there
// are none.
std::string TQLFUserAcct::GetHomeDIR(const TQLFGroupAcctList& _QLFGroupAcctList) const {
    if (!GroupMemberValue.empty()) {
        TQLFGroupAcct* group = nullptr;
        return _QLFGroupAcctList.GetAcctByAcctName(GroupMemberValue, group) ? group->GetHomeDIR() : "";
    }
    return Directories.Entries.empty() ? "" : Directories.Entries[0].sDir;
}

// --- TQLFUserAcctList ------------------------------------------------------------

TQLFUserAcctList::TQLFUserAcctList(bool bShowProgress, std::string sFileName)
    : FileName(std::move(sFileName)), FShowProgress(bShowProgress), FRandom(std::random_device{}()) {}

// Sends nothing unless progress is on and a handler is set; the third of ten accounts gives
// "Loading... 3/10".
void TQLFUserAcctList::Notify(const char* what, size_t i, size_t n) const {
    if (FShowProgress && OnQLFNotifyEvent)
        OnQLFNotifyEvent(std::string(what) + " " + std::to_string(i) + "/" + std::to_string(n));
}

// The list is cleared before the file is opened, so a file that cannot be opened leaves it empty
// and reports one line.
bool TQLFUserAcctList::Load(std::vector<std::string>* errors) {
    Clear();
    std::unique_ptr<TQLFINIFile> ini;
    std::string err;
    auto report = [&](const std::string& text) {
        if (errors) errors->push_back(text);
    };
    if (!QLFOpenAccountsFile(FileName, &ini, &err)) {
        report(err);
        return false;
    }
    bool ok = true;
    const std::vector<std::string> sections = ini->Sections();
    FAccounts.reserve(sections.size());
    FByName.reserve(sections.size());
    FByID.reserve(sections.size());
    FByLogin.reserve(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        // Each account is built with this list, so its Load checks its ID against the accounts
        // appended before it.
        auto acct = std::make_unique<TQLFUserAcct>(this);
        std::string problems;
        // A broken account is still appended, disabled; only the result turns false.
        if (!acct->Load(sections[i], *ini, &problems)) {
            ok = false;
            report("User account [" + sections[i] + "] is disabled: " + problems);
        }
        Append(std::move(acct));  // section names are unique, and Load gave a taken ID up
        Notify("Loading...", i + 1, sections.size());
    }
    // Rewritten only when that changes it: a file that holds every ID already stays as it is.
    if (!ini->SavesAsLoaded() && !ini->UpdateFile(&err)) {
        // A failed write makes the result false, but the accounts stay loaded.
        ok = false;
        report("Cannot write the file [" + FileName + "]: " + err);
    }
    return ok;
}

bool TQLFUserAcctList::Save(std::string* sErrMsg) {
    // Two accounts of one name would be merged into one section: write nothing.
    std::vector<std::string> names;
    for (const auto& a : FAccounts) names.push_back(a->AccountName);
    std::string dup;
    if (QLFFindDuplicateName(names, &dup)) {
        if (sErrMsg) *sErrMsg = "Two user accounts are named [" + dup + "]";
        return false;
    }
    // A fresh file means the sections of removed or renamed accounts do not survive.
    TQLFINIFile fresh("");
    bool all = true;
    for (size_t i = 0; i < FAccounts.size(); ++i) {
        // Save comes before && so that accounts after a failing one, which has an empty name, are
        // still written.
        all = FAccounts[i]->Save(fresh) && all;
        Notify("Saving...", i + 1, FAccounts.size());
    }
    return QLFSaveAccountsFile(FileName, fresh, sErrMsg) && all;
}

// The indexes go first because they view strings owned by the accounts. FNextOrder is not reset,
// and order numbers only rise.
void TQLFUserAcctList::Clear() {
    FByName.clear();
    FByID.clear();
    FByLogin.clear();
    FNoLogin.clear();
    FAccounts.clear();
}

// --- the indexes -------------------------------------------------------------------

void TQLFUserAcctList::Append(std::unique_ptr<TQLFUserAcct> acct) {
    // Orders start at 1, so 0 can mean "in no list". Each new order is higher than every earlier
    // one, so FAccounts stays sorted by order, which PositionOf relies on.
    acct->FQLFUserAcctList = this;
    acct->FFiled.order = FNextOrder++;
    File(*acct);
    FAccounts.push_back(std::move(acct));
}

// The keys are copied into FFiled first, so the string_views in FByName and FByID point at strings
// the account owns, which stay in place until it is filed anew. emplace does not replace a key
// that is taken, so callers check first. upper_bound keeps each login bucket and FNoLogin in list
// order, as set_union in GetLoginCandidates needs. An account with its login name turned off still
// goes into its login bucket as well as into FNoLogin.
void TQLFUserAcctList::File(TQLFUserAcct& a) {
    auto insertInOrder = [&a](std::vector<TQLFUserAcct*>& v) {
        v.insert(std::upper_bound(v.begin(), v.end(), &a, InListOrder), &a);
    };
    TQLFUserAcct::Filed& f = a.FFiled;
    f.name = a.AccountName;
    f.id = a.UniqueID;
    f.login = a.LoginNameValue;
    f.noLogin = !a.LoginNameEnabled;
    FByName.emplace(f.name, &a);
    FByID.emplace(f.id, &a);
    insertInOrder(FByLogin[f.login]);
    if (f.noLogin) insertInOrder(FNoLogin);
}

void TQLFUserAcctList::Unfile(TQLFUserAcct& a) {
    // A key can be another account's when fields were changed behind the list's back.
    auto eraseIfMine = [&a](auto& index, std::string_view key) {
        auto it = index.find(key);
        if (it != index.end() && it->second == &a) index.erase(it);
    };
    // Works from the filed keys rather than the current fields, which may already hold new values.
    const TQLFUserAcct::Filed& f = a.FFiled;
    eraseIfMine(FByName, f.name);
    eraseIfMine(FByID, f.id);
    auto bucket = FByLogin.find(f.login);
    if (bucket != FByLogin.end()) std::erase(bucket->second, &a);
    // An emptied bucket is dropped so the map keeps no stale login keys.
    if (bucket != FByLogin.end() && bucket->second.empty()) FByLogin.erase(bucket);
    if (f.noLogin) std::erase(FNoLogin, &a);
}

bool TQLFUserAcctList::IsListed(const TQLFUserAcct& a) const {
    // Order 0 means never appended; the ID check also rejects another list's account, or a copy,
    // holding the same ID.
    auto it = a.FFiled.order ? FByID.find(a.FFiled.id) : FByID.end();
    return it != FByID.end() && it->second == &a;
}

// Binary search by order. With orders 1, 2 and 5 left after removals, the account with order 5 is
// at position 2. For an account not in the list it returns where it would sort.
size_t TQLFUserAcctList::PositionOf(const TQLFUserAcct& a) const {
    auto before = [](const std::unique_ptr<TQLFUserAcct>& x, const TQLFUserAcct* y) { return InListOrder(x.get(), y); };
    auto it = std::lower_bound(FAccounts.begin(), FAccounts.end(), &a, before);
    return size_t(it - FAccounts.begin());
}

int TQLFUserAcctList::IndexOfAcct(const TQLFUserAcct* QLFUserAcct) const {
    return QLFUserAcct && IsListed(*QLFUserAcct) ? int(PositionOf(*QLFUserAcct)) : -1;
}

bool TQLFUserAcctList::RefileAcct(TQLFUserAcct& QLFUserAcct) {
    // Conflicts are checked before unfiling, so a false result leaves the indexes untouched.
    // Refiling keeps the account's order, and with it its position.
    if (!IsListed(QLFUserAcct) || QLFUserAcct.UniqueID.empty()) return false;
    auto byName = FByName.find(QLFUserAcct.AccountName);
    auto byID = FByID.find(QLFUserAcct.UniqueID);
    if ((byName != FByName.end() && byName->second != &QLFUserAcct) ||
        (byID != FByID.end() && byID->second != &QLFUserAcct))
        return false;
    Unfile(QLFUserAcct);
    File(QLFUserAcct);
    return true;
}

// The bucket lookup folds case through the map's hash and equality. Both inputs are in list order,
// so merging buckets with orders {2, 7} and FNoLogin {3, 7} gives 2, 3 and 7.
std::vector<TQLFUserAcct*> TQLFUserAcctList::GetLoginCandidates(const std::string& sUser) const {
    static const std::vector<TQLFUserAcct*> kNone;
    auto bucket = FByLogin.find(sUser);
    const std::vector<TQLFUserAcct*>& named = bucket == FByLogin.end() ? kNone : bucket->second;
    std::vector<TQLFUserAcct*> out;
    out.reserve(named.size() + FNoLogin.size());
    // An account in both is taken once.
    std::set_union(named.begin(), named.end(), FNoLogin.begin(), FNoLogin.end(), std::back_inserter(out), InListOrder);
    return out;
}

// --- finding, adding and removing --------------------------------------------------------

TQLFUserAcct* TQLFUserAcctList::GetAcctByIndex(int iIDX) const {
    // A negative or out-of-range index gives nullptr.
    return iIDX >= 0 && size_t(iIDX) < FAccounts.size() ? FAccounts[size_t(iIDX)].get() : nullptr;
}

bool TQLFUserAcctList::GetAcctByIndex(int iIDX, TQLFUserAcct*& QLFUserAcct) const {
    QLFUserAcct = GetAcctByIndex(iIDX);
    return QLFUserAcct != nullptr;
}

bool TQLFUserAcctList::GetAcctByAcctName(const std::string& sAcctName, TQLFUserAcct*& QLFUserAcct) const {
    auto it = FByName.find(sAcctName);
    QLFUserAcct = it == FByName.end() ? nullptr : it->second;
    return QLFUserAcct != nullptr;
}

bool TQLFUserAcctList::IsAcctExistByAcctName(const std::string& sAcctName) const {
    return FByName.count(sAcctName) > 0;
}

bool TQLFUserAcctList::IsAcctExistByUniqueID(const std::string& sUniqueID, int& iIDX) const {
    auto it = FByID.find(sUniqueID);
    // The position costs a binary search beyond the hash lookup.
    iIDX = it == FByID.end() ? -1 : int(PositionOf(*it->second));
    return iIDX >= 0;
}

bool TQLFUserAcctList::IsAcctExistByUniqueID(const std::string& sUniqueID) const { return FByID.count(sUniqueID) > 0; }

bool TQLFUserAcctList::GetAcctByUniqueID(const std::string& sUniqueID, TQLFUserAcct*& QLFUserAcct) const {
    auto it = FByID.find(sUniqueID);
    QLFUserAcct = it == FByID.end() ? nullptr : it->second;
    return QLFUserAcct != nullptr;
}

// Retries until the ID is free in this list; 63^8 IDs are possible.
std::string TQLFUserAcctList::GetNewUniqueID() {
    std::string id;
    do id = NewRandomID(FRandom);
    while (IsAcctExistByUniqueID(id));
    return id;
}

bool TQLFUserAcctList::AddAcctToList(std::unique_ptr<TQLFUserAcct>&& QLFUserAcct) {
    // The parameter is an rvalue reference and is moved from only on success, so on false the
    // caller still owns the account.
    if (!QLFUserAcct || !UsableAccountName(QLFUserAcct->AccountName) || QLFUserAcct->UniqueID.empty() ||
        IsAcctExistByAcctName(QLFUserAcct->AccountName) || IsAcctExistByUniqueID(QLFUserAcct->UniqueID))
        return false;
    Append(std::move(QLFUserAcct));
    return true;
}

bool TQLFUserAcctList::RemoveAcctByAcctName(const std::string& sAcctName) {
    TQLFUserAcct* a;
    if (!GetAcctByAcctName(sAcctName, a)) return false;
    // The position comes from the order, which Unfile leaves alone. Unfile must run before erase,
    // which destroys the strings the indexes view.
    const size_t at = PositionOf(*a);
    Unfile(*a);
    FAccounts.erase(FAccounts.begin() + long(at));
    return true;
}

bool TQLFUserAcctList::RenameAcct(const std::string& sAcctName, const std::string& sNewName) {
    TQLFUserAcct* a;
    if (!GetAcctByAcctName(sAcctName, a) || !UsableAccountName(sNewName)) return false;
    std::string old = std::move(a->AccountName);
    a->AccountName = sNewName;
    // On failure RefileAcct has filed nothing new, so restoring the old name makes the account
    // match its filing again.
    if (RefileAcct(*a)) return true;
    a->AccountName = std::move(old);
    return false;
}

// Compares names exactly, with case, and leaves GroupMemberEnabled as it is. Group names are not
// indexed, so no refiling is needed.
bool TQLFUserAcctList::ChangeGroupMembership(const std::string& sOldGroup, const std::string& sNewGroup) {
    bool changed = false;
    for (const auto& a : FAccounts)
        if (a->GroupMemberValue == sOldGroup) {
            a->GroupMemberValue = sNewGroup;
            changed = true;
        }
    return changed;
}

void TQLFUserAcctList::InitAllAccountsWithUseGroupValues(bool bValue) {
    for (const auto& a : FAccounts) a->InitUserAccountWithGroupValues = bValue;
}

void TQLFUserAcctList::ResetALLCurrentConnByUser() {
    for (const auto& a : FAccounts) a->CurrentConnByUser = 0;
}

// Statistics are reset in memory even when writing them fails; the result reports only the write.
bool TQLFUserAcctList::ResetUserStats(std::string* sErrMsg) {
    for (const auto& a : FAccounts) a->Stat.ResetStats();
    return SaveUserStats(sErrMsg);
}

bool TQLFUserAcctList::SaveUserStats(std::string* sErrMsg) {
    // The pointers into each account's Stat are valid only during this call.
    std::vector<std::pair<std::string, const TStatus*>> stats;
    for (const auto& a : FAccounts) stats.emplace_back(a->AccountName, &a->Stat);
    return QLFSaveStatsFile(FileName, stats, sErrMsg);
}

void TQLFUserAcctList::MakeCopy(const TQLFUserAcctList& source) {
    // Without this guard, Clear would destroy the very accounts about to be copied. The copies
    // keep their IDs and names, which are unique in the source, and take new order numbers from
    // this list.
    if (&source == this) return;
    Clear();
    for (const auto& a : source.FAccounts) Append(a->GetCopyOfAccount(this));
}
