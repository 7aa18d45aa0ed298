// The account files: the first load before the port opens, and reloads read
// off the loop and swapped in, with the sessions moved onto the new lists.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/QLFHostCore.h"

class TQLFHostAccounts {
public:
    explicit TQLFHostAccounts(TQLFHostCore& core) : C(core) {}
    ~TQLFHostAccounts() { WaitForReload(); }

    // Groups, then users, from their files; the counts go to the log. False when a
    // file or an account had errors; *summary: the counts and the errors, one a line.
    bool Load(std::string* summary = nullptr);
    // Backups, then the files read on a worker; the lists are swapped in on the loop.
    bool Reload(std::string* summary = nullptr);
    // Accounts from a CSV file (passwords best hashed beforehand): a copy of the list takes
    // them, is written once, and comes back through a reload. *report: the import's lines.
    bool ImportUsers(const std::string& sFile, std::string* report);
    void Adopt(std::unique_ptr<TQLFUserAcctList> users, std::unique_ptr<TQLFGroupAcctList> groups,
               const std::vector<std::string>& errors);
    // A session whose account counters change while a reload reads the files.
    void NoteAccountTouched(const TQLFOnlineUser& u);
    void WaitForReload();
    bool Reloading() const { return FReloadThread.joinable(); }

private:
    void LogLoaded(const std::vector<std::string>& errors, std::string* summary);

    TQLFHostCore& C;
    std::thread FReloadThread;  // reads the account files of a reload
    bool FReloadAgain = false;
    std::set<std::string> FReloadTouched;
};
