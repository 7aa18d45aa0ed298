/*
 * Wraps a few POSIX process-level calls: an exclusive flock on a lock file, nice levels, switching
 * to another account, and a datagram to the service manager's notify socket. NamedLock owns one
 * descriptor, and the lock lasts exactly as long as that descriptor is open.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/file_io.h"

namespace platform {

bool NamedLock::Acquire(const std::string& runtimeDir, const std::string& name) {
    // Dropping any held lock first stops a repeated Acquire from leaking a descriptor. As a
    // result, a failed Acquire leaves nothing held.
    Release();
    std::string path = IncludeTrailingSlash(runtimeDir) + name + ".lock";
    // O_CLOEXEC keeps spawned children from inheriting the descriptor, and with it the lock.
    // LOCK_NB makes Acquire fail at once when the lock is held, instead of waiting.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void NamedLock::Release() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
    fd_ = -1;
}

bool SetProcessPriority(int level) {
    // Nice values for levels 0 to 3. The negative ones need privilege; without it setpriority
    // fails and false is returned.
    static const int kNice[] = {19, 0, -5, -10};
    if (level < 0 || level > 3) return true;  // other values leave it
    return setpriority(PRIO_PROCESS, 0, kNice[level]) == 0;
}

namespace {
bool LookupUser(const std::string& user, passwd* pw, std::vector<char>* buf) {
    buf->assign(16384, 0);
    passwd* out = nullptr;
    return getpwnam_r(user.c_str(), pw, buf->data(), buf->size(), &out) == 0 && out;
}
}  // namespace

bool AccountExists(const std::string& user) {
    passwd pw{};
    std::vector<char> buf;
    return !user.empty() && LookupUser(user, &pw, &buf);
}

bool DropPrivileges(const std::string& user, std::string* err) {
    passwd pw{};
    std::vector<char> buf;
    if (!LookupUser(user, &pw, &buf)) {
        *err = "no such account: " + user;
        return false;
    }
    // Already running as that account: nothing is changed, groups included.
    if (geteuid() == pw.pw_uid) return true;
    // The group and supplementary groups are set before the uid, because they cannot be changed
    // once the uid is no longer root.
    if (setgid(pw.pw_gid) != 0 || initgroups(pw.pw_name, pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) {
        *err = std::strerror(errno);
        return false;
    }
    if (setuid(0) == 0) {  // must not be able to come back
        *err = "privileges could be regained";
        return false;
    }
    return true;
}

void ServiceNotify(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path || (path[0] != '/' && path[0] != '@')) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::min(std::strlen(path), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path, path, len);
    // The address length below counts exactly len name bytes and no terminator.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           socklen_t(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
}

}  // namespace platform
