// The asking end of the control channel: one short connection per request
// to the instance that runs the engine. Blocking; use it where waiting for
// the reply is acceptable (control switches, start-up arbitration), never on
// the loop that serves the same socket.
#pragma once

#include <string>
#include <vector>

#include "service/QLFIPCTypes.h"

// How one request went: carried out, refused or unanswered, or nobody listens.
enum class TQLFIPCOutcome { Done, Failed, NoInstance };

class TQLFIPCClient {
public:
    static constexpr int kConnectWaitMs = 1000;
    // Guard against a server that never answers; the reply is otherwise awaited in full.
    static constexpr int kReplyGuardMs = 30000;

    TQLFIPCClient();  // the runtime directory's "QFFTPSERVER-PIPE"
    explicit TQLFIPCClient(const std::string& sSocketPath);
    ~TQLFIPCClient();
    TQLFIPCClient(const TQLFIPCClient&) = delete;
    TQLFIPCClient& operator=(const TQLFIPCClient&) = delete;

    bool PipeLogon();
    bool PipeLogoff();
    // The reply's code, -1 when there is none or it does not start with a number.
    int PipeSendCmd(const std::string& sCmd);

    // Answer travels with a status that takes the server offline.
    bool SetServerStatus(TQLFCServerStatus Status, TQLFCServerStopAnswer Answer = QLFCServerStopAnswerNow);
    // One request in a session of its own. *sAnswer: the host's answer (the
    // reply after its first line, else that line), or why there is none.
    TQLFIPCOutcome Ask(const std::string& sCmd, std::string* sAnswer);
    static std::string PerformRequest(TQLFCServerPerform Action);
    static std::string StatusSetRequest(TQLFCServerStatus Status,
                                        TQLFCServerStopAnswer Answer = QLFCServerStopAnswerNow);
    static constexpr const char* kInfoRequest = "SERVER-INFO-GET";
    static constexpr const char* kImportUsersRequest = "SERVER-IMPORT-USERS";
    bool BringToFront();
    bool Perform(TQLFCServerPerform Action);
    TQLFCServerStatus GetServerStatus();
    // Each read is a full exchange; each write reads the other half first.
    bool ServerActive();
    bool SetServerActive(bool Value);
    bool ServerOpen();
    bool SetServerOpen(bool Value);

    bool Connected() const { return FPipeFd >= 0; }
    const std::string& PipeReplyRaw() const { return FPipeReplyRaw; }
    int PipeReplyCode() const { return FPipeReplyCode; }
    const std::string& PipeReplyText() const { return FPipeReplyText; }
    const std::string& SocketPath() const { return FSocketPath; }

private:
    bool WaitReply();
    void Disconnect(const char* sWhy, int Error);

    std::string FSocketPath;
    int FPipeFd = -1;
    int FConnectError = 0;  // errno of the last failed connect
    std::string FPipeReplyRaw;
    int FPipeReplyCode = -1;
    std::string FPipeReplyText;
    TQLFPipeCollector FCollector;
    std::vector<char> FRecvBuf;
};

// The code before the first blank, as the reply parser reads it; -1 when none.
int QLFIPCReplyCode(const std::string& sRaw, std::string* sText);
