/*
 * Acts as the server side of the control channel and runs on the event loop. The listener accepts
 * peers whose uid is root or the server's own, each up to kMaxConnections. Every message received
 * is cleaned, split into words and dispatched through kRequests to a handler that calls the host's
 * On... callback. The reply goes back as packets from QLFPipeStreamPackets. FConns maps each
 * descriptor to a connection id and a last-activity time. Because Info and the host callbacks may
 * close a peer or the whole server, every step after one of them rechecks Alive with the saved id.
 * A periodic sweep drops idle peers, and BeginShutdown or the destructor closes the listener,
 * every peer and the socket file.
 */
#include "service/QLFIPCServer.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/text.h"

using namespace platform;

namespace {

constexpr int kBacklog = 16;
constexpr int kAcceptsPerNotice = 32;  // bounded work per pass; the rest waits for the next
// Caps how many messages are still answered after a hang-up notice, so one peer cannot hold the
// loop.
constexpr int kDrainOnClose = 64;      // messages still read after the peer hung up
constexpr unsigned kSweepEveryMs = 10000;
constexpr unsigned kAcceptRetryMs = 1000;
const char* const kTag = "REMOTE CONTROL";

// A peer that has already left is dropped without an error report.
bool IsPeerGone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

// The reply to a request the host carried out: done or not, then its answer.
std::string HostReply(bool bDone, const std::string& sHead, const std::string& sAnswer) {
    // HostReply(true, "SERVER-INFO", "x") gives "200 SERVER-INFO\nx", and an empty answer leaves
    // off the newline.
    return (bDone ? "200 " : "500 ") + sHead + (sAnswer.empty() ? "" : "\n" + sAnswer);
}

}  // namespace

// Stops at the first NUL byte and drops every byte below 32 or above 128. "USER x\r\n" becomes
// "USER x".
std::string QLFIPCCleanRequest(const std::string& sRaw) {
    std::string out;
    for (char c : sRaw) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0) break;
        if (u >= 32 && u <= 128) out.push_back(c);
    }
    return out;
}

// Splits on spaces, but a word that opens with a double quote is read by ReadQuoted, so it can
// hold spaces, and "" inside stands for one quote. `IMPORT "my file" b` gives {"IMPORT", "my
// file", "b"}, and `"a"b` gives {"a", "b"}.
std::vector<std::string> QLFIPCSplitWords(const std::string& sText) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = sText.size();
    for (;;) {
        while (i < n && sText[i] == ' ') ++i;
        if (i >= n) break;
        std::string w;
        if (sText[i] == '"')
            w = text::ReadQuoted(sText, &i);
        else
            while (i < n && sText[i] != ' ') w.push_back(sText[i++]);
        words.push_back(std::move(w));
    }
    return words;
}

// Matched against the upper-cased first word, taking the first entry that matches; a word missing
// here is answered with "999 ERR".
const TQLFIPCServer::TRequest TQLFIPCServer::kRequests[] = {
    {"USER", &TQLFIPCServer::DoUser},
    {"PASS", &TQLFIPCServer::DoOk},
    {"QUIT", &TQLFIPCServer::DoOk},
    {"SERVER-PERFORM", &TQLFIPCServer::DoPerform},
    {"SERVER-GUI-SET", &TQLFIPCServer::DoGUISet},
    {"SERVER-STATUS-GET", &TQLFIPCServer::DoStatusGet},
    {"SERVER-STATUS-SET", &TQLFIPCServer::DoStatusSet},
    {"SERVER-INFO-GET", &TQLFIPCServer::DoInfoGet},
    {"SERVER-IMPORT-USERS", &TQLFIPCServer::DoImportUsers},
};

TQLFIPCServer::TQLFIPCServer(EventLoop& loop, const std::string& sSocketPath, uid_t ServerUid)
    : Endpoint(loop), FSocketPath(sSocketPath), FServerUid(ServerUid), FRecvBuf(kMaxMessageBytes) {
    FListenFd = IpcListen(FSocketPath, kBacklog, &FSocketFileId);
    // A failed listen leaves the server inert: nothing is watched, no sweep runs, and FListenError
    // holds the errno.
    if (FListenFd < 0) {
        FListenError = errno;
        return;
    }
    Loop().Watch(FListenFd, this);
    Loop().SetInterest(FListenFd, kNoticeRead);
    FSweepTimer = Loop().SetTimer(kSweepEveryMs, true, [this] { SweepIdle(); });
}

TQLFIPCServer::~TQLFIPCServer() {
    // Peers are closed without Info messages here, unlike BeginShutdown.
    CloseAll(false);
    if (FListenFd >= 0) {
        Loop().Unwatch(FListenFd);
        IpcClose(FListenFd);
        IpcUnlink(FSocketPath, FSocketFileId);
        FListenFd = -1;
    }
    Loop().KillTimer(FSweepTimer);
    Loop().KillTimer(FAcceptRetryTimer);
}

void TQLFIPCServer::BeginShutdown() {
    // The listener closes first so that no new peer arrives while the existing ones are dropped
    // with reports.
    if (FListenFd >= 0) {
        Loop().Unwatch(FListenFd);
        IpcClose(FListenFd);
        IpcUnlink(FSocketPath, FSocketFileId);
        FListenFd = -1;
    }
    Loop().KillTimer(FSweepTimer);
    Loop().KillTimer(FAcceptRetryTimer);
    CloseAll(true);
}

void TQLFIPCServer::Info(const std::string& sMsg) {
    if (OnInfo) OnInfo(this, sMsg);
}

bool TQLFIPCServer::Alive(int fd, uint64_t id) const {
    auto it = FConns.find(fd);
    return it != FConns.end() && it->second.id == id;
}

void TQLFIPCServer::HandleReadiness(int fd, uint32_t notices) {
    try {
        if (fd == FListenFd) {
            AcceptPending();
            return;
        }
        auto it = FConns.find(fd);
        if (it == FConns.end()) return;
        // The id is taken now because a descriptor number dropped and then reused by a new peer
        // would otherwise pass for the same connection.
        const uint64_t id = it->second.id;
        // When a close notice comes with a read, the drain below does the reading instead.
        if ((notices & kNoticeRead) && !(notices & kNoticeClose)) ServeOne(fd);
        if ((notices & kNoticeClose) && Alive(fd, id)) {
            // The peer hung up: answer what it sent before, then let it go.
            for (int i = 0; i < kDrainOnClose && Alive(fd, id) && ServeOne(fd); ++i) {
            }
            if (Alive(fd, id)) Drop(fd, 0);
        }
    } catch (const std::exception&) {
        // A host handler threw: this peer gets no answer, the loop goes on.
        try {
            // Drop ignores a descriptor that is not a connection, the listener included.
            Drop(fd, EPROTO);
        } catch (const std::exception&) {
        }
    }
}

void TQLFIPCServer::AcceptPending() {
    for (int i = 0; i < kAcceptsPerNotice && FListenFd >= 0; ++i) {
        const int lfd = FListenFd;
        int fd = IpcAccept(lfd);
        if (fd < 0) {
            const int err = errno;
            Loop().NoteReceive(lfd, false);
            // EAGAIN means no more connections are waiting, and ECONNABORTED concerns only one
            // peer, so accepting can resume on the next notice.
            if (err == EAGAIN || err == ECONNABORTED) return;
            Info(std::string(kTag) + ": Error in Connection. ErrorCode:[" + std::to_string(err) + "]");
            // Out of descriptors: the listener stays readable, so pause it instead of spinning.
            if (FListenFd == lfd && FAcceptRetryTimer == 0) {
                Loop().SetInterest(lfd, 0);
                FAcceptRetryTimer = Loop().SetTimer(kAcceptRetryMs, false, [this] {
                    FAcceptRetryTimer = 0;
                    if (FListenFd >= 0) Loop().SetInterest(FListenFd, kNoticeRead);
                });
            }
            return;
        }
        Loop().NoteReceive(lfd, false);
        AdmitPeer(fd);
    }
}

void TQLFIPCServer::AdmitPeer(int fd) {
    uid_t uid = uid_t(-1);  // shown as -1 when the kernel cannot tell
    // A failed SO_PEERCRED leaves uid at -1, which is refused like any other uid.
    if (!IpcPeerUid(fd, &uid) || (uid != 0 && uid != FServerUid)) {
        IpcClose(fd);
        Info(std::string(kTag) + ": Refused connection from uid:[" + std::to_string(int(uid)) + "]");
        return;
    }
    if (FConns.size() >= size_t(kMaxConnections)) {
        IpcClose(fd);
        Info(std::string(kTag) + ": Refused connection, " + std::to_string(kMaxConnections) +
             " connections already open");
        return;
    }
    // Ids only grow, so each admitted connection gets its own, and the idle clock starts at
    // admission.
    FConns[fd] = TConn{FNextConnId++, EventLoop::NowMs()};
    Loop().Watch(fd, this);
    Loop().SetInterest(fd, kNoticeRead | kNoticeClose);
    Info(std::string(kTag) + ": Connected");
}

// Returns true only when a message was handled and the peer is still connected, which is the
// condition the hang-up drain keeps reading on.
bool TQLFIPCServer::ServeOne(int fd) {
    IpcReceived r = IpcRecv(fd, FRecvBuf.data(), FRecvBuf.size(), 0);
    Loop().NoteReceive(fd, r.status == IpcRecvStatus::Closed);
    switch (r.status) {
        case IpcRecvStatus::NoData:
            return false;
        case IpcRecvStatus::Closed:
            Drop(fd, 0);
            return false;
        case IpcRecvStatus::Error:
            Drop(fd, r.err);
            return false;
        case IpcRecvStatus::Message:
            break;
    }
    // An oversized request is never processed in part: the whole peer is dropped.
    if (r.truncated) {
        Drop(fd, EMSGSIZE);
        return false;
    }
    FConns[fd].lastMs = EventLoop::NowMs();
    ProcessRequest(fd, FRecvBuf.data(), r.len);
    return FConns.count(fd) != 0;
}

void TQLFIPCServer::ProcessRequest(int fd, const char* Data, size_t Len) {
    const uint64_t id = FConns[fd].id;
    const std::string sText = QLFIPCCleanRequest(std::string(Data, Len));
    // A request that is empty after cleaning gets no reply, and the connection stays open.
    if (sText.empty()) return;
    const std::vector<std::string> words = QLFIPCSplitWords(sText);
    Info(std::string(kTag) + ": CLIENT -> " + sText);
    if (!Alive(fd, id)) return;
    const std::string sWord = words.empty() ? "" : text::ToUpper(words[0]);
    // Arguments are compared in upper case; FRawArg keeps the second word exactly as sent.
    const std::string sArg = words.size() > 1 ? text::ToUpper(words[1]) : "";
    const std::string sArg2 = words.size() > 2 ? text::ToUpper(words[2]) : "";
    FRawArg = words.size() > 1 ? words[1] : "";  // a file name keeps its case
    std::string sReply = "999 ERR";
    for (const TRequest& req : kRequests) {
        if (sWord == req.sWord) {
            sReply = (this->*req.Handler)(sArg, sArg2);
            break;
        }
    }
    // A handler may have shut the server down or closed this peer.
    if (sReply.empty() || !Alive(fd, id)) return;
    Info(std::string(kTag) + ": SERVER -> " + sReply.substr(0, sReply.find('\n')));  // the answer is the asker's
    // Checked again because the Info callback above may itself have closed this peer.
    if (Alive(fd, id)) SendReply(fd, sReply);
}

void TQLFIPCServer::SendReply(int fd, const std::string& sReply) {
    for (const std::string& packet : QLFPipeStreamPackets(sReply)) {
        // A peer that leaves its replies unread is dropped rather than waited for.
        if (IpcSend(fd, packet.data(), packet.size(), 0) != long(packet.size())) {
            const int err = errno;
            Drop(fd, IsPeerGone(err) ? 0 : err);
            return;
        }
    }
}

void TQLFIPCServer::Drop(int fd, int Error) {
    auto it = FConns.find(fd);
    if (it == FConns.end()) return;
    // Erasing before the close and the Info calls makes a Drop for the same fd, reached from a
    // callback, return at once.
    FConns.erase(it);
    Loop().Unwatch(fd);
    IpcClose(fd);
    if (Error != 0) Info(std::string(kTag) + ": Error in Connection. ErrorCode:[" + std::to_string(Error) + "]");
    Info(std::string(kTag) + ": Disconnected");
}

void TQLFIPCServer::CloseAll(bool bReport) {
    // Descriptors are copied first because Drop erases from FConns while the loop would still be
    // walking it.
    std::vector<int> fds;
    for (const auto& [fd, conn] : FConns) fds.push_back(fd);
    for (int fd : fds) {
        if (bReport) {
            Drop(fd, 0);
        } else {
            Loop().Unwatch(fd);
            IpcClose(fd);
        }
    }
    FConns.clear();
}

void TQLFIPCServer::SweepIdle() {
    // Runs every kSweepEveryMs, so a peer may outlive kIdleLimitMs by up to that long.
    const int64_t cutoff = EventLoop::NowMs() - int64_t(kIdleLimitMs);
    std::vector<int> idle;
    for (const auto& [fd, conn] : FConns)
        if (conn.lastMs < cutoff) idle.push_back(fd);
    for (int fd : idle) Drop(fd, ETIMEDOUT);
}

// --- requests ----------------------------------------------------------------

std::string TQLFIPCServer::DoUser(const std::string&, const std::string&) { return "300 OK"; }

std::string TQLFIPCServer::DoOk(const std::string&, const std::string&) { return "200 OK"; }

std::string TQLFIPCServer::DoPerform(const std::string& sArg, const std::string&) {
    TQLFCServerPerform action;
    if (!QLFCServerPerformFromWord(sArg, &action)) return "";
    bool bResult = false;
    std::string sAnswer;
    if (OnPerform) OnPerform(this, action, bResult, sAnswer);
    return HostReply(bResult, "SERVER-PERFORM " + sArg, sAnswer);
}

std::string TQLFIPCServer::DoGUISet(const std::string& sArg, const std::string&) {
    if (sArg != QLFCServerStatusWord(QLFCServerGUIBringToFront)) return "";
    bool bResult = false;
    if (OnSetGUIStatus) OnSetGUIStatus(this, QLFCServerGUIBringToFront, bResult);
    // The reply is 200 whatever bResult the host sets.
    return "200 SERVER-GUI " + sArg;
}

std::string TQLFIPCServer::DoStatusGet(const std::string&, const std::string&) {
    if (!OnGetListenStatus) return "";
    TQLFCServerStatus status = QLFCServerStatusInactiveOpen;
    OnGetListenStatus(this, status);
    switch (status) {
        case QLFCServerStatusActiveOpen: return "200 ACTIVE-OPEN";
        case QLFCServerStatusActiveClosed: return "201 ACTIVE-CLOSED";
        case QLFCServerStatusInactiveOpen: return "202 INACTIVE-OPEN";
        default: return "203 INACTIVE-CLOSED";
    }
}

std::string TQLFIPCServer::DoStatusSet(const std::string& sArg, const std::string& sAnswer) {
    TQLFCServerStatus status;
    TQLFCServerStopAnswer answer = QLFCServerStopAnswerNow;  // the stop question's preselected choice
    // A second word is optional, but when present it must name a stop answer.
    if (!QLFCServerStatusFromWord(sArg, &status) || status == QLFCServerGUIBringToFront ||
        (!sAnswer.empty() && !QLFCServerStopAnswerFromWord(sAnswer, &answer)))
        return "999 ERROR-NOT UNDERSTOOD";
    bool bResult = false;
    std::string sReplyText;
    if (OnSetListenStatus) OnSetListenStatus(this, status, answer, bResult, sReplyText);
    return HostReply(bResult, "SERVER-STATUS " + sArg, sReplyText);
}

std::string TQLFIPCServer::DoImportUsers(const std::string&, const std::string&) {
    // An empty file name gets no reply.
    if (!OnImportUsers || FRawArg.empty()) return "";
    bool bResult = false;
    std::string sAnswer;
    OnImportUsers(this, FRawArg, bResult, sAnswer);
    return HostReply(bResult, "SERVER-IMPORT-USERS", sAnswer);
}

std::string TQLFIPCServer::DoInfoGet(const std::string&, const std::string&) {
    if (!OnGetInfo) return "";
    std::string sInfo;
    OnGetInfo(this, sInfo);
    // The host cannot report failure here: the reply is always 200.
    return HostReply(true, "SERVER-INFO", sInfo);
}
