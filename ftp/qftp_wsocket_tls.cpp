// TLS on a socket: the handshake driven by the loop's notices, then sends and
// receives through the library. The owner sees the same notices as in clear.
#include <unistd.h>

#include <cerrno>

#include "ftp/qftp_tls.h"
#include "ftp/qftp_wsocket.h"
#include "platform/socket_api.h"

using namespace platform;

namespace {
int gPendingHandshakes = 0;
// A download queues this much per batch: 16 full records per call.
constexpr int32_t kTlsBatchBytes = 256 * 1024;
}  // namespace

unsigned QFTP_TCustomWSocket::TlsHandshakeTimeoutMs = 30000;
int QFTP_TCustomWSocket::TlsMaxPendingHandshakes = 1024;

int QFTP_TCustomWSocket::TlsPendingHandshakes() { return gPendingHandshakes; }

bool QFTP_TCustomWSocket::TlsEstablished() const { return FTls && FTls->Established(); }

bool QFTP_TCustomWSocket::TlsHandshaking() const { return FTls && !FTls->Established(); }

bool QFTP_TCustomWSocket::DirectSend() const { return !FTls || FTls->KernelSend(); }

bool QFTP_TCustomWSocket::StartTls(const std::shared_ptr<QFTP_TTlsContext>& context, const QFTP_TTlsLink* control) {
    if (FHSocket == kInvalidSocket || FState != QFTP_wsConnected || FTls || !context) return false;
    if (gPendingHandshakes >= TlsMaxPendingHandshakes) return false;
    // The reply that agreed to TLS leaves in clear, before the first TLS byte.
    if (FFlushQueued) {
        FFlushQueued = false;
        TryToSend();
        if (FHSocket == kInvalidSocket) return false;
    }
    FTlsFailure.clear();
    if (!FBufList.empty()) {
        TlsFailed("the peer does not read its replies");
        return true;
    }
    FTls = std::make_unique<QFTP_TTlsLink>(context, FHSocket, control);
    if (!FTls->Error().empty()) {
        TlsFailed(FTls->Error());
        return true;
    }
    ++gPendingHandshakes;
    FTlsCounted = true;
    EventLoop& loop = Loop();
    const uint64_t id = EndpointId();
    FTlsTimer = loop.SetTimer(TlsHandshakeTimeoutMs, false, [&loop, id] {
        if (Endpoint* ep = loop.FindEndpoint(id)) {
            auto* s = static_cast<QFTP_TCustomWSocket*>(ep);
            s->FTlsTimer = 0;
            if (s->TlsHandshaking()) s->TlsFailed("TLS handshake timed out");
        }
    });
    SetInterest(FInterest);  // the handshake's read and write notices join
    DriveTls(0);
    return true;
}

void QFTP_TCustomWSocket::DriveTls(uint32_t notices) {
    if (notices & kNoticeClose) {
        // The peer is gone; what it sent before may still complete the handshake.
        if (FTls->Handshake() != QFTP_TTlsLink::kDone) return TlsFailed("connection closed during the TLS handshake");
        return TlsReady();
    }
    switch (FTls->Handshake()) {
        // As after a receive: the read notice stays armed past this one.
        case QFTP_TTlsLink::kWantRead: Loop().NoteReceive(FHSocket, false); return;
        case QFTP_TTlsLink::kWantWrite: Loop().ArmWrite(FHSocket); return;
        case QFTP_TTlsLink::kFailed: return TlsFailed(FTls->Error());
        case QFTP_TTlsLink::kDone: return TlsReady();
    }
}

void QFTP_TCustomWSocket::TlsReady() {
    EndTls(false);
    std::string why;
    if (!FTls->SessionAcceptable(&why) || (OnTlsEstablished && !OnTlsEstablished(this, &why))) return TlsFailed(why);
    const int fd = FHSocket;
    SetInterest(FInterest);
    if (!FBufList.empty()) TryToSend();
    if (FHSocket != fd) return;
    // What the owner waited for during the handshake: data to read, room to write.
    Post(WM_ASYNCSELECT, uintptr_t(fd), FD_READ | FD_WRITE);
}

void QFTP_TCustomWSocket::TlsFailed(const std::string& why) {
    FTlsFailure = why.empty() ? "TLS failed" : why;
    EndTls(true);  // and no close_notify from a link that failed
    DeleteBufferedData();  // nothing more may leave in clear
    LoseConnection(WSAECONNABORTED);
}

// The handshake is over (or the connection): its timer and its place among the pending go.
void QFTP_TCustomWSocket::EndTls(bool forget) {
    if (FTlsTimer) {
        Loop().KillTimer(FTlsTimer);
        FTlsTimer = 0;
    }
    if (FTlsCounted) {
        FTlsCounted = false;
        --gPendingHandshakes;
    }
    if (forget) FTls.reset();
}

long QFTP_TCustomWSocket::TlsSend(const char* Data, long Len) {
    QFTP_TTlsLink::Step step;
    const long n = FTls->Write(Data, Len, &step);
    if (n > 0) {
        if (OnSendData) OnSendData(this, n);
        return n;
    }
    if (step == QFTP_TTlsLink::kWantRead) Loop().ArmRead(FHSocket);
    errno = step == QFTP_TTlsLink::kFailed ? ECONNRESET : EAGAIN;
    return -1;
}

long QFTP_TCustomWSocket::TlsReceive(void* Buffer, long BufferSize) {
    const int fd = FHSocket;
    QFTP_TTlsLink::Step step;
    const long n = FTls->Read(Buffer, BufferSize, &step);
    if (n < 0) {
        if (step == QFTP_TTlsLink::kWantWrite) Loop().ArmWrite(fd);
        errno = step == QFTP_TTlsLink::kFailed ? ECONNRESET : EAGAIN;
    }
    // The peer's close_notify ends the stream as its close would.
    if (n == 0 && FTls->PeerClosed()) FMustClose = true;
    const long r = Received(fd, n, BufferSize);
    // Decrypted bytes left in the library get no readiness notice of their own.
    if (n > 0 && FTls && FTls->HasPending()) Post(WM_ASYNCSELECT, uintptr_t(fd), FD_READ);
    return r;
}

long QFTP_TCustomWSocket::TlsQueue(long Len, bool* WouldBlock, const std::function<long(char*, long)>& fill) {
    *WouldBlock = false;
    if (FState != QFTP_wsConnected || FHSocket == kInvalidSocket) {
        SocketError("Send", WSAENOTCONN);
        return -1;
    }
    const int fd = FHSocket;
    if (!bAllSent && FTls->Established()) TryToSend();
    if (FHSocket != fd) return -1;
    // One batch at a time: the next waits until this one is with the system.
    if (!bAllSent || !FTls->Established() || !FBufList.empty()) {
        *WouldBlock = true;
        if (FTls->Established()) Loop().ArmWrite(fd);
        return -1;
    }
    if (Len <= 0) return 0;
    auto block = std::make_unique<QFTP_TBuffer>(kTlsBatchBytes);
    int32_t room = 0;
    char* space = block->Space(&room);
    const long n = fill(space, std::min<long>(Len, room));
    if (n <= 0) {
        if (n < 0) SendFailed(LastSocketError(), true);
        return n;
    }
    block->Commit(int32_t(n));
    FBufList.push_back(std::move(block));
    bAllSent = false;
    TryToSend();
    return n;
}
