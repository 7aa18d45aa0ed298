/*
 * Acts as the client side of the control channel. Each high-level call (Ask, GetServerStatus,
 * SetServerStatus and the rest) opens its own session, sends one request and closes again.
 * PipeLogon connects and performs the USER/PASS handshake, and PipeSendCmd sends one message.
 * WaitReply then feeds the received packets into FCollector until a whole reply has been
 * assembled. QLFIPCReplyCode splits that reply into a code and text. Any send or receive failure,
 * and any timeout, drops the connection, so a reply that arrives late is never read as the answer
 * to a later request.
 */
#include "service/QLFIPCClient.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "monitor/QLFLoggingDebug.h"
#include "platform/event_loop.h"
#include "platform/unix_ipc.h"

using namespace platform;

namespace {

constexpr size_t kMaxReplyBytes = 1 << 20;
// Each receive can take a packet of up to this many bytes; a longer one comes back truncated and
// is skipped.
constexpr size_t kRecvBufBytes = QLFPipeMaxDataPacket + 2;

std::string DefaultSocketPath() {
    std::string dir = RuntimeDir();
    // An empty path, where RuntimeDir refuses the directory, makes IpcConnect fail with ENOENT,
    // which Ask reports as NoInstance.
    return dir.empty() ? "" : dir + "/QFFTPSERVER-PIPE";
}

}  // namespace

// Reads a signed decimal code before the first blank: "300 OK" gives 300 with text "OK", "-5 x"
// gives -5, and "12a x", "OK" or " OK" give -1.
int QLFIPCReplyCode(const std::string& sRaw, std::string* sText) {
    sText->clear();
    const size_t blank = sRaw.find(' ');
    if (blank == std::string::npos) return -1;
    *sText = sRaw.substr(blank + 1);
    const std::string head = sRaw.substr(0, blank);
    size_t i = head.size() > 0 && (head[0] == '-' || head[0] == '+') ? 1 : 0;
    if (i >= head.size()) return -1;
    long long v = 0;
    for (; i < head.size(); ++i) {
        if (head[i] < '0' || head[i] > '9') return -1;
        v = v * 10 + (head[i] - '0');
        // Values above INT_MAX are refused, so the negation below cannot overflow.
        if (v > INT_MAX) return -1;
    }
    return head[0] == '-' ? -int(v) : int(v);
}

TQLFIPCClient::TQLFIPCClient() : TQLFIPCClient(DefaultSocketPath()) {}

TQLFIPCClient::TQLFIPCClient(const std::string& sSocketPath)
    : FSocketPath(sSocketPath), FCollector(kMaxReplyBytes), FRecvBuf(kRecvBufBytes) {}

TQLFIPCClient::~TQLFIPCClient() {
    if (FPipeFd >= 0) IpcClose(FPipeFd);
}

void TQLFIPCClient::Disconnect(const char* sWhy, int Error) {
    if (FPipeFd < 0) return;
    IpcClose(FPipeFd);
    FPipeFd = -1;
    // Partial packets gathered for the dropped connection must not join the next session's reply.
    FCollector.Reset();
    if (sWhy) QLFTrace("TQLFIPCClient.", sWhy, "()::ErrorCode: ", std::to_string(Error));
}

bool TQLFIPCClient::PipeLogon() {
    if (Connected()) PipeLogoff();
    FPipeFd = IpcConnect(FSocketPath, kConnectWaitMs);
    FConnectError = FPipeFd < 0 ? errno : 0;
    if (FPipeFd < 0) {
        QLFTrace("TQLFIPCClient.PipeLogon()::ConnectError: ", std::to_string(FConnectError));
        return false;
    }
    // The server answers USER with 300 and PASS with 200, and nothing else counts as logged on.
    // The credentials are not checked there; access rests on the peer's uid.
    if (PipeSendCmd("USER *****") != 300 || PipeSendCmd("PASS *****") != 200) {
        Disconnect(nullptr, 0);
        return false;
    }
    return true;
}

bool TQLFIPCClient::PipeLogoff() {
    if (!Connected()) return false;
    PipeSendCmd("QUIT");
    Disconnect(nullptr, 0);
    return true;
}

int TQLFIPCClient::PipeSendCmd(const std::string& sCmd) {
    FPipeReplyCode = -1;
    FPipeReplyText.clear();
    // A stale reply must never be read as the answer to this request.
    FPipeReplyRaw.clear();
    if (!Connected()) return -1;
    // A message that did not go out whole counts as a failure and ends the connection.
    if (IpcSend(FPipeFd, sCmd.data(), sCmd.size(), kReplyGuardMs) != long(sCmd.size())) {
        Disconnect("PipeClientError", errno);
        return -1;
    }
    if (!WaitReply()) return -1;
    FPipeReplyCode = QLFIPCReplyCode(FPipeReplyRaw, &FPipeReplyText);
    return FPipeReplyCode;
}

bool TQLFIPCClient::WaitReply() {
    // An unknown request that the server leaves unanswered costs the full kReplyGuardMs before
    // this gives up.
    const int64_t deadline = EventLoop::NowMs() + kReplyGuardMs;
    while (Connected()) {
        const int64_t left = deadline - EventLoop::NowMs();
        if (left <= 0) {
            // A late reply would otherwise answer the next request.
            Disconnect("PipeClientTimeout", ETIMEDOUT);
            return false;
        }
        IpcReceived r = IpcRecv(FPipeFd, FRecvBuf.data(), FRecvBuf.size(), int(left));
        if (r.status == IpcRecvStatus::Closed) {
            Disconnect("PipeClientDisconnect", 0);
            return false;
        }
        if (r.status == IpcRecvStatus::Error) {
            Disconnect("PipeClientError", r.err);
            return false;
        }
        // NoData means the poll ran out, and the loop then tests the deadline. A truncated packet
        // is thrown away.
        if (r.status != IpcRecvStatus::Message || r.truncated) continue;
        std::string sMsg;
        if (FCollector.Feed(FRecvBuf.data(), r.len, &sMsg)) {
            // Keeps the assembled text only up to its first NUL byte.
            FPipeReplyRaw.assign(sMsg.c_str(), strnlen(sMsg.c_str(), sMsg.size()));
            return true;
        }
    }
    return false;
}

std::string TQLFIPCClient::StatusSetRequest(TQLFCServerStatus Status, TQLFCServerStopAnswer Answer) {
    // Bring-to-front travels as SERVER-GUI-SET because the server's SERVER-STATUS-SET refuses that
    // status.
    std::string sCmd = Status == QLFCServerGUIBringToFront
                           ? std::string("SERVER-GUI-SET ") + QLFCServerStatusWord(Status)
                           : std::string("SERVER-STATUS-SET ") + QLFCServerStatusWord(Status);
    // The answer word is left out when it is the default, because the server assumes Now when the
    // word is absent.
    if (Answer != QLFCServerStopAnswerNow) sCmd += std::string(" ") + QLFCServerStopAnswerWord(Answer);
    return sCmd;
}

std::string TQLFIPCClient::PerformRequest(TQLFCServerPerform Action) {
    return std::string("SERVER-PERFORM ") + QLFCServerPerformWord(Action);
}

bool TQLFIPCClient::SetServerStatus(TQLFCServerStatus Status, TQLFCServerStopAnswer Answer) {
    std::string sAnswer;
    return Ask(StatusSetRequest(Status, Answer), &sAnswer) == TQLFIPCOutcome::Done;
}

bool TQLFIPCClient::BringToFront() { return SetServerStatus(QLFCServerGUIBringToFront); }

bool TQLFIPCClient::Perform(TQLFCServerPerform Action) {
    std::string sAnswer;
    return Ask(PerformRequest(Action), &sAnswer) == TQLFIPCOutcome::Done;
}

TQLFIPCOutcome TQLFIPCClient::Ask(const std::string& sCmd, std::string* sAnswer) {
    sAnswer->clear();
    const std::string where = "the running instance at " + FSocketPath;
    if (!PipeLogon()) {
        // No socket file, or one nobody listens on any more: nothing runs.
        const int err = FConnectError;
        // These errors mean no server is there at all, which is not counted as a failure to reach
        // one.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return TQLFIPCOutcome::NoInstance;
        *sAnswer = err ? "cannot reach " + where + ": " + std::strerror(err) : where + " refused this connection";
        return TQLFIPCOutcome::Failed;
    }
    const int code = PipeSendCmd(sCmd);
    // The text is copied before PipeLogoff, because the QUIT it sends overwrites FPipeReplyText.
    const std::string reply = FPipeReplyText;
    PipeLogoff();
    if (code < 0) {
        *sAnswer = where + " gave no answer";
        return TQLFIPCOutcome::Failed;
    }
    const size_t eol = reply.find('\n');
    *sAnswer = eol == std::string::npos ? reply : reply.substr(eol + 1);
    if (code == 999) *sAnswer = where + " did not understand \"" + sCmd + "\" (" + reply + ")";
    return code == 200 ? TQLFIPCOutcome::Done : TQLFIPCOutcome::Failed;
}

TQLFCServerStatus TQLFIPCClient::GetServerStatus() {
    if (!PipeLogon()) return QLFCServerStatusInactiveOpen;
    const int code = PipeSendCmd("SERVER-STATUS-GET");
    TQLFCServerStatus status = QLFCServerStatusInactiveOpen;
    // Codes 200 to 203 mirror the server's DoStatusGet. Anything below 200, such as -1 for no
    // reply, and any failed logon read as InactiveOpen.
    if (code >= 200) {
        switch (code) {
            case 200: status = QLFCServerStatusActiveOpen; break;
            case 201: status = QLFCServerStatusActiveClosed; break;
            case 202: status = QLFCServerStatusInactiveOpen; break;
            default: status = QLFCServerStatusInactiveClosed; break;
        }
    }
    PipeLogoff();
    return status;
}

bool TQLFIPCClient::ServerActive() {
    const TQLFCServerStatus s = GetServerStatus();
    return s == QLFCServerStatusActiveClosed || s == QLFCServerStatusActiveOpen;
}

bool TQLFIPCClient::ServerOpen() {
    const TQLFCServerStatus s = GetServerStatus();
    return s == QLFCServerStatusInactiveOpen || s == QLFCServerStatusActiveOpen;
}

bool TQLFIPCClient::SetServerActive(bool Value) {
    // The open half is read in one session, and the new status is sent in a second.
    if (ServerOpen())
        return SetServerStatus(Value ? QLFCServerStatusActiveOpen : QLFCServerStatusInactiveOpen);
    return SetServerStatus(Value ? QLFCServerStatusActiveClosed : QLFCServerStatusInactiveClosed);
}

bool TQLFIPCClient::SetServerOpen(bool Value) {
    if (ServerActive())
        return SetServerStatus(Value ? QLFCServerStatusActiveOpen : QLFCServerStatusActiveClosed);
    return SetServerStatus(Value ? QLFCServerStatusInactiveOpen : QLFCServerStatusInactiveClosed);
}
