// A host core over a temporary storage folder, with accounts whose folders
// lie in it and sessions on clients without a network connection: the host's
// policy code runs as the engine's hooks would call it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/QLFTypesAccountsMerge.h"
#include "app/QLFHostCore.h"
#include "platform/event_loop.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "test_files.h"

namespace hosttest {

// A folder of an account and its rights, as the account file writes them ("RWDAMLSK").
struct Grant {
    std::string dir;
    const char* rights;
};

struct HostFixture {
    testfiles::TempDir tmp;
    // Resolved: the rights checks compare resolved paths.
    std::string root = platform::ResolvePath(tmp.path) + "/";
    TFQLFDM_SettingsAndFiles dm{{"--storagepath=" + root}, false};
    platform::EventLoop loop;
    TQLFHostCore core{loop, dm, /*toTerminal=*/false};
    std::vector<std::string> answers;  // what the engine was asked to send

    HostFixture() {
        core.Server->FOnAnswerToClient = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, std::string& a) {
            answers.push_back(a);
        };
    }

    TQLFSettings& Settings() { return core.Settings(); }
    std::string StorageDir() { return core.Files().StorageDir(); }

    // A folder below the root, made with its parents; the path ends in "/".
    std::string Dir(const std::string& rel) {
        std::filesystem::create_directories(root + rel);
        return root + rel + "/";
    }
    std::string File(const std::string& rel, const std::string& data = "x") {
        std::filesystem::create_directories(std::filesystem::path(root + rel).parent_path());
        testfiles::Write(root + rel, data);
        return root + rel;
    }

    // Folders are made; a grant names a folder below the root, or an absolute one.
    TQLFUserAcct& AddUser(const std::string& name, const std::vector<Grant>& grants, TQLFUserAcctList* list = nullptr) {
        TQLFUserAcctList& users = list ? *list : *core.Users;
        auto a = std::make_unique<TQLFUserAcct>(&users);
        a->AccountName = a->LoginNameValue = name;
        AddGrants(a->Directories, grants);
        TQLFUserAcct* raw = a.get();
        if (!users.AddAcctToList(std::move(a))) throw std::logic_error("account not added: " + name);
        return *raw;
    }
    TQLFGroupAcct& AddGroup(const std::string& name, const std::vector<Grant>& grants,
                            TQLFGroupAcctList* list = nullptr) {
        TQLFGroupAcctList& groups = list ? *list : *core.Groups;
        auto g = std::make_unique<TQLFGroupAcct>();
        g->GroupName = name;
        AddGrants(g->Directories, grants);
        TQLFGroupAcct* raw = g.get();
        if (!groups.AddAcctToList(std::move(g))) throw std::logic_error("group not added: " + name);
        return *raw;
    }

private:
    void AddGrants(TQLFDirAccessRightsList& dirs, const std::vector<Grant>& grants) {
        for (const Grant& g : grants)
            dirs.AddEntry({FolderOf(g.dir), TQLFDirAccessRights::GetAccessRightsAsSetList(g.rights)});
    }
    std::string FolderOf(const std::string& dir) {
        if (!dir.empty() && dir[0] == '/') return platform::IncludeTrailingSlash(dir);
        return Dir(dir);
    }
};

// A local socket pair stands in for a connection where the code asks whether
// one is up; the socket takes one end, the other is returned for the caller to close.
inline int Connect(QFTP_TCustomWSocket& s) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    s.Dup(fds[0]);
    return fds[1];
}

// A logged-in session of an account, on a client that is not connected unless
// a test pairs it with a local socket, listed online while it lives. Its settings are the account's merged with its group's.
struct HostSession {
    HostFixture& f;
    QFTP_TFtpCtrlSocket client;
    TQLFOnlineUser user{false, false};  // no statistics written when it ends
    int dataPeer = -1, ctrlPeer = -1;

    HostSession(HostFixture& fx, TQLFUserAcct* acct, TQLFGroupAcct* group = nullptr,
                const std::string& id = "[000001]")
        : f(fx), client(fx.loop) {
        user.FConnectionID = id;
        user.PFTPCtrlSocket = &client;
        user.UsersFileName = f.core.Users->FileName;
        user.GroupsFileName = f.core.Groups->FileName;
        client.BeginHostSession(&user, 0, QFTP_TFtpCtrlSocket::kDefaultRcvSize);
        if (acct) Login(*acct, group);
        f.core.Online.Add(&user);
    }
    ~HostSession() {
        f.core.Online.Remove(&user);
        client.EndHostSession();
        if (dataPeer >= 0) close(dataPeer);
        if (ctrlPeer >= 0) close(ctrlPeer);
    }

    // Fresh effective settings, as a login takes them; the client starts in the home folder.
    void Login(TQLFUserAcct& acct, TQLFGroupAcct* group = nullptr) {
        user.ApplySessionSettings(QLFMergeSessionSettings(acct, group));
        user.PQLFUserAccount = &acct;
        user.PQLFGroupAccount = group;
        user.FAccountName = acct.AccountName;
        user.FIsAnonymous = false;
        ++acct.CurrentConnByUser;
        if (group) ++group->CurrentUser;
        if (!user.Directories.Entries.empty()) {
            client.SetHomeDir(user.Directories.Entries[0].sDir);
            client.SetDirectory(user.Directories.Entries[0].sDir);
        }
        client.MarkLoggedIn(acct.AccountName, acct.AccountName);
    }
    std::string Home() const { return client.HomeDir(); }

    void ConnectData() { dataPeer = Connect(*client.FDataSocket); }
    void ConnectControl() { ctrlPeer = Connect(client); }
};

}  // namespace hosttest
