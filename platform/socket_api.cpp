/*
 * Thin wrappers over the POSIX socket calls that report errors in Winsock numbering. After a
 * failed call, callers read LastSocketError, which translates the current errno through
 * WsaFromErrno. WsaErrorDesc turns a code into its text. Sockets and accepted connections are
 * created nonblocking and close-on-exec, and sends never raise SIGPIPE. Name and service lookups
 * return Winsock codes directly.
 */
#include "platform/socket_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace platform {

// ECONNREFUSED gives 10061, whose text is "Connection refused". EAGAIN shares its value with
// EWOULDBLOCK on Linux, so it also maps to 10035. EPIPE is reported as a reset, and ENOMEM as
// missing buffer space.
int WsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: case ENFILE: return 10024;
        case EWOULDBLOCK: return 10035;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: case EPIPE: return 10054;
        case ENOBUFS: case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOTEMPTY: return 10066;
        case EUSERS: return 10068;
        case EDQUOT: return 10069;
        case ESTALE: return 10070;
        case EREMOTE: return 10071;
        default: return 10100 + err;  // lands outside the table: "Not a WinSock error"
    }
}

// The table also holds codes that WsaFromErrno never returns, such as 10067 and the 11001 to 11004
// range used by lookup failures.
const char* WsaErrorDesc(int code) {
    static const std::unordered_map<int, const char*> kDesc = {
        {0, "No Error"},
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on non-socket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for socket"},
        {10042, "Protocol not available"},
        {10043, "Protocol not supported"},
        {10044, "Socket type not supported"},
        {10045, "Operation not supported on socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported by protocol family"},
        {10048, "Address already in use"},
        {10049, "Address not available"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Network dropped connection on reset"},
        {10053, "Connection aborted"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references: can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name too long"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10066, "Directory not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disc quota exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10092, "WinSock DLL cannot support this application"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11002, "Non-authoritative host not found"},
        {11003, "Non-recoverable error"},
        {11004, "No Data"},
    };
    auto it = kDesc.find(code);
    return it == kDesc.end() ? "Not a WinSock error" : it->second;
}

// Must be called before anything else can change errno.
int LastSocketError() { return WsaFromErrno(errno); }

// The flags are set in the socket call itself, so no child started in between inherits the
// descriptor.
int SockCreateTcp(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int SockCreateUdp(int family) { return socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

long SockSendTo(int fd, const void* data, size_t len, const NetAddress& to) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    return sendto(fd, data, len, MSG_NOSIGNAL, to.Raw(), to.RawLength());
}

long SockRecvFrom(int fd, void* buf, size_t len, NetAddress* from) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    const long got = recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    // *from is written only when a datagram arrived.
    if (got >= 0) *from = NetAddress::FromSystem(reinterpret_cast<sockaddr*>(&ss), sl);
    return got;
}

int SockClose(int fd) { return close(fd); }

int SockBind(int fd, const NetAddress& addr) { return bind(fd, addr.Raw(), addr.RawLength()); }

int SockListen(int fd, int backlog) { return listen(fd, backlog); }

int SockAccept(int fd, NetAddress* peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // accept4 gives the new connection the same nonblocking, close-on-exec flags as the sockets
    // created above.
    const int got = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (got >= 0) *peer = NetAddress::FromSystem(reinterpret_cast<sockaddr*>(&ss), len);
    return got;
}

int SockConnect(int fd, const NetAddress& addr) { return connect(fd, addr.Raw(), addr.RawLength()); }

long SockSend(int fd, const void* data, size_t len, int flags) {
    return send(fd, data, len, flags | MSG_NOSIGNAL);
}

long SockRecv(int fd, void* buf, size_t len, int flags) { return recv(fd, buf, len, flags); }

long SockRecvToPipe(int fd, int pipeWrite, size_t len) {
    // Moves received bytes into a pipe inside the kernel, never through user memory. Returns -1
    // with EAGAIN when either side would block.
    return splice(fd, nullptr, pipeWrite, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

// A null offset makes sendfile read from, and advance, the file's own position.
long SockSendFile(int fd, int fileFd, size_t len) { return sendfile(fd, fileFd, nullptr, len); }

// Reads errno, so it belongs right after a failed SockSendFile. These values mean sendfile cannot
// serve this pair of descriptors, unlike EAGAIN or a connection error.
bool SockSendFileUnsupported() { return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP; }

int SockSetNoDelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// While corked, TCP holds back partial segments; clearing the option sends what is queued.
int SockSetCork(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

int SockShutdown(int fd, int how) {
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    // how values 0, 1 and 2 pick read, write and both; anything outside that range falls back to
    // both.
    return shutdown(fd, kHow[how < 0 || how > 2 ? 2 : how]);
}

int SockSetLinger(int fd, bool on, int seconds) {
    // on with seconds 0 makes close reset the connection instead of shutting it down gracefully.
    linger l{on ? 1 : 0, seconds};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int SockSetBufSizes(int fd, int sndBytes, int rcvBytes) {
    // A size of 0 or less leaves that buffer alone. Both settings are tried, and -1 is returned if
    // either failed.
    int r1 = sndBytes > 0 ? setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndBytes, sizeof sndBytes) : 0;
    int r2 = rcvBytes > 0 ? setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBytes, sizeof rcvBytes) : 0;
    return r1 < 0 || r2 < 0 ? -1 : 0;
}

int SockSetReuseAddr(int fd) {
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int SockSetKeepAlive(int fd) {
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

int SockSetV6Only(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
}

// FIONREAD gives the number of bytes readable without blocking; -1 on failure.
long SockBytesAvailable(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) return -1;
    return n;
}

namespace {
// getsockname and getpeername share this shape, and sockaddr_storage is large enough for either
// family.
int AskAddress(int (*ask)(int, sockaddr*, socklen_t*), int fd, NetAddress* addr) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (ask(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    *addr = NetAddress::FromSystem(reinterpret_cast<sockaddr*>(&ss), len);
    return 0;
}
}  // namespace

int SockGetName(int fd, NetAddress* addr) { return AskAddress(getsockname, fd, addr); }
int SockGetPeer(int fd, NetAddress* addr) { return AskAddress(getpeername, fd, addr); }

int SockPendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it and gives the outcome of a nonblocking connect. A failure of
    // getsockopt itself reports its own errno.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return LastSocketError();
    return WsaFromErrno(err);
}

int LookupHost(const std::string& host, std::vector<std::string>* addrs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // AF_UNSPEC returns both IPv4 and IPv6 addresses. Fixing the socket type keeps getaddrinfo
    // from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return rc == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND;
    for (addrinfo* p = res; p; p = p->ai_next)
        addrs->push_back(NetAddress::FromSystem(p->ai_addr, p->ai_addrlen).Text());
    freeaddrinfo(res);
    // Addresses are appended rather than replacing the list; an empty list afterwards reports
    // WSANO_DATA.
    return addrs->empty() ? WSANO_DATA : 0;
}

int LookupServicePort(const std::string& service, int* port) {
    servent se{};
    servent* out = nullptr;
    char buf[1024];
    // The reentrant form needs caller storage. An unknown service leaves out null and gives
    // WSANO_DATA, like any failure. s_port is in network order, hence ntohs.
    if (getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &out) != 0 || !out)
        return WSANO_DATA;
    *port = ntohs(uint16_t(out->s_port));
    return 0;
}

}  // namespace platform
