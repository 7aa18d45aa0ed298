// Thin wrappers over the BSD socket calls. Failures return -1; the error is
// then read with LastSocketError() as a Windows socket code, because every
// reply and log text of the server quotes those codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_address.h"

namespace platform {

constexpr int kInvalidSocket = -1;

// Windows socket codes the server's texts and decisions use.
enum WsaCode : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSANOTINITIALISED = 10093,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

int WsaFromErrno(int err);
const char* WsaErrorDesc(int code);
int LastSocketError();  // WsaFromErrno(errno)

int SockCreateTcp(int family);  // AF_INET or AF_INET6; non-blocking, close-on-exec
int SockCreateUdp(int family);  // as SockCreateTcp, for datagrams
long SockSendTo(int fd, const void* data, size_t len, const NetAddress& to);
// One datagram; from receives its sender.
long SockRecvFrom(int fd, void* buf, size_t len, NetAddress* from);
int SockClose(int fd);
int SockBind(int fd, const NetAddress& addr);
int SockListen(int fd, int backlog);
int SockAccept(int fd, NetAddress* peer);  // non-blocking result
int SockConnect(int fd, const NetAddress& addr);
long SockSend(int fd, const void* data, size_t len, int flags);
long SockRecv(int fd, void* buf, size_t len, int flags);
// Up to len received bytes moved into a pipe (platform::PipeOpen) without a copy; as SockRecv otherwise.
long SockRecvToPipe(int fd, int pipeWrite, size_t len);
// Up to len bytes of fileFd from its current position, which advances; as SockSend otherwise.
long SockSendFile(int fd, int fileFd, size_t len);
// After SockSendFile failed: the file cannot be sent this way (read and send it instead).
bool SockSendFileUnsupported();
int SockSetCork(int fd, bool on);
int SockSetNoDelay(int fd);
int SockShutdown(int fd, int how);  // 0 receive, 1 send, 2 both
int SockSetLinger(int fd, bool on, int seconds);
int SockSetBufSizes(int fd, int sndBytes, int rcvBytes);  // a size of 0 is left to the system
int SockSetReuseAddr(int fd);
int SockSetKeepAlive(int fd);
int SockSetV6Only(int fd, bool on);  // off: an IPv6 socket takes IPv4 peers too
long SockBytesAvailable(int fd);  // -1 on failure
int SockGetName(int fd, NetAddress* addr);
int SockGetPeer(int fd, NetAddress* addr);
int SockPendingError(int fd);  // SO_ERROR as a Windows code, 0 when none

// Synchronous lookups (start-up paths only). Return a Windows code, 0 on success.
// The addresses of both families, as texts, in the system's order of preference.
int LookupHost(const std::string& host, std::vector<std::string>* addrs);
int LookupServicePort(const std::string& service, int* port);

}  // namespace platform
