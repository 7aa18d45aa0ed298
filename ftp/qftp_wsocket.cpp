/*
 * Implements one block of the send queue, text-to-address and text-to-port resolution, and the
 * life, property and error parts of the socket object. QFTP_TBuffer is a flat block with a read
 * cursor and a write cursor. The socket keeps a deque of these blocks as its send queue. The
 * resolvers throw QFTP_ESocketException on bad or unresolvable text. Address and port setters work
 * only while the socket is closed. Errors go through RaiseException, which calls OnError instead
 * of throwing when a handler is set. Peer and local addresses are cached together with the
 * descriptor they were read from, so a new descriptor invalidates them.
 */
#include "ftp/qftp_wsocket.h"

#include "ftp/qftp_tls.h"

#include <algorithm>
#include <cstring>

#include "platform/resolver.h"
#include "platform/socket_api.h"
#include "platform/text.h"

using namespace platform;

namespace {
// The constructor raises this count and the destructor lowers it; LiveSocketCount reports it.
int gLiveSockets = 0;  // sockets alive in the process (the library's start/stop count)
// Fallback block size whenever SetBufSize gets zero or a negative size.
constexpr int32_t kDefaultBlock = 1514;
}  // namespace

// --- QFTP_TBuffer ----------------------------------------------------------

QFTP_TBuffer::QFTP_TBuffer(int32_t size) { SetBufSize(size); }

// Unread bytes are moved to the front of the new block, at most newSize of them, and both cursors
// restart from there. For example, RdCount 10, WrCount 50 and newSize 30 keep bytes 10..39, which
// leaves WrCount 30 and RdCount 0.
void QFTP_TBuffer::SetBufSize(int32_t newSize) {
    if (newSize <= 0) newSize = kDefaultBlock;
    // The same size keeps the block and its cursors untouched.
    if (newSize == FBufSize) return;
    // The contents start uninitialised; only bytes below WrCount are ever read.
    auto fresh = std::make_unique_for_overwrite<char[]>(size_t(newSize));
    if (WrCount > RdCount && Buf) {
        int32_t keep = std::min(WrCount - RdCount, newSize);
        std::memcpy(fresh.get(), Buf.get() + RdCount, size_t(keep));
        WrCount = keep;
    } else {
        WrCount = 0;
    }
    RdCount = 0;
    Buf = std::move(fresh);
    FBufSize = newSize;
}

// Copies only into the free space after WrCount and never wraps, so callers loop over blocks. For
// example, a 4096 block with WrCount 4000 takes 96 of 200 bytes and returns 96.
int32_t QFTP_TBuffer::Write(const void* data, int32_t len) {
    int32_t n = std::min(std::max(len, 0), FBufSize - WrCount);
    if (n > 0) {
        std::memcpy(Buf.get() + WrCount, data, size_t(n));
        WrCount += n;
    }
    return n;
}

// Copies and consumes in one step; Remove may reset the cursors afterwards.
int32_t QFTP_TBuffer::Read(void* data, int32_t len) {
    int32_t n = std::min(std::max(len, 0), WrCount - RdCount);
    if (n > 0) std::memcpy(data, Buf.get() + RdCount, size_t(n));
    Remove(n);
    return n;
}

// The pointer stays valid only until the next Write, Remove or SetBufSize; it is nullptr when
// nothing is unread.
const char* QFTP_TBuffer::Peek(int32_t& len) const {
    len = WrCount - RdCount;
    return len > 0 ? Buf.get() + RdCount : nullptr;
}

int32_t QFTP_TBuffer::Remove(int32_t len) {
    int32_t n = std::min(std::max(len, 0), WrCount - RdCount);
    RdCount += n;
    // Without this reset Free() would count only the space after WrCount, and a drained block
    // could never take new data.
    if (RdCount >= WrCount) RdCount = WrCount = 0;  // drained: refill from the start
    return n;
}

// --- resolution ------------------------------------------------------------

bool WSocketIsDottedIP(const std::string& s) {
    // Checks only the shape: three dots, digits, at most 15 characters. Whether the text is really
    // an address is left to NetAddress::Parse.
    if (s.empty() || s.size() > 15 || s[0] == '.') return false;
    if (std::count(s.begin(), s.end(), '.') != 3) return false;
    return s.find_first_not_of("0123456789.") == std::string::npos;
}

NetAddress WSocketResolveHost(const std::string& Host) {
    // Empty text or text longer than 256 characters is refused before any parsing or lookup.
    if (Host.empty() || Host.size() > 256)
        throw QFTP_ESocketException("WSocketResolveHost: '" + Host + "' Invalid Hostname.");
    // A colon never appears in a host name: such text can only be an IPv6 address.
    if (WSocketIsDottedIP(Host) || Host.find(':') != std::string::npos) {
        const std::optional<NetAddress> a = NetAddress::Parse(Host);
        if (!a) throw QFTP_ESocketException("WSocketResolveHost: '" + Host + "' Invalid IP address.");
        return *a;
    }
    std::vector<std::string> addrs;
    std::optional<NetAddress> a;
    // The lookup blocks the caller. Only the first address found is used, and a lookup failure or
    // an unparsable first entry throws.
    if (LookupHost(Host, &addrs) != 0 || !(a = NetAddress::Parse(addrs[0])))
        throw QFTP_ESocketException("WSocketResolveHost: Cannot convert host address '" + Host + "'");
    return *a;
}

// Numeric text gives 0, not an exception, on a stray character or a value above 65535. For
// example, "8080" gives 8080, "70000" gives 0 and "21a" gives 0. A service name is looked up
// instead, and a failed lookup throws.
int WSocketResolvePort(const std::string& Port, const std::string& Proto) {
    (void)Proto;  // only TCP is used
    if (Port.empty() || Port.size() > 31) throw QFTP_ESocketException("WSocketResolvePort: Invalid Port.");
    if (Port[0] >= '0' && Port[0] <= '9') {
        long v = 0;
        for (char c : Port) {
            // Testing v before multiplying stops v from growing past 65535 on long digit strings.
            if (c < '0' || c > '9' || v > 65535) return 0;
            v = v * 10 + (c - '0');
        }
        return v > 65535 ? 0 : int(v);
    }
    int port = 0;
    if (LookupServicePort(Port, &port) != 0)
        throw QFTP_ESocketException("WSocketResolvePort: Cannot convert port '" + Port + "'");
    return port;
}

// --- QFTP_TCustomWSocket: life -----------------------------------------------

QFTP_TCustomWSocket::QFTP_TCustomWSocket(EventLoop& loop) : Endpoint(loop) {
    ++gLiveSockets;
    AssignDefaultValue();
}

QFTP_TCustomWSocket::~QFTP_TCustomWSocket() {
    // Set first so that state changes, DNS cancellation and the close call no handlers on an owner
    // that is being destroyed.
    FDestroying = true;
    CancelDnsLookup();
    if (FState != QFTP_wsClosed || FHSocket != kInvalidSocket) {
        // A destructor must not throw, so close errors are swallowed here.
        try {
            InternalClose(false, 0);
        } catch (...) {
        }
    }
    FBufList.clear();
    --gLiveSockets;
}

int QFTP_TCustomWSocket::LiveSocketCount() { return gLiveSockets; }

// Runs again after every close. It clears FAddrAssigned and FPortAssigned, so Addr and Port must
// be set again before the next Listen or Connect. It also sets the local address back to the
// wildcard and linger back to off.
void QFTP_TCustomWSocket::AssignDefaultValue() {
    FPeerAddrFd = FLocalIPFd = kInvalidSocket;
    FSockAddr = NetAddress();
    FPortAssigned = FPortResolved = FAddrAssigned = FAddrResolved = false;
    FLocalPortResolved = false;
    FLocalPortStr = "0";
    FLocalAddr = "0.0.0.0";
    LingerOnOff = QFTP_wsLingerOff;
    LingerTimeout = 0;
    FHSocket = kInvalidSocket;
    FLastError = 0;
    FState = QFTP_wsClosed;
    bAllSent = true;
    FReadCount = 0;
    FCloseInvoked = false;
    FMustClose = false;
    FWriteShut = false;
    RealCloseOnClose = true;
}

void QFTP_TCustomWSocket::ChangeState(QFTP_TSocketState NewState) {
    QFTP_TSocketState old = FState;
    FState = NewState;
    // The handler runs only on a real change and never during destruction.
    if (old != NewState && OnChangeState && !FDestroying) OnChangeState(this, old, NewState);
}

void QFTP_TCustomWSocket::SetInterest(uint32_t notices) {
    // Remembers what the owner asked for, so the notices can be set back to it once a TLS
    // handshake ends.
    FInterest = notices;
    // A handshake reads and writes whatever the owner waits for.
    Loop().SetInterest(FHSocket, TlsHandshaking() ? notices | kNoticeRead | kNoticeWrite : notices);
}

// --- errors ------------------------------------------------------------------

void QFTP_TCustomWSocket::RaiseException(const std::string& Msg) {
    // When OnError is set, nothing is thrown and the caller simply returns. The handler learns the
    // code from FLastError, which SocketError sets before calling this.
    if (OnError) {
        OnError(this);
        return;
    }
    throw QFTP_ESocketException(Msg);
}

void QFTP_TCustomWSocket::SocketError(const std::string& FuncName, int code) {
    // A negative code means the socket layer's last error is read here.
    if (code < 0) code = LastSocketError();
    std::string msg =
        "Error " + std::to_string(code) + " in function " + FuncName + " : " + WsaErrorDesc(code);
    // A reset or not-connected error closes the descriptor at once and moves to wsClosed, without
    // calling the session-closed handler.
    if ((code == WSAECONNRESET || code == WSAENOTCONN) && FHSocket != kInvalidSocket) {
        Loop().UnwatchForClose(FHSocket);
        SockClose(FHSocket);
        FHSocket = FPeerAddrFd = FLocalIPFd = kInvalidSocket;
        ChangeState(QFTP_wsClosed);
    }
    FLastError = code;
    RaiseException(msg);
}

// Exceptions caught inside loop callbacks end here. Without OnBgException they are dropped.
void QFTP_TCustomWSocket::HandleBackgroundException(const std::exception& E) {
    bool canClose = true;
    if (OnBgException) OnBgException(this, E, canClose);
}

// --- properties --------------------------------------------------------------

void QFTP_TCustomWSocket::SetAddr(const std::string& v) {
    if (FState != QFTP_wsClosed) {
        RaiseException("Cannot change Addr if not closed");
        return;
    }
    FAddrStr = text::Trim(v);
    // Empty text leaves the address unassigned, so Listen and Connect refuse to run.
    FAddrAssigned = !FAddrStr.empty();
    FAddrResolved = false;
}

void QFTP_TCustomWSocket::SetPort(const std::string& v) {
    if (FState != QFTP_wsClosed) {
        RaiseException("Cannot change Port if not closed");
        return;
    }
    FPortStr = text::Trim(v);
    FPortAssigned = !FPortStr.empty();
    FPortResolved = false;
}

void QFTP_TCustomWSocket::SetLocalAddr(const std::string& v) {
    if (FState != QFTP_wsClosed) {
        RaiseException("Cannot change LocalAddr if not closed");
        return;
    }
    std::string a = text::Trim(v);
    // Empty text means the wildcard address, the same as the default.
    if (a.empty()) a = "0.0.0.0";
    if (!NetAddress::Parse(a)) {
        RaiseException("SetLocalAddr(): Invalid IP address");
        return;
    }
    FLocalAddr = a;
}

void QFTP_TCustomWSocket::SetLocalPort(const std::string& v) {
    if (FState != QFTP_wsClosed) {
        RaiseException("Cannot change LocalPort if not closed");
        return;
    }
    FLocalPortStr = text::Trim(v);
    FLocalPortResolved = false;
}

std::string QFTP_TCustomWSocket::LocalIP() const {
    if (FHSocket == kInvalidSocket) return "";
    // The cache is keyed by descriptor. Listen, Connect and Dup reset FLocalIPFd, so a reused
    // descriptor number never returns an old address.
    if (FLocalIPFd == FHSocket) return FLocalIP;
    NetAddress a;
    if (SockGetName(FHSocket, &a) != 0) return "";
    FLocalIP = a.Text();
    FLocalIPFd = FHSocket;
    return FLocalIP;
}

long QFTP_TCustomWSocket::RcvdCount() {
    // Bytes readable right now. A missing socket or a failed query is reported as an error and
    // gives -1.
    long n = FHSocket == kInvalidSocket ? -1 : SockBytesAvailable(FHSocket);
    if (n < 0) {
        SocketError("ioctlSocket", FHSocket == kInvalidSocket ? WSAENOTSOCK : -1);
        return -1;
    }
    return n;
}

bool QFTP_TCustomWSocket::CachePeer() {
    // Dup fills this cache from accept, so an accepted connection never calls getpeername.
    if (FPeerAddrFd == FHSocket) return true;
    NetAddress a;
    if (SockGetPeer(FHSocket, &a) != 0) return false;
    FPeerAddr = a.Text();
    FPeerPortText = std::to_string(a.Port());
    FPeerAddrFd = FHSocket;
    return true;
}

std::string QFTP_TCustomWSocket::GetPeerAddr() {
    // Returns the text "error" rather than throwing when not connected; a failed lookup also
    // raises through SocketError.
    if (FState != QFTP_wsConnected) return "error";
    if (!CachePeer()) {
        SocketError("GetPeerName");
        return "error";
    }
    return FPeerAddr;
}

std::string QFTP_TCustomWSocket::GetPeerPort() {
    if (FState != QFTP_wsConnected) return "error";
    if (!CachePeer()) {
        SocketError("GetPeerPort");
        return "error";
    }
    return FPeerPortText;
}

std::string QFTP_TCustomWSocket::GetXPort() {
    // Asks the system each time, with no cache, and answers "error" in states that have no local
    // port.
    if (FState != QFTP_wsBound && FState != QFTP_wsConnected && FState != QFTP_wsListening) return "error";
    NetAddress a;
    if (SockGetName(FHSocket, &a) != 0) return "error";
    return std::to_string(a.Port());
}

void QFTP_TCustomWSocket::SetLingerOption() {
    if (LingerOnOff == QFTP_wsLingerNoSet) return;
    if (FHSocket == kInvalidSocket) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    const bool on = LingerOnOff == QFTP_wsLingerOn;
    // A new socket starts with linger off, so off is sent only to a descriptor on which this
    // object turned linger on. FLingerOnFd records that descriptor.
    if (!on && FLingerOnFd != FHSocket) return;  // off is how every socket starts
    if (SockSetLinger(FHSocket, on, LingerTimeout) != 0) SocketError("setsockopt(SO_LINGER)");
    FLingerOnFd = on ? FHSocket : kInvalidSocket;
}

// One pass of the loop with zero wait. InternalClose uses it to retry a close that would block.
void QFTP_TCustomWSocket::MessagePump() { Loop().RunOnce(0); }
