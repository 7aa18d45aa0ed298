#include "app/QLFHostAccounts.h"

#include <ctime>

#include "accounts/QLFImportCSV.h"
#include "accounts/QLFTypesAccountsMerge.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace {

// The lists of a reload, read by the worker and handed to the loop.
struct LoadedAccounts {
    std::unique_ptr<TQLFUserAcctList> users;
    std::unique_ptr<TQLFGroupAcctList> groups;
    std::vector<std::string> errors;
};

void LoadLists(LoadedAccounts& l) {
    l.groups->Load(&l.errors);  // groups first: users refer to them
    l.users->Load(&l.errors);
    // Members take their group's ratio and quota only through the modes this sets.
    QLFApplyGroupMembership(*l.users, *l.groups);
}

// A copy of each account file beside it, named by the time of the reload.
void BackUp(const std::vector<std::string>& files) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m-%d-%Y_%H.%M", &local);
    for (const std::string& f : files) {
        std::string data;
        if (platform::ReadWholeFile(f, &data)) platform::WriteFileAtomic(f + "." + stamp + ".bak", data, 0600);
    }
}

}  // namespace

bool TQLFHostAccounts::Load(std::string* summary) {
    LoadedAccounts l{std::move(C.Users), std::move(C.Groups), {}};
    LoadLists(l);
    C.Users = std::move(l.users);
    C.Groups = std::move(l.groups);
    LogLoaded(l.errors, summary);
    return l.errors.empty();
}

void TQLFHostAccounts::LogLoaded(const std::vector<std::string>& errors, std::string* summary) {
    for (const std::string& e : errors) C.Log(nullptr, QLFLogAction_ERROR, e);
    if (summary) {
        *summary = "accounts loaded: " + std::to_string(C.Users->Count()) + " user(s), " +
                   std::to_string(C.Groups->Count()) + " group(s)";
        for (const std::string& e : errors) *summary += "\n" + e;
    }
    C.Log(nullptr, QLFLogAction_INFO_SERVER, "INFO: User Accounts:" + std::to_string(C.Users->Count()));
    C.Log(nullptr, QLFLogAction_INFO_SERVER, "INFO: Group Accounts:" + std::to_string(C.Groups->Count()));
    C.Log(nullptr, QLFLogAction_INFO_SERVER,
          "INFO: Private-P2P Free-Files:" + std::to_string(C.Settings().FreeFiles_ListOfFiles().Count()));
}

bool TQLFHostAccounts::Reload(std::string* summary) {
    // Read off the loop: the answer can only say it started; the counts and any errors go to the log.
    if (summary) *summary = "reloading the account files; the new counts go to the log";
    if (FReloadThread.joinable()) {  // one at a time; the files are read again after this one
        FReloadAgain = true;
        return true;
    }
    C.Writer->Flush();     // the files read below hold every statistic written so far
    C.Writer->Hold(true);  // the load rewrites them
    const std::string marker = C.Files().ExeDir() + "reload";
    if (platform::FileExists(marker)) platform::DeleteFileAt(marker);
    FReloadTouched.clear();
    auto l = std::make_shared<LoadedAccounts>();
    l->users = std::make_unique<TQLFUserAcctList>(false, C.Users->FileName);
    l->groups = std::make_unique<TQLFGroupAcctList>(C.Groups->FileName);
    FReloadThread = std::thread([this, l] {
        platform::BlockSignalsInThisThread();
        BackUp({l->users->FileName, l->groups->FileName});
        LoadLists(*l);
        C.Loop.PostTaskFromThread([this, l] { Adopt(std::move(l->users), std::move(l->groups), l->errors); });
    });
    return true;
}

bool TQLFHostAccounts::ImportUsers(const std::string& sFile, std::string* report) {
    constexpr size_t kReportLines = 200;  // the rest is in the log
    TQLFUserAcctList copy(false, C.Users->FileName);
    copy.MakeCopy(*C.Users);
    TQLFImportCSVUsers importer(copy);
    importer.DDF_CreateList();
    const bool headerOk = importer.ValidateHeader(sFile);
    if (headerOk) {
        importer.PrepCounts(sFile);
        importer.Import(sFile);
        importer.HashPasswords();
    }
    std::vector<std::string> lines = importer.InfoList();
    for (const std::string& l : lines) C.Log(nullptr, QLFLogAction_BULKIMPORT_INFO, l);
    for (const std::string& l : importer.ErrorList()) {
        C.Log(nullptr, QLFLogAction_BULKIMPORT_ERROR, l);
        lines.push_back(l);
    }
    bool ok = headerOk && importer.CountError() == 0;
    if (headerOk && (importer.CountAdded() || importer.CountModified())) {
        C.Writer->Flush();  // nothing older may land on the file after it
        std::string error;
        if (copy.Save(&error)) {
            Reload();
        } else {
            lines.push_back("ERROR: unable to write " + copy.FileName + ": " + error + "; nothing was imported");
            C.Log(nullptr, QLFLogAction_BULKIMPORT_ERROR, lines.back());
            ok = false;
        }
    }
    if (lines.size() > kReportLines) {
        const size_t more = lines.size() - kReportLines;
        lines.resize(kReportLines);
        lines.push_back("... " + std::to_string(more) + " more line(s) in the log");
    }
    report->clear();
    for (const std::string& l : lines) *report += (report->empty() ? "" : "\n") + l;
    return ok;
}

// Sessions move to the accounts of the same names; an account's counters that
// changed in memory meanwhile (a session online, or one that ended during the
// load) are carried over, since the file does not hold them yet.
void TQLFHostAccounts::Adopt(std::unique_ptr<TQLFUserAcctList> users, std::unique_ptr<TQLFGroupAcctList> groups,
                             const std::vector<std::string>& errors) {
    if (FReloadThread.joinable()) FReloadThread.join();
    for (TQLFOnlineUser* s : C.Online.OnlineUserList)
        if (s->PQLFUserAccount) FReloadTouched.insert(s->PQLFUserAccount->AccountName);
    for (const std::string& name : FReloadTouched) {
        TQLFUserAcct *was = nullptr, *now = nullptr;
        if (!C.Users->GetAcctByAcctName(name, was) || !users->GetAcctByAcctName(name, now)) continue;
        now->Stat = was->Stat;
        now->DiskQuotaUsage = was->DiskQuotaUsage;
        now->PrivateP2PRatioCreditValue = was->PrivateP2PRatioCreditValue;
        TQLFGroupAcct *gWas = QLFFindMemberGroup(*was, *C.Groups), *gNow = QLFFindMemberGroup(*now, *groups);
        if (gWas && gNow && gWas->GroupName == gNow->GroupName) gNow->Stat = gWas->Stat;
    }
    for (TQLFOnlineUser* s : C.Online.OnlineUserList) {
        TQLFUserAcct* a = nullptr;
        if (s->PQLFUserAccount && !users->GetAcctByAcctName(s->PQLFUserAccount->AccountName, a)) a = nullptr;
        TQLFGroupAcct* g = a ? QLFFindMemberGroup(*a, *groups) : nullptr;
        s->PQLFUserAccount = a;  // none: deleted, its session keeps its rights until it ends
        s->PQLFGroupAccount = g;
        if (a && !s->Decremented()) {
            ++a->CurrentConnByUser;
            if (g && a->GroupMemberEnabled) ++g->CurrentUser;
        }
    }
    C.Users = std::move(users);
    C.Groups = std::move(groups);
    FReloadTouched.clear();
    C.Writer->Hold(false);
    LogLoaded(errors, nullptr);
    if (FReloadAgain) {
        FReloadAgain = false;
        Reload();
    }
}

void TQLFHostAccounts::NoteAccountTouched(const TQLFOnlineUser& u) {
    if (FReloadThread.joinable() && u.PQLFUserAccount) FReloadTouched.insert(u.PQLFUserAccount->AccountName);
}

void TQLFHostAccounts::WaitForReload() {
    if (FReloadThread.joinable()) FReloadThread.join();
}
