// The engine-running instance's end of the control channel between
// instances: a local SOCK_SEQPACKET socket served on the main thread's loop.
// Each request is one message; each reply is a stream message. Only root and
// the server's own user are served; any other peer is closed unanswered.
// A reply's first line is its code and the request it answers; the host's
// answer, meant for the person who asked, follows on the lines after it.
// Do not destroy the server from inside one of its events; BeginShutdown is
// safe there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unix_ipc.h"
#include "service/QLFIPCTypes.h"

class TQLFIPCServer;

using TQLFIPCServer_OnInfo = std::function<void(TQLFIPCServer* Sender, const std::string& sMsg)>;
// bResult: whether it was done; sAnswer: what the asker is told.
using TQLFIPCServer_OnPerform = std::function<void(TQLFIPCServer* Sender, TQLFCServerPerform PerformAction,
                                                   bool& bResult, std::string& sAnswer)>;
using TQLFIPCServer_OnSetGUIStatus =
    std::function<void(TQLFIPCServer* Sender, TQLFCServerStatus PerformStatus, bool& bResult)>;
// Answer: what to do with online sessions when the status takes the server offline.
using TQLFIPCServer_OnSetListenStatus =
    std::function<void(TQLFIPCServer* Sender, TQLFCServerStatus PerformStatus, TQLFCServerStopAnswer Answer,
                       bool& bResult, std::string& sAnswer)>;
using TQLFIPCServer_OnGetListenStatus = std::function<void(TQLFIPCServer* Sender, TQLFCServerStatus& AStatus)>;
// sFile: a CSV file of accounts to import; sAnswer: the report.
using TQLFIPCServer_OnImportUsers =
    std::function<void(TQLFIPCServer* Sender, const std::string& sFile, bool& bResult, std::string& sAnswer)>;
// The state of the instance as lines of text.
using TQLFIPCServer_OnGetInfo = std::function<void(TQLFIPCServer* Sender, std::string& sInfo)>;

class TQLFIPCServer : public platform::Endpoint {
public:
    static constexpr int kMaxConnections = 16;
    static constexpr size_t kMaxMessageBytes = 65536;
    // A connection that sends nothing for this long gives its place back.
    static constexpr unsigned kIdleLimitMs = 60000;

    // Listens at once; Active() tells whether that worked.
    TQLFIPCServer(platform::EventLoop& loop, const std::string& sSocketPath, uid_t ServerUid);
    ~TQLFIPCServer() override;

    bool Active() const { return FListenFd >= 0; }
    int ListenError() const { return FListenError; }  // errno of the failed listen
    const std::string& SocketPath() const { return FSocketPath; }
    // No new connections; the open ones are closed.
    void BeginShutdown();

    TQLFIPCServer_OnInfo OnInfo;
    TQLFIPCServer_OnPerform OnPerform;
    TQLFIPCServer_OnSetGUIStatus OnSetGUIStatus;
    TQLFIPCServer_OnSetListenStatus OnSetListenStatus;
    TQLFIPCServer_OnGetListenStatus OnGetListenStatus;
    TQLFIPCServer_OnGetInfo OnGetInfo;
    TQLFIPCServer_OnImportUsers OnImportUsers;

    void HandleMessage(const platform::Message& msg) override { (void)msg; }
    void HandleReadiness(int fd, uint32_t notices) override;

private:
    struct TConn {
        uint64_t id = 0;
        int64_t lastMs = 0;
    };
    using TRequestHandler = std::string (TQLFIPCServer::*)(const std::string& sArg, const std::string& sArg2);
    struct TRequest {
        const char* sWord;
        TRequestHandler Handler;
    };
    static const TRequest kRequests[];

    void AcceptPending();
    void AdmitPeer(int fd);
    // False when the connection is gone or nothing more is waiting.
    bool ServeOne(int fd);
    void ProcessRequest(int fd, const char* Data, size_t Len);
    void SendReply(int fd, const std::string& sReply);
    void Drop(int fd, int Error);
    void CloseAll(bool bReport);
    void SweepIdle();
    bool Alive(int fd, uint64_t id) const;
    void Info(const std::string& sMsg);

    std::string DoUser(const std::string& sArg, const std::string& sArg2);
    std::string DoOk(const std::string& sArg, const std::string& sArg2);
    std::string DoPerform(const std::string& sArg, const std::string& sArg2);
    std::string DoGUISet(const std::string& sArg, const std::string& sArg2);
    std::string DoStatusGet(const std::string& sArg, const std::string& sArg2);
    std::string DoStatusSet(const std::string& sArg, const std::string& sArg2);
    std::string DoInfoGet(const std::string& sArg, const std::string& sArg2);
    std::string DoImportUsers(const std::string& sArg, const std::string& sArg2);

    std::string FSocketPath;
    uid_t FServerUid;
    int FListenFd = -1;
    int FListenError = 0;
    platform::IpcFileId FSocketFileId;
    std::unordered_map<int, TConn> FConns;
    uint64_t FNextConnId = 1;
    platform::EventLoop::TimerId FSweepTimer = 0;
    platform::EventLoop::TimerId FAcceptRetryTimer = 0;
    std::vector<char> FRecvBuf;
    std::string FRawArg;  // the request's first argument as sent, for the handler that needs it
};

// Request words: kept bytes 32..128, split at blanks, double quotes group.
std::string QLFIPCCleanRequest(const std::string& sRaw);
std::vector<std::string> QLFIPCSplitWords(const std::string& sText);
