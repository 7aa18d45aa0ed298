// The local message channel between instances: a Unix-domain SOCK_SEQPACKET
// socket, so that one send is one message, as the pipe's message mode was.
// Calls return -1 on failure with errno left as the system set it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Identity of a socket file, so that a server removes only its own.
struct IpcFileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Binds and listens on path (non-blocking, close-on-exec, mode 0660). A socket
// file left by a dead server is removed first; a live one is not (EADDRINUSE).
int IpcListen(const std::string& path, int backlog, IpcFileId* fileId);
// A waiting connection (non-blocking, close-on-exec), or -1 (EAGAIN when none).
int IpcAccept(int listenFd);
// Connects, waiting up to timeoutMs while the server's queue is full. A path
// nobody listens on fails at once. The descriptor is non-blocking.
int IpcConnect(const std::string& path, int timeoutMs);
// Sends len bytes as one message, waiting up to timeoutMs for room (0: no wait).
// Never raises SIGPIPE.
long IpcSend(int fd, const void* data, size_t len, int timeoutMs);
enum class IpcRecvStatus { Message, Closed, NoData, Error };
struct IpcReceived {
    IpcRecvStatus status = IpcRecvStatus::Error;
    size_t len = 0;          // bytes stored, at most cap
    bool truncated = false;  // the message was longer than cap; the rest is gone
    int err = 0;             // errno for Error
};
// Receives one message, waiting up to timeoutMs (0: no wait, -1: no limit).
// An empty message is a Message of length 0, not a close.
IpcReceived IpcRecv(int fd, void* buf, size_t cap, int timeoutMs);
// The effective uid of the process at the other end, from SO_PEERCRED.
bool IpcPeerUid(int fd, uid_t* uid);
void IpcClose(int fd);
// Removes the socket file at path when it is still the one fileId names.
void IpcUnlink(const std::string& path, const IpcFileId& fileId);

// Where machine-wide names (the IPC socket, lock files) live:
// $QFFTPSERVER_RUNTIME_DIR, else /run/qfftpserver for root, else
// $XDG_RUNTIME_DIR/qfftpserver, else /tmp/qfftpserver-<uid>; created 0700.
// Empty when the /tmp fallback exists but belongs to another user.
std::string RuntimeDir();
// The same choice of name, made without creating or checking anything.
std::string RuntimeDirPath();

}  // namespace platform
