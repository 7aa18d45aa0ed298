// The moving parts of the socket: listen/accept/connect, the send queue,
// receiving, readiness handling, closing and name lookups.
#include <cstring>

#include "ftp/qftp_tls.h"
#include "ftp/qftp_wsocket.h"
#include "platform/resolver.h"
#include "platform/socket_api.h"

using namespace platform;

namespace {
// Size of the stack buffer used to discard incoming bytes during a close when no data handler is
// set.
constexpr long kDrainChunk = 1024;
// The notice set for sockReadWrite in ApplySocketMode.
constexpr uint32_t kAllNotices = kNoticeRead | kNoticeWrite | kNoticeClose;
}  // namespace

// --- establishing ------------------------------------------------------------

void QFTP_TCustomWSocket::ResolveForUse() {
    // Results are kept until a setter clears the resolved flags. The port is written into
    // FSockAddr on every call, because the address part may come from an earlier resolution.
    if (!FPortResolved) {
        FPortNum = WSocketResolvePort(FPortStr, "tcp");
        FPortResolved = true;
    }
    if (!FAddrResolved) {
        FSockAddr = WSocketResolveHost(FAddrStr);
        FAddrResolved = true;
    }
    FSockAddr.SetPort(FPortNum);
}

void QFTP_TCustomWSocket::BindSocket() {
    // The local port is bound as given. With port 0 the system picks one, and getsockname then
    // records it, so LocalPort() reports, for example, "50123" instead of "0".
    NetAddress local = WSocketResolveHost(FLocalAddr);
    if (!FLocalPortResolved) {
        FLocalPortNum = WSocketResolvePort(FLocalPortStr, "tcp");
        FLocalPortResolved = true;
    }
    local.SetPort(FLocalPortNum);
    if (SockBind(FHSocket, local) != 0) {
        RaiseException("winsock.bind failed, error #" + std::to_string(LastSocketError()));
        return;
    }
    NetAddress got;
    if (SockGetName(FHSocket, &got) != 0) {
        RaiseException("winsock.getsockname failed, error #" + std::to_string(LastSocketError()));
        return;
    }
    FLocalPortNum = got.Port();
    FLocalPortStr = std::to_string(FLocalPortNum);
}

void QFTP_TCustomWSocket::Listen(int BackLog) {
    // These checks go through SocketError with WSAEINVAL, so they throw or call OnError and never
    // return silently.
    if (!FPortAssigned) return SocketError("listen: port not assigned", WSAEINVAL);
    if (!FAddrAssigned) return SocketError("listen: address not assigned", WSAEINVAL);
    ResolveForUse();
    FHSocket = SockCreateTcp(FSockAddr.Family());
    FWriteShut = false;
    FPeerAddrFd = FLocalIPFd = kInvalidSocket;
    if (FHSocket < 0) {
        FHSocket = kInvalidSocket;
        return SocketError("socket");
    }
    // A restarted server must be able to bind while old connections linger in TIME_WAIT.
    SockSetReuseAddr(FHSocket);
    // "::" serves IPv4 clients as well, whatever the system's default; they arrive
    // mapped and are shown as plain IPv4 (NetAddress).
    if (FSockAddr.IsIPv6()) SockSetV6Only(FHSocket, !FSockAddr.IsWildcard());
    // On a failed bind the state becomes wsBoundError and then the socket closes.
    if (SockBind(FHSocket, FSockAddr) != 0) {
        int code = LastSocketError();
        ChangeState(QFTP_wsBoundError);
        std::string msg = "Error " + std::to_string(code) + " in function Bind : " + WsaErrorDesc(code);
        FLastError = code;
        Close();
        // Close resets FLastError through AssignDefaultValue, so the bind error code is stored
        // again for OnError or the caller to read.
        FLastError = code;
        return RaiseException(msg);
    }
    ChangeState(QFTP_wsBound);
    Loop().Watch(FHSocket, this);
    // On a listener, readability means a connection is waiting to be accepted.
    SetInterest(kNoticeRead | kNoticeClose);  // accept and close
    if (SockListen(FHSocket, BackLog) != 0) return SocketError("Listen");
    ChangeState(QFTP_wsListening);
}

// Returns the new descriptor, or kInvalidSocket with FLastError set when the failure matters. The
// new descriptor is kept in FASocket so that Dup can use the peer address that accept returned.
int QFTP_TCustomWSocket::Accept() {
    if (FState != QFTP_wsListening) {
        SocketError("not a listening socket", WSAEINVAL);
        return kInvalidSocket;
    }
    NetAddress peer;
    FLastError = 0;
    int fd = SockAccept(FHSocket, &peer);
    if (fd < 0 && OutOfDescriptors(LastSocketError())) {
        // The connection stays queued and the listener readable: notices stop
        // until the owner resumes them, or the loop would spin on it.
        FLastError = LastSocketError();
        Loop().NoteReceive(FHSocket, true);
        return kInvalidSocket;
    }
    Loop().NoteReceive(FHSocket, false);  // accepting re-enables accept notices
    if (fd < 0) {
        int code = LastSocketError();
        // Would-block and aborted connections are not errors: there was nothing to accept, or the
        // client gave up before accept.
        if (code == WSAEWOULDBLOCK || code == WSAECONNABORTED) return kInvalidSocket;
        SocketError("Accept", code);
        return kInvalidSocket;
    }
    FSockAddr = peer;
    // The buffer sizes are set on the accepted connection itself, not on the listener.
    SockSetBufSizes(fd, SockSndBufBytes, SockRcvBufBytes);
    FASocket = fd;
    return fd;
}

int QFTP_TCustomWSocket::AcceptWithRoom(platform::SpareDescriptor& Spare) {
    // Freeing the spare descriptor gives accept one to use; the spare is taken back whatever
    // accept returns.
    Spare.Release();
    const int fd = Accept();
    Spare.Restore();
    return fd;
}

void QFTP_TCustomWSocket::ResumeAccepting() {
    // Undoes the notice stop that Accept sets when descriptors run out.
    if (FState == QFTP_wsListening && FHSocket != kInvalidSocket) Loop().ArmRead(FHSocket);
}

// Takes over a descriptor, normally one just accepted. Any lent pump, TLS and old descriptor on
// this object end first. The result is a connected socket that watches only for close until
// ApplySocketMode.
void QFTP_TCustomWSocket::Dup(int NewHSocket) {
    if (NewHSocket == kInvalidSocket) return SocketError("Dup", WSAEINVAL);
    TakeBackIfLent();
    EndTls(true);
    FTlsFailure.clear();
    if (FHSocket != kInvalidSocket && FState != QFTP_wsClosed) {
        Loop().UnwatchForClose(FHSocket);
        int rc = SockClose(FHSocket);
        FHSocket = kInvalidSocket;
        ChangeState(QFTP_wsClosed);
        // The error is raised only after the new state is set, so a handler sees the socket
        // already closed.
        if (rc != 0) SocketError("Dup (closesocket)");
    }
    FHSocket = NewHSocket;
    FWriteShut = false;
    FPeerAddrFd = kInvalidSocket;
    // The peer is known without a system call only when this object accepted this very descriptor.
    // Otherwise CachePeer asks the system on first use.
    if (NewHSocket == FASocket) {  // accepted here: accept() told the peer
        FPeerAddr = FSockAddr.Text();
        FPeerPortText = std::to_string(FSockAddr.Port());
        FPeerAddrFd = NewHSocket;
        FASocket = kInvalidSocket;
    }
    FLocalIPFd = kInvalidSocket;
    Loop().Watch(FHSocket, this);
    SetInterest(kNoticeClose);  // read and write wait for ApplySocketMode
    SetLingerOption();
    ChangeState(QFTP_wsConnected);
}

void QFTP_TCustomWSocket::ApplySocketMode() {
    // Indexed by socketMode in enum order: none, read, write, read and write. Each mode includes
    // close, except none, which returns early.
    static const uint32_t kByMode[] = {0, kNoticeRead | kNoticeClose, kNoticeWrite | kNoticeClose, kAllNotices};
    if (socketMode == sockNone || FHSocket == kInvalidSocket) return;
    SetInterest(kByMode[socketMode]);
}

// Starts a non-blocking connect. Completion arrives later in HandleReadiness as wsConnecting
// turning into connected or a connect error. The send queue, TLS and the last TLS failure are
// cleared first.
void QFTP_TCustomWSocket::Connect() {
    if (FHSocket != kInvalidSocket && FState != QFTP_wsClosed) return RaiseException("Connect: Socket already in use");
    if (!FPortAssigned) return RaiseException("Connect: No Port Specified");
    if (!FAddrAssigned) return RaiseException("Connect: No IP Address Specified");
    ResolveForUse();
    DeleteBufferedData();
    EndTls(true);
    FTlsFailure.clear();
    FHSocket = SockCreateTcp(FSockAddr.Family());
    FWriteShut = false;
    FPeerAddrFd = FLocalIPFd = kInvalidSocket;
    if (FHSocket < 0) {
        FHSocket = kInvalidSocket;
        return SocketError("Connect (socket)");
    }
    ChangeState(QFTP_wsOpened);
    SetLingerOption();
    SockSetReuseAddr(FHSocket);
    SockSetKeepAlive(FHSocket);
    // Binds only when a local address or port was set; otherwise connect picks them.
    if (FLocalPortStr != "0" || FLocalAddr != "0.0.0.0") BindSocket();
    Loop().Watch(FHSocket, this);
    SetInterest(kNoticeWrite | kNoticeClose);  // connect completion shows as writability
    if (SockConnect(FHSocket, FSockAddr) != 0) {
        int code = LastSocketError();
        // Would-block and in-progress are the normal result of a non-blocking connect.
        if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return SocketError("Connect", code);
    }
    SockSetBufSizes(FHSocket, SockSndBufBytes, SockRcvBufBytes);
    ChangeState(QFTP_wsConnecting);
}

// --- sending -----------------------------------------------------------------

void QFTP_TCustomWSocket::PutDataInSendBuffer(const void* Data, int Len) {
    // Fills the last block, then adds blocks of FBufSize. For example, with FBufSize 4096, a last
    // block with 100 free bytes and Len 5000: 100 bytes go there, 4096 into a new block and 804
    // into another.
    const char* p = static_cast<const char*>(Data);
    while (Len > 0) {
        if (FBufList.empty() || FBufList.back()->Free() <= 0)
            FBufList.push_back(std::make_unique<QFTP_TBuffer>(FBufSize));
        int32_t n = FBufList.back()->Write(p, Len);
        p += n;
        Len -= n;
    }
}

void QFTP_TCustomWSocket::DeleteBufferedData() { FBufList.clear(); }

// Returns Len, the count queued, not the count that reached the system. Any other state than
// connected is raised as WSAENOTCONN and gives -1.
int QFTP_TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != QFTP_wsConnected) {
        SocketError("Send", WSAENOTCONN);
        return -1;
    }
    // Cleared before sending so that only a fully drained queue sets it back to true.
    bAllSent = false;
    if (Len > 0) PutDataInSendBuffer(Data, Len);
    // With DeferSends, one flush before the loop waits sends everything queued during this pass.
    if (DeferSends && Len > 0) {
        QueueFlush();
        return Len;
    }
    TryToSend();
    // OnDataSent never runs inside Send: the drained queue is reported from the loop.
    if (bAllSent && FHSocket != kInvalidSocket) Post(WM_ASYNCSELECT, uintptr_t(FHSocket), FD_WRITE);
    return Len;
}

void QFTP_TCustomWSocket::QueueFlush() {
    // One flush per pass is enough, however many Sends queued data.
    if (FFlushQueued) return;
    FFlushQueued = true;
    platform::EventLoop& loop = Loop();
    const uint64_t id = EndpointId();  // never reused: a socket gone meanwhile is not found
    loop.BeforeWait([&loop, id] {
        if (Endpoint* ep = loop.FindEndpoint(id)) static_cast<QFTP_TCustomWSocket*>(ep)->FlushDeferred();
    });
}

void QFTP_TCustomWSocket::FlushDeferred() {
    // Returns early when InternalClose already flushed, or when this socket's flush already ran in
    // this pass.
    if (!FFlushQueued) return;
    FFlushQueued = false;
    if (FState != QFTP_wsConnected || FHSocket == kInvalidSocket) return;
    try {
        TryToSend();
        // Called by the loop, never inside a caller's Send: the notice may come at once.
        if (bAllSent && FHSocket != kInvalidSocket) TriggerDataSent(0);
    } catch (const std::exception& e) {
        HandleBackgroundException(e);
    }
}

long QFTP_TCustomWSocket::RealSend(const char* Data, long Len) {
    // Under TLS the byte counter is left to TlsSend; here only plain bytes are counted.
    if (FTls) return TlsSend(Data, Len);
    long n = SockSend(FHSocket, Data, size_t(Len), FSendFlags);
    if (n > 0 && OnSendData) OnSendData(this, n);
    return n;
}

int64_t QFTP_TCustomWSocket::QueuedBytes() const {
    // When bAllSent is true, the queue is reported as empty without walking the blocks.
    if (bAllSent) return 0;
    int64_t n = 0;
    for (const auto& b : FBufList) n += b->Unread();
    return n;
}

// Sends from the front block until the queue is empty or the socket stops taking bytes. A partial,
// zero or would-block send arms the write notice and returns with bAllSent still false, so
// FD_WRITE calls this again later.
void QFTP_TCustomWSocket::TryToSend() {
    if (FHSocket == kInvalidSocket) return;
    while (!FBufList.empty()) {
        int32_t len = 0;
        const char* p = FBufList.front()->Peek(len);
        if (len <= 0) {
            FBufList.pop_front();  // an idle connection holds no send block
            continue;
        }
        const int fd = FHSocket;
        long n = RealSend(p, len);
        // OnSendData may close or replace the socket, so the descriptor is compared before the
        // block is touched again.
        if (FHSocket != fd) return;  // the byte counter's handler closed us
        if (n < 0) {
            int code = LastSocketError();
            if (code == WSAEWOULDBLOCK) {
                Loop().ArmWrite(fd);
                return;
            }
            return SendFailed(code);
        }
        if (n == 0) {
            Loop().ArmWrite(fd);
            return;
        }
        FBufList.front()->Remove(int32_t(n));
        if (n < len) {
            Loop().ArmWrite(fd);
            return;
        }
    }
    // TLS records gathered but not yet with the system are not sent either.
    if (FTls && !FTls->FlushRecords()) {
        Loop().ArmWrite(FHSocket);
        return;
    }
    bAllSent = true;
}

void QFTP_TCustomWSocket::SendFailed(int code, bool always) {
    // These codes mean the connection is gone. Other codes, unless always is set, are raised as
    // errors and keep the socket open.
    if (always || code == WSAEINVAL || code == WSAENOTSOCK || code == WSAECONNABORTED || code == WSAECONNRESET ||
        code == WSAENOTCONN || code == WSAECONNREFUSED) {
        // The handler is copied before Close.
        QFTP_TSessionEvent closed = OnSessionClosed;
        // Marked as told, so the close reports nothing with code 0. The call below reports the
        // real code once; AssignDefaultValue has cleared the flag again by then.
        FCloseInvoked = true;
        Close();
        if (closed) closed(this, uint16_t(code));
        return;
    }
    SocketError("TryToSend failed", code);
}

long QFTP_TCustomWSocket::SendFile(int FileFd, long Len, bool* WouldBlock) {
    *WouldBlock = false;
    if (FState != QFTP_wsConnected || FHSocket == kInvalidSocket) {
        SocketError("Send", WSAENOTCONN);
        return -1;
    }
    // Under TLS the file is read into the TLS queue instead of going by sendfile.
    if (!DirectSend())
        return TlsQueue(Len, WouldBlock, [FileFd](char* to, long n) { return long(::read(FileFd, to, size_t(n))); });
    const int fd = FHSocket;
    const long n = SockSendFile(fd, FileFd, size_t(std::max(0L, Len)));
    // Returned before any counting or error handling, so the caller can fall back to reading and
    // sending with the socket unchanged.
    if (n < 0 && SockSendFileUnsupported()) return kSendFileUnsupported;
    if (n > 0 && OnSendData) OnSendData(this, n);
    // A failure here may come from the file (a read error): the transfer ends either way.
    return DirectSent(fd, n, WouldBlock, true);
}

long QFTP_TCustomWSocket::SendNow(const char* Data, long Len, bool* WouldBlock) {
    *WouldBlock = false;
    if (FState != QFTP_wsConnected || FHSocket == kInvalidSocket) {
        SocketError("Send", WSAENOTCONN);
        return -1;
    }
    // Zero or negative Len gives 0 without any system call.
    if (Len <= 0) return 0;
    if (FTls)
        return TlsQueue(Len, WouldBlock, [Data](char* to, long n) {
            std::memcpy(to, Data, size_t(n));
            return n;
        });
    const int fd = FHSocket;
    return DirectSent(fd, RealSend(Data, Len), WouldBlock);
}

// Turns a send result into the SendFile return rules: n when it is 0 or more; -1 with *WouldBlock
// and the write notice armed on would-block; otherwise -1 after SendFailed.
long QFTP_TCustomWSocket::DirectSent(int fd, long n, bool* WouldBlock, bool closeOnAnyError) {
    if (n >= 0) return n;
    const int code = LastSocketError();
    if (code == WSAEWOULDBLOCK) {
        *WouldBlock = true;
        Loop().ArmWrite(fd);
        return -1;
    }
    SendFailed(code, closeOnAnyError);
    return -1;
}

void QFTP_TCustomWSocket::ArmWriteNotice() {
    if (FHSocket != kInvalidSocket) Loop().ArmWrite(FHSocket);
}

void QFTP_TCustomWSocket::ArmReadNotice() {
    if (FHSocket != kInvalidSocket) Loop().ArmRead(FHSocket);
}

// --- lending to a pump ---------------------------------------------------------

void QFTP_TCustomWSocket::Lend(std::function<void()> takeBack, bool closeNotice) {
    // Sets the loop so that it gives no notices for this descriptor, except the close when
    // closeNotice is set.
    FTakeBack = std::move(takeBack);
    Loop().Lend(FHSocket, true, closeNotice);
}

void QFTP_TCustomWSocket::TakenBack() {
    if (!FTakeBack) return;
    FTakeBack = nullptr;
    // After the descriptor is taken back, the loop gives its notices again.
    if (FHSocket != kInvalidSocket) Loop().Lend(FHSocket, false);
}

void QFTP_TCustomWSocket::TakeBackIfLent() {
    if (!FTakeBack) return;
    // A copy, because takeBack may call TakenBack, which clears FTakeBack and would destroy the
    // function while it runs. The TakenBack after it then does nothing.
    auto takeBack = FTakeBack;  // it clears FTakeBack through TakenBack
    takeBack();
    TakenBack();
}

void QFTP_TCustomWSocket::CountMoved(int64_t n, bool received) {
    // Counts and handlers ignore zero and negative amounts. Sent bytes are reported but not added
    // to FReadCount.
    if (n <= 0) return;
    if (received) {
        FReadCount += n;
        if (OnReceiveData) OnReceiveData(this, n);
    } else if (OnSendData) {
        OnSendData(this, n);
    }
}

// --- receiving ---------------------------------------------------------------

long QFTP_TCustomWSocket::Receive(void* Buffer, long BufferSize) {
    if (FHSocket == kInvalidSocket) {
        FLastError = WSAENOTSOCK;
        return -1;
    }
    if (FTls) return TlsReceive(Buffer, BufferSize);
    // A negative BufferSize is treated as 0.
    return Received(FHSocket, SockRecv(FHSocket, Buffer, size_t(std::max(0L, BufferSize)), 0), BufferSize);
}

long QFTP_TCustomWSocket::ReceiveToPipe(int pipeWrite, long BufferSize) {
    if (FHSocket == kInvalidSocket) {
        FLastError = WSAENOTSOCK;
        return -1;
    }
    // Under TLS the bytes must pass through the library, so a pipe cannot take them.
    if (!DirectReceive()) {
        FLastError = WSAEINVAL;  // TLS bytes must be decrypted here: Receive takes them
        return -1;
    }
    return Received(FHSocket, SockRecvToPipe(FHSocket, pipeWrite, size_t(std::max(0L, BufferSize))), BufferSize);
}

// The outcome of a receive of up to asked bytes on fd: errors, re-arming, counting.
long QFTP_TCustomWSocket::Received(int fd, long n, long asked) {
    if (n < 0) {
        FLastError = LastSocketError();
        // Read notices stop after a real error and restart after a would-block.
        Loop().NoteReceive(fd, FLastError != WSAEWOULDBLOCK);
        return n;
    }
    // End of stream on a non-empty read also stops read notices; data restarts them.
    Loop().NoteReceive(fd, n == 0 && asked > 0);
    // True when the read filled the buffer, a hint that more is waiting. For example, asked 4096
    // and got 4096 gives true.
    if (n > 0) FRcvdFlag = n == asked;
    CountMoved(n, true);
    return n;
}

bool QFTP_TCustomWSocket::TriggerDataAvailable(uint16_t Error) {
    // The speed limiter is called before every data notice, even when no data handler is set.
    if (OnLimitSpeed) OnLimitSpeed(this, Error);
    if (!OnDataAvailable) return false;
    OnDataAvailable(this, Error);
    return true;
}

void QFTP_TCustomWSocket::TriggerDataSent(uint16_t Error) {
    if (OnLimitSpeed) OnLimitSpeed(this, Error);
    if (OnDataSent) OnDataSent(this, Error);
}

void QFTP_TCustomWSocket::TriggerSessionConnected(uint16_t Error) {
    if (OnSessionConnected) OnSessionConnected(this, Error);
}

void QFTP_TCustomWSocket::TriggerSessionClosed(uint16_t Error) {
    // The handler runs once per connection; AssignDefaultValue clears the flag for the next
    // connection.
    if (OnSessionClosed && !FCloseInvoked) {
        FCloseInvoked = true;
        OnSessionClosed(this, Error);
    }
}

// --- readiness ---------------------------------------------------------------

void QFTP_TCustomWSocket::HandleReadiness(int fd, uint32_t notices) {
    // Notices for a descriptor that is no longer this socket's are ignored.
    if (fd != FHSocket) return;
    if (FTakeBack) {
        // The peer closed while a pump has the connection: it comes back to end here.
        if (!(notices & kNoticeClose)) return;
        TakeBackIfLent();
        // Taking back may close the connection, in which case nothing is left to handle.
        if (fd != FHSocket) return;
    }
    // While a handshake runs, every notice goes to the TLS steps and the owner hears nothing.
    if (TlsHandshaking() && FState == QFTP_wsConnected) return DriveTls(notices);
    uint32_t bits = 0;
    uint16_t err = 0;
    if (FState == QFTP_wsConnecting) {
        // The connect result decides; a close seen meanwhile is part of it.
        err = uint16_t(SockPendingError(fd));
        bits = FD_CONNECT;
        if (err == 0) {
            // Write interest was only for connect completion; the owner sets its own interest
            // later through ApplySocketMode.
            SetInterest(kNoticeClose);
            // A peer that sent and closed at once: its close notice is spent
            // here, so it must follow the connect or the session never ends.
            if (notices & kNoticeClose) bits |= FD_CLOSE;
        }
    } else if (FState == QFTP_wsListening) {
        if (notices & kNoticeRead) bits |= FD_ACCEPT;
    } else {
        if (notices & kNoticeRead) bits |= FD_READ;
        if (notices & kNoticeWrite) bits |= FD_WRITE;
        if (notices & kNoticeClose) {
            bits |= FD_CLOSE;
            // The pending error tells a reset apart from an orderly close and is passed to the
            // handlers.
            err = uint16_t(SockPendingError(fd));
        }
    }
    if (bits == 0) return;
    try {
        ProcessSelect(bits, err);
    } catch (const std::exception& e) {
        HandleBackgroundException(e);
    }
}

// Handles, in order: connect, read, write, accept and close. Any handler may close or replace the
// descriptor, so gone() is checked after each step and ends the pass when it is true.
void QFTP_TCustomWSocket::ProcessSelect(uint32_t bits, uint16_t error) {
    const int fd = FHSocket;
    auto gone = [&] { return FHSocket != fd || fd == kInvalidSocket; };
    if (gone()) return;
    if ((bits & FD_CONNECT) && FState != QFTP_wsConnected) {
        if (error != 0) {
            if (OnSessionConnectError) OnSessionConnectError(this, error);
            if (FState != QFTP_wsClosed) Close();
            return;
        }
        ChangeState(QFTP_wsConnected);
        TriggerSessionConnected(0);
        if (gone()) return;
    }
    if (bits & FD_READ) {
        // Data before the connect notice also counts as connected, so the connected handler runs
        // first.
        if (FState != QFTP_wsConnected) {
            ChangeState(QFTP_wsConnected);
            TriggerSessionConnected(error);
            if (gone()) return;
        }
        TriggerDataAvailable(error);
        if (gone()) return;
    }
    // With a flush due, that flush sends the queue, and tells.
    if ((bits & FD_WRITE) && !FFlushQueued) {
        TryToSend();
        if (gone()) return;
        if (bAllSent) TriggerDataSent(error);
        if (gone()) return;
    }
    if (bits & FD_ACCEPT) {
        if (OnSessionAvailable) OnSessionAvailable(this, error);
        if (gone()) return;
    }
    // A close seen while connecting is ignored here; the connect result decides instead.
    if ((bits & FD_CLOSE) && FState != QFTP_wsConnecting) {
        FMustClose = true;
        // With RealCloseOnClose off, the owner gets one data notice with MustClose set and decides
        // when to close.
        if (!RealCloseOnClose) {
            TriggerDataAvailable(error);
            return;
        }
        // Drain what the peer sent before it closed; stop when a pass moves nothing.
        for (;;) {
            FLastError = 0;
            int64_t before = FReadCount;
            if (!OnDataAvailable) {
                char junk[kDrainChunk];
                if (Receive(junk, kDrainChunk) < 0 && FLastError == WSAEWOULDBLOCK) break;
            } else {
                TriggerDataAvailable(0);
            }
            if (gone() || FLastError != 0) break;
            long waiting = SockBytesAvailable(fd);
            // Stopping when FReadCount is unchanged keeps a handler that reads nothing from
            // looping forever.
            if (waiting <= 0 || FReadCount == before) break;
        }
        if (gone()) return;
        TriggerSessionClosed(error);
        if (FState != QFTP_wsClosed && !gone()) Close();
    }
}

void QFTP_TCustomWSocket::HandleMessage(const Message& msg) {
    try {
        switch (msg.id) {
            case WM_ASYNCSELECT:
                // During a handshake the owner waits: its end posts what it missed.
                if (FHSocket != kInvalidSocket && msg.wParam == uintptr_t(FHSocket) && !FTakeBack && !TlsHandshaking())
                    ProcessSelect(uint32_t(msg.lParam) & 0xFFFF, uint16_t(uint32_t(msg.lParam) >> 16));
                break;
            case WM_ASYNCGETHOSTBYNAME:
            case WM_ASYNCGETHOSTBYADDR: {
                // A result for a lookup that was cancelled or replaced has a different handle and
                // is ignored.
                if (msg.wParam != FDnsLookupHandle || FDnsLookupHandle == 0) break;
                LookupResult r;
                Loop().Names().Take(FDnsLookupHandle, &r);
                FDnsLookupHandle = 0;
                FDnsResultList = r.names;
                FDnsResult = r.names.empty() ? "" : r.names.front();
                TriggerDnsLookupDone(uint16_t(msg.lParam));
                break;
            }
            case WM_CLOSE_DELAYED:
                Close();
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        HandleBackgroundException(e);
    }
}

// --- closing -----------------------------------------------------------------

void QFTP_TCustomWSocket::InternalClose(bool bShut, uint16_t Error) {
    // A graceful close, in order: takes back a lent descriptor, sends any deferred queue, stops
    // watching, turns linger off, sends the TLS close_notify, shuts down both directions and
    // closes. A close that would block runs the loop and tries again.
    TakeBackIfLent();
    if (bShut && FFlushQueued && FState == QFTP_wsConnected) {
        FFlushQueued = false;  // what was said before the close still goes out
        TryToSend();
        // The final send can fail and close this socket through SendFailed, leaving nothing more
        // to do.
        if (FState == QFTP_wsClosed) return;  // the send failed and closed us
    }
    // Without a descriptor, only the state and the defaults are reset, and no closed handler runs.
    if (FHSocket == kInvalidSocket) {
        if (FState != QFTP_wsClosed) ChangeState(QFTP_wsClosed);
        AssignDefaultValue();
        return;
    }
    if (FState == QFTP_wsClosed) return;
    const int fd = FHSocket;
    Loop().UnwatchForClose(fd);
    LingerOnOff = QFTP_wsLingerOff;
    if (FLingerOnFd == fd) SockSetLinger(fd, false, 0);
    FLingerOnFd = kInvalidSocket;
    if (bShut && FTls) FTls->SendCloseNotify();
    // Skipped after ShutdownWrite, whose FIN has already gone out.
    if (bShut && !FWriteShut) SockShutdown(fd, 2);  // both directions in one call
    for (;;) {
        if (SockClose(fd) == 0) break;
        int code = LastSocketError();
        if (code == WSAEWOULDBLOCK) {
            MessagePump();
            continue;
        }
        FHSocket = kInvalidSocket;
        // These codes are taken as a finished close and continue on the normal path below.
        if (code == WSANOTINITIALISED || code == WSAEINTR) break;  // the descriptor is gone either way
        ChangeState(QFTP_wsClosed);
        return SocketError("Disconnect (closesocket)", code);
    }
    FHSocket = kInvalidSocket;
    EndTls(true);
    ChangeState(QFTP_wsClosed);
    // No closed handler runs during destruction; otherwise it runs once, guarded by FCloseInvoked.
    if (!FDestroying) TriggerSessionClosed(Error);
    AssignDefaultValue();
}

// Close runs later from the loop, after the current handler has returned.
void QFTP_TCustomWSocket::CloseDelayed() { Post(WM_CLOSE_DELAYED); }

// Drops the send queue and any lookup and closes with bShut false: no queued or deferred data, TLS
// close_notify or shutdown goes out.
void QFTP_TCustomWSocket::Abort() {
    TakeBackIfLent();
    CancelDnsLookup();
    DeleteBufferedData();
    if (FState == QFTP_wsConnected && FHSocket != kInvalidSocket) {
        LingerOnOff = QFTP_wsLingerOff;
        SetLingerOption();
    }
    InternalClose(false, 0);
}

void QFTP_TCustomWSocket::Shutdown(int How) {
    TakeBackIfLent();
    if (FHSocket != kInvalidSocket) SockShutdown(FHSocket, How);
}

void QFTP_TCustomWSocket::ShutdownWrite() {
    TakeBackIfLent();
    if (FHSocket == kInvalidSocket || FWriteShut) return;
    // The TLS close_notify goes out before the FIN, so the peer sees TLS end cleanly.
    if (FTls) FTls->SendCloseNotify();
    SockShutdown(FHSocket, 1);
    // Makes the later close skip its own shutdown on this descriptor.
    FWriteShut = true;
}

// --- name lookups ------------------------------------------------------------

void QFTP_TCustomWSocket::TriggerDnsLookupDone(uint16_t Error) {
    if (OnDnsLookupDone) OnDnsLookupDone(this, Error);
}

void QFTP_TCustomWSocket::DnsLookup(const std::string& HostName) {
    // The done handler is told first with WSAEINVAL, and then the error is raised.
    if (HostName.empty()) {
        TriggerDnsLookupDone(WSAEINVAL);
        return RaiseException("DNS lookup: invalid host name.");
    }
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    // A numeric address is answered at once, and its done handler runs inside this call, unlike a
    // looked-up name.
    if (NetAddress::Parse(HostName)) {
        FDnsResult = HostName;
        FDnsResultList.push_back(HostName);
        TriggerDnsLookupDone(0);
        return;
    }
    // The result comes later as a message to this endpoint, and HandleMessage matches it by
    // handle.
    FDnsLookupHandle = Loop().Names().StartForward(HostName, EndpointId(), WM_ASYNCGETHOSTBYNAME);
}

void QFTP_TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
    if (HostAddr.empty()) {
        TriggerDnsLookupDone(WSAEINVAL);
        return RaiseException("DNS lookup: invalid host name.");
    }
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    FDnsLookupHandle = Loop().Names().StartReverse(HostAddr, EndpointId(), WM_ASYNCGETHOSTBYADDR);
}

void QFTP_TCustomWSocket::CancelDnsLookup() {
    if (FDnsLookupHandle == 0) return;
    Loop().Names().Cancel(FDnsLookupHandle);
    FDnsLookupHandle = 0;
    // The owner hears of the cancel as a lookup done with WSAEINTR, except during destruction.
    if (!FDestroying) TriggerDnsLookupDone(WSAEINTR);
}
