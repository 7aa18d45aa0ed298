// The console's User Manager and Group Manager against the running server:
// the account lists paged, each administrator's unapplied changes kept here
// over the live lists and applied in one step (the live lists changed in
// place, so the sessions' pointers stay valid; the files written behind the
// loop), the bulk import from CSV and the configuration backup download.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/QLFHostAccounts.h"
#include "app/QLFHostCore.h"
#include "console/QLFConsole.h"
#include "console/QLFConsoleAccounts.h"
#include "platform/task_worker.h"

class TQLFHostConsoleAccounts {
public:
    TQLFHostConsoleAccounts(TQLFHostCore& core, TQLFHostAccounts& accounts, TQLFConsole& console);
    ~TQLFHostConsoleAccounts();

    static constexpr const char* kClosedReply =
        "421 FTP-Account has been closed by the administrator. You have been disconnected.";
    static constexpr const char* kNoHomeReply =
        "421 FTP-Account access-rights change. No access to ftp-account home-directory. You have been disconnected.";

    // An administrator's unapplied changes, as the routes make them.
    TQLFAccountEdits& Edits(const std::string& admin, TQLFAccountKind kind);
    // Applies them all, or none when one no longer fits the live lists: the
    // answer of /api/accounts/apply, *status its HTTP status.
    nlohmann::json ApplyEdits(const std::string& admin, int* status);

private:
    struct Admin;
    Admin& For(const std::string& admin);

    void AddRoutes(TQLFConsole& con, TQLFAccountKind kind);
    nlohmann::json List(TQLFAccountEdits& edits, TQLFAccountKind kind, const std::string& q, size_t offset,
                        size_t limit) const;
    // The account as the working copy has it; null when there is none of that name.
    nlohmann::json Working(TQLFAccountEdits& edits, TQLFAccountKind kind, const std::string& name) const;
    // An edit that may carry a password: hashed on the worker first, then done on the loop.
    void WithPassword(TQLFConsoleCall& c, std::optional<std::string> password,
                      std::function<void(const TQLFHttpReply& reply, std::optional<std::string> hash)> then);
    void Import(TQLFConsoleCall& c);
    void Backup(TQLFConsoleCall& c);
    nlohmann::json PendingJson(const std::string& admin);

    TQLFHostCore& C;
    TQLFHostAccounts& FAccounts;
    std::map<std::string, std::unique_ptr<Admin>> FAdmins;  // by administrator ("" for script tokens)
    std::unique_ptr<platform::TaskWorker> FWorker;          // password hashing, CSV passwords, the backup
};
