// Non-blocking TCP socket object of the engine. Everything that happens to it
// is reported through events delivered from the main loop, never from inside
// the call that caused it (OnDataSent in particular is always posted).
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/socket_api.h"
#include "platform/spare_fd.h"

class QFTP_TTlsContext;
class QFTP_TTlsLink;

enum QFTP_TSocketState {
    QFTP_wsInvalidState,
    QFTP_wsOpened,
    QFTP_wsBound,
    QFTP_wsBoundError,
    QFTP_wsConnecting,
    QFTP_wsConnected,
    QFTP_wsAccepting,
    QFTP_wsListening,
    QFTP_wsClosed,
};

enum QFTP_TSocketLingerOnOff { QFTP_wsLingerOff, QFTP_wsLingerOn, QFTP_wsLingerNoSet };

enum QFTP_TSocketMode { sockNone, sockRead, sockWrite, sockReadWrite };

// Notification identifiers of a socket's endpoint.
enum : uint32_t {
    WM_ASYNCSELECT = 1056,
    WM_ASYNCGETHOSTBYNAME = 1057,
    WM_ASYNCGETHOSTBYADDR = 1058,
    WM_CLOSE_DELAYED = 1059,
};

// Readiness bits carried by WM_ASYNCSELECT (low 16 bits; the error code sits above).
enum : uint32_t { FD_READ = 1, FD_WRITE = 2, FD_ACCEPT = 8, FD_CONNECT = 16, FD_CLOSE = 32 };

class QFTP_ESocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One block of the send queue.
class QFTP_TBuffer {
public:
    explicit QFTP_TBuffer(int32_t size);
    int32_t Write(const void* data, int32_t len);
    int32_t Read(void* data, int32_t len);
    const char* Peek(int32_t& len) const;
    int32_t Remove(int32_t len);
    void SetBufSize(int32_t newSize);
    int32_t BufSize() const { return FBufSize; }
    int32_t Unread() const { return WrCount - RdCount; }
    int32_t Free() const { return FBufSize - WrCount; }
    // Filling in place: room at the end, then how much of it now holds data.
    char* Space(int32_t* room) {
        *room = FBufSize - WrCount;
        return Buf.get() + WrCount;
    }
    void Commit(int32_t n) { WrCount += std::clamp(n, 0, FBufSize - WrCount); }

private:
    std::unique_ptr<char[]> Buf;
    int32_t FBufSize = 0;
    int32_t WrCount = 0;
    int32_t RdCount = 0;
};

class QFTP_TCustomWSocket;
using QFTP_TSessionEvent = std::function<void(QFTP_TCustomWSocket* Sender, uint16_t Error)>;
using QFTP_TChangeStateEvent =
    std::function<void(QFTP_TCustomWSocket* Sender, QFTP_TSocketState OldState, QFTP_TSocketState NewState)>;
using QFTP_TCountEvent = std::function<void(QFTP_TCustomWSocket* Sender, int64_t Count)>;
using QFTP_TNotifyEvent = std::function<void(QFTP_TCustomWSocket* Sender)>;
using QFTP_TBgExceptionEvent =
    std::function<void(QFTP_TCustomWSocket* Sender, const std::exception& E, bool& CanClose)>;

class QFTP_TCustomWSocket : public platform::Endpoint {
public:
    explicit QFTP_TCustomWSocket(platform::EventLoop& loop);
    ~QFTP_TCustomWSocket() override;

    std::string Name;

    // --- properties
    void SetAddr(const std::string& v);
    void SetPort(const std::string& v);
    void SetLocalAddr(const std::string& v);
    void SetLocalPort(const std::string& v);
    const std::string& Addr() const { return FAddrStr; }
    const std::string& Port() const { return FPortStr; }
    const std::string& LocalAddr() const { return FLocalAddr; }
    const std::string& LocalPort() const { return FLocalPortStr; }
    int PortNum() const { return FPortNum; }
    std::string LocalIP() const;
    QFTP_TSocketState State() const { return FState; }
    int HSocket() const { return FHSocket; }
    int64_t ReadCount() const { return FReadCount; }
    int LastError() const { return FLastError; }
    bool AllSent() const { return bAllSent; }
    int64_t QueuedBytes() const;  // in the send queue, not yet taken by the system
    bool MustClose() const { return FMustClose; }
    const std::string& DnsResult() const { return FDnsResult; }
    const std::vector<std::string>& DnsResultList() const { return FDnsResultList; }
    int32_t BufSize() const { return FBufSize; }
    void SetBufSize(int32_t v) { FBufSize = v; }
    long RcvdCount();

    QFTP_TSocketLingerOnOff LingerOnOff = QFTP_wsLingerOff;
    int32_t LingerTimeout = 0;
    bool MultiThreaded = false;
    QFTP_TSocketMode socketMode = sockNone;
    bool RealCloseOnClose = true;
    // Sends wait until the loop's pass is over: the replies of one pass leave in one segment.
    bool DeferSends = false;
    // Kernel send and receive buffers of the connections this socket makes or
    // accepts; 0 leaves a buffer to the system, which sizes it to the traffic.
    int32_t SockSndBufBytes = 32768, SockRcvBufBytes = 32768;

    // --- events
    QFTP_TSessionEvent OnSessionAvailable, OnSessionConnectError, OnSessionConnected, OnSessionClosed;
    QFTP_TChangeStateEvent OnChangeState;
    QFTP_TSessionEvent OnLimitSpeed, OnDataAvailable, OnDataSent, OnDnsLookupDone;
    QFTP_TCountEvent OnReceiveData, OnSendData;
    QFTP_TNotifyEvent OnError;
    QFTP_TBgExceptionEvent OnBgException;

    // --- operations
    virtual void Listen(int BackLog);
    virtual int Accept();
    // After an accept that failed for want of descriptors (OutOfDescriptors):
    // the spare one makes room for this accept; accept notices, stopped by
    // the failure, come again after ResumeAccepting.
    int AcceptWithRoom(platform::SpareDescriptor& Spare);
    void ResumeAccepting();
    static bool OutOfDescriptors(int code) { return code == platform::WSAEMFILE || code == platform::WSAENOBUFS; }
    virtual void Dup(int NewHSocket);
    void ApplySocketMode();
    virtual void Connect();
    virtual int Send(const void* Data, int Len);
    int SendStr(const std::string& Str) { return Send(Str.data(), int(Str.size())); }
    void PutDataInSendBuffer(const void* Data, int Len);
    virtual long Receive(void* Buffer, long BufferSize);
    // As Receive, into a pipe's write end (platform::PipeOpen): the bytes never enter this process.
    long ReceiveToPipe(int pipeWrite, long BufferSize);
    // Sends up to Len bytes straight from a file's current position, past the send
    // buffer (which must be empty). Returns the bytes sent, 0 at the file's end, -1
    // when the socket takes nothing now (*WouldBlock; the write notice is armed) or
    // failed (the socket is then closed, as a failed Send closes it), and
    // kSendFileUnsupported, the socket untouched, for a file that cannot be sent so.
    static constexpr long kSendFileUnsupported = -2;
    long SendFile(int FileFd, long Len, bool* WouldBlock);
    // The same for bytes in memory that stay valid until the call returns.
    long SendNow(const char* Data, long Len, bool* WouldBlock);
    // The data-sent notice comes when the socket can take more.
    void ArmWriteNotice();
    // The data-available notice comes when there is more to read.
    void ArmReadNotice();
    // While lent, a pump thread works on the descriptor: the loop gives no
    // notices for it but (with closeNotice) the peer's close, and closing it
    // first calls takeBack, which must get it back (and say so with TakenBack).
    void Lend(std::function<void()> takeBack, bool closeNotice);
    void TakenBack();
    bool IsLent() const { return bool(FTakeBack); }
    // Bytes a pump moved over this connection: counted as if moved here.
    void CountMoved(int64_t n, bool received);
    // The connection failed with code: closed, and the closed handler told.
    void LoseConnection(int code) { SendFailed(code, true); }
    virtual void Close() { InternalClose(true, 0); }
    void CloseDelayed();
    virtual void Abort();
    void Shutdown(int How);
    // No more to send: the FIN goes out (on a corked last segment, with it); the close then skips it.
    void ShutdownWrite();
    void DeleteBufferedData();
    void DnsLookup(const std::string& HostName);
    void ReverseDnsLookup(const std::string& HostAddr);
    void CancelDnsLookup();
    virtual std::string GetPeerAddr();
    std::string GetPeerPort();
    std::string GetXPort();
    void SetLingerOption();
    void MessagePump();

    // Readiness handling, also reachable from a posted WM_ASYNCSELECT.
    void ProcessSelect(uint32_t bits, uint16_t error);

    void HandleMessage(const platform::Message& msg) override;
    void HandleReadiness(int fd, uint32_t notices) override;

    static int LiveSocketCount();

    // --- TLS, this side its server (qftp_wsocket_tls.cpp)
    // What is queued goes out in clear first; later sends and receives wait for
    // the handshake. control: the control connection's link, for a data
    // connection. False, nothing changed, when too many handshakes are under way.
    bool StartTls(const std::shared_ptr<QFTP_TTlsContext>& context, const QFTP_TTlsLink* control);
    QFTP_TTlsLink* Tls() const { return FTls.get(); }
    bool TlsEstablished() const;
    // Sendfile and splice may carry this connection's bytes: no TLS, or the kernel's.
    bool DirectSend() const;
    bool DirectReceive() const { return !FTls; }
    // Why this connection's TLS failed or was refused; empty when it did not.
    const std::string& TlsFailure() const { return FTlsFailure; }
    // Once the handshake is done: false, with a reason, refuses the connection.
    std::function<bool(QFTP_TCustomWSocket* Sender, std::string* why)> OnTlsEstablished;
    static unsigned TlsHandshakeTimeoutMs;
    static int TlsMaxPendingHandshakes;
    static int TlsPendingHandshakes();

protected:
    virtual void AssignDefaultValue();
    virtual void InternalClose(bool bShut, uint16_t Error);
    virtual bool TriggerDataAvailable(uint16_t Error);
    virtual void TriggerSessionConnected(uint16_t Error);
    virtual void TriggerDnsLookupDone(uint16_t Error);
    void TriggerSessionClosed(uint16_t Error);
    virtual void TriggerDataSent(uint16_t Error);
    void ChangeState(QFTP_TSocketState NewState);
    void HandleBackgroundException(const std::exception& E);
    // Builds "Error <code> in function <FuncName> : <description>" and raises it.
    void SocketError(const std::string& FuncName, int code = -1);
    void RaiseException(const std::string& Msg);
    long RealSend(const char* Data, long Len);
    void TryToSend();
    // A send error other than would-block: a lost peer (or, with always, any
    // failure) closes the socket and reports the code to the closed handler.
    void SendFailed(int code, bool always = false);
    // The outcome of a direct send of n bytes, as SendFile reports it.
    long DirectSent(int fd, long n, bool* WouldBlock, bool closeOnAnyError = false);
    void ResolveForUse();
    void BindSocket();
    void SetInterest(uint32_t notices);

    bool FDestroying = false;
    int FHSocket = platform::kInvalidSocket;
    int FASocket = platform::kInvalidSocket;
    QFTP_TSocketState FState = QFTP_wsClosed;
    int FLastError = 0;
    std::deque<std::unique_ptr<QFTP_TBuffer>> FBufList;
    int32_t FBufSize = 4096;
    int32_t FSendFlags = 0;
    std::string FDnsResult;
    std::vector<std::string> FDnsResultList;
    unsigned FDnsLookupHandle = 0;
    bool FDnsLookupIsReverse = false;
    std::string FAddrStr;
    bool FAddrResolved = false, FAddrAssigned = false;
    std::string FPortStr;
    bool FPortAssigned = false, FPortResolved = false;
    int FPortNum = 0;
    // Peer and local address of the connection FPeerAddrFd / FLocalIPFd, asked several
    // times per transfer; the peer comes from accept() when this socket accepted it.
    std::string FPeerAddr;
    std::string FPeerPortText;
    int FPeerAddrFd = -1;
    mutable std::string FLocalIP;
    mutable int FLocalIPFd = -1;
    bool CachePeer();
    int FLingerOnFd = -1;  // the connection on which linger was turned on
    std::string FLocalPortStr = "0";
    int FLocalPortNum = 0;
    bool FLocalPortResolved = false;
    std::string FLocalAddr = "0.0.0.0";
    bool bWrite = false;
    bool bAllSent = true;
    int64_t FReadCount = 0;
    bool FMustClose = false;
    bool FCloseInvoked = false;
    bool FRcvdFlag = false;
    bool FTerminated = false;
    std::function<void()> FTakeBack;  // set while lent
    bool FFlushQueued = false;        // DeferSends: a send is due before the loop waits
    bool FWriteShut = false;          // ShutdownWrite done on this connection
    void QueueFlush();
    void FlushDeferred();
    long Received(int fd, long n, long asked);
    void TakeBackIfLent();
    // TLS: the handshake's steps, its end, and the TLS forms of sending and receiving.
    void DriveTls(uint32_t notices);
    void TlsReady();
    void TlsFailed(const std::string& why);
    void EndTls(bool forget);
    bool TlsHandshaking() const;
    long TlsSend(const char* Data, long Len);
    long TlsReceive(void* Buffer, long BufferSize);
    // Queues up to Len bytes from fill for TLS, as SendFile reports.
    long TlsQueue(long Len, bool* WouldBlock, const std::function<long(char*, long)>& fill);
    std::unique_ptr<QFTP_TTlsLink> FTls;
    std::string FTlsFailure;
    uint64_t FTlsTimer = 0;
    bool FTlsCounted = false;  // among the pending handshakes
    uint32_t FInterest = 0;    // notices the owner asked for; a handshake adds its own
    // Where Connect goes or Listen binds; after Accept, the peer just accepted.
    platform::NetAddress FSockAddr;
};

// The published form used by the engine; adds nothing.
class QFTP_TWSocket : public QFTP_TCustomWSocket {
public:
    using QFTP_TCustomWSocket::QFTP_TCustomWSocket;
};

// Address and port resolution shared by listen, connect and bind. A numeric
// address (IPv4 or IPv6) is taken as it is; a name is looked up, blocking.
platform::NetAddress WSocketResolveHost(const std::string& Host);
int WSocketResolvePort(const std::string& Port, const std::string& Proto);
bool WSocketIsDottedIP(const std::string& s);
