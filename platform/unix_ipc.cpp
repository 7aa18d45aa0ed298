/*
 * Wraps Unix-domain SOCK_SEQPACKET sockets for the local control channel, so that each send
 * arrives as one whole message, and picks the runtime directory that holds the socket. A server
 * calls IpcListen and then IpcAccept for each peer, and IpcUnlink removes the socket file when it
 * stops. A client calls IpcConnect, then pairs IpcSend with IpcRecv. Every descriptor is
 * non-blocking, so each wait runs through poll against a deadline from the monotonic clock. That
 * clock is computed once per call, and Remaining turns it into a poll timeout.
 */
#include "platform/unix_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace platform {

namespace {

// Every socket here, probes included, keeps message boundaries, never blocks and is closed across
// exec.
constexpr int kSockFlags = SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr int kConnectRetryMs = 10;

// Milliseconds on a clock that wall-clock changes do not move; tv_sec 5 with tv_nsec 250000000
// gives 5250.
int64_t MonoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// -1 stays "no limit"; otherwise what is left of the wait, never negative.
int Remaining(int64_t deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    int64_t left = deadline - MonoMs();
    return left > 0 ? int(left) : 0;
}

// sun_path must also hold the terminating NUL, so with Linux's 108-byte field a 107-byte path fits
// and a 108-byte path fails with ENAMETOOLONG.
bool MakeAddr(const std::string& path, sockaddr_un* addr) {
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        errno = path.empty() ? ENOENT : ENAMETOOLONG;
        return false;
    }
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // Copies the NUL too, after the whole address has been zeroed.
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for events on fd; false with errno EAGAIN when the time ran out.
bool WaitFor(int fd, short events, int64_t deadline, int timeoutMs) {
    // After EINTR the poll is repeated with the time still left, not with the full timeout.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, Remaining(deadline, timeoutMs));
        if (n > 0) return true;
        if (n == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Only a socket file that refuses connections is stale: a live server keeps its name.
bool RemoveStaleSocket(const std::string& path, const sockaddr_un& addr) {
    struct stat st{};
    // True when there is nothing to remove: no file at all, or a file that is not a socket, which
    // is left to fail the bind.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
    int probe = socket(AF_UNIX, kSockFlags, 0);
    if (probe < 0) return false;
    int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(probe);
    // A connection that succeeds, or any error other than refusal (EAGAIN from a full queue, for
    // one), means someone still listens.
    if (rc == 0 || err != ECONNREFUSED) {
        errno = EADDRINUSE;
        return false;
    }
    // ENOENT counts as success: the name is already gone.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

int IpcListen(const std::string& path, int backlog, IpcFileId* fileId) {
    sockaddr_un addr;
    if (!MakeAddr(path, &addr) || !RemoveStaleSocket(path, addr)) return -1;
    int fd = socket(AF_UNIX, kSockFlags, 0);
    if (fd < 0) return -1;
    struct stat st{};
    // The file mode is set right after bind and before listen; lstat records the file's identity
    // for IpcUnlink.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0660) != 0 ||
        listen(fd, backlog) != 0 || lstat(path.c_str(), &st) != 0) {
        // errno is saved so that close cannot replace the error the caller sees.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (fileId) *fileId = IpcFileId{st.st_dev, st.st_ino};
    return fd;
}

int IpcAccept(int listenFd) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Only EINTR is retried; EAGAIN, when no connection waits, goes back to the caller.
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int IpcConnect(const std::string& path, int timeoutMs) {
    sockaddr_un addr;
    if (!MakeAddr(path, &addr)) return -1;
    int fd = socket(AF_UNIX, kSockFlags, 0);
    if (fd < 0) return -1;
    // A timeout of 0 or below makes the deadline now, so a full queue fails at once.
    const int64_t deadline = MonoMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        int err = errno;
        if (err == EINTR) continue;
        // A full accept queue: the server is busy, as a pipe with no free instance.
        if (err == EAGAIN && Remaining(deadline, timeoutMs) > 0) {
            // Sleeps at most kConnectRetryMs between attempts, so a 1000 ms timeout allows roughly
            // 100 tries.
            poll(nullptr, 0, std::min(kConnectRetryMs, Remaining(deadline, timeoutMs)));
            continue;
        }
        close(fd);
        // Time running out on a busy server reads as ETIMEDOUT, not as EAGAIN.
        errno = err == EAGAIN ? ETIMEDOUT : err;
        return -1;
    }
}

long IpcSend(int fd, const void* data, size_t len, int timeoutMs) {
    const int64_t deadline = MonoMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        // EAGAIN means no room for the message; with a non-zero timeout it waits for POLLOUT and
        // sends again, otherwise it fails.
        if (errno != EAGAIN || timeoutMs == 0 || !WaitFor(fd, POLLOUT, deadline, timeoutMs)) return -1;
    }
}

IpcReceived IpcRecv(int fd, void* buf, size_t cap, int timeoutMs) {
    IpcReceived r;
    const int64_t deadline = MonoMs() + (timeoutMs > 0 ? timeoutMs : 0);
    // With timeoutMs 0 this skips poll and goes straight to a non-blocking read.
    if (timeoutMs != 0 && !WaitFor(fd, POLLIN, deadline, timeoutMs)) {
        r.status = errno == EAGAIN ? IpcRecvStatus::NoData : IpcRecvStatus::Error;
        r.err = errno;
        return r;
    }
    for (;;) {
        iovec iov{buf, cap};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.err = errno;
            r.status = errno == EAGAIN ? IpcRecvStatus::NoData : IpcRecvStatus::Error;
            return r;
        }
        r.len = size_t(n);
        // A datagram longer than cap is cut to cap bytes; MSG_TRUNC tells the caller that the rest
        // was lost.
        r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        r.status = IpcRecvStatus::Message;
        if (n == 0) {
            // End of stream and an empty message both read as 0 bytes; a hang-up tells them apart.
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) r.status = IpcRecvStatus::Closed;
        }
        return r;
    }
}

bool IpcPeerUid(int fd, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short credential structure is treated as no answer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    *uid = cred.uid;
    return true;
}

void IpcClose(int fd) {
    if (fd >= 0) close(fd);
}

void IpcUnlink(const std::string& path, const IpcFileId& fileId) {
    struct stat st{};
    // A file with another dev or inode belongs to a newer server that reused the path, so it
    // stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == fileId.dev && st.st_ino == fileId.ino)
        unlink(path.c_str());
}

namespace {

// The runtime directory's name; *shared: it lies where every user can make names.
std::string ChooseRuntimeDir(bool* shared) {
    const char* own = std::getenv("QFFTPSERVER_RUNTIME_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const uid_t uid = geteuid();
    std::string dir;
    *shared = false;
    if (own && *own) {
        dir = own;
    } else if (uid == 0) {
        dir = "/run/qfftpserver";
    } else if (xdg && *xdg) {
        dir = std::string(xdg) + "/qfftpserver";
    } else {
        dir = "/tmp/qfftpserver-" + std::to_string(uid);
        *shared = true;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::string RuntimeDirPath() {
    bool shared = false;
    return ChooseRuntimeDir(&shared);
}

std::string RuntimeDir() {
    bool shared = false;
    const std::string dir = ChooseRuntimeDir(&shared);
    ForceDirectories(dir);
    if (shared) {
        // Another user could have made the name first and would then own our socket's directory.
        struct stat st{};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
        // Group or other access bits are removed, leaving the owner alone.
        if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
    }
    return dir;
}

}  // namespace platform
