// Machine-wide named locks (lock files in the runtime directory), process
// priority, privilege drop and the service manager's readiness notice.
#pragma once

#include <string>

namespace platform {

// A lock file "<runtime dir>/<name>.lock" held with flock while this object
// lives. Acquire fails when another process holds it.
class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock() { Release(); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    bool Acquire(const std::string& runtimeDir, const std::string& name);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Process priority 0..3 (idle, normal, high, real time); false when refused.
bool SetProcessPriority(int level);
// Switches to the account's uid/gid and groups; false with a reason on failure.
bool DropPrivileges(const std::string& user, std::string* err);
bool AccountExists(const std::string& user);
// Tells systemd (when it started us with a notify socket) our state, e.g. "READY=1".
void ServiceNotify(const std::string& state);

}  // namespace platform
