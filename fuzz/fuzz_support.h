// What the fuzz targets share: a scratch folder in memory when the machine has one, and
// a network of the process's own, so that whatever a fuzzed session connects to is its own.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qffuzz {

// A folder for the whole run, removed when it ends (a crash leaves it for a look).
// /dev/shm keeps file writes off the disk.
inline std::string ScratchDir() {
    static const std::string dir = [] {
        // libFuzzer may end without running atexit: a run's driver can give a parent it clears.
        const char* parent = std::getenv("QFFUZZ_SCRATCH");
        std::string tmpl = parent && *parent               ? std::string(parent) + "/qffuzz.XXXXXX"
                           : access("/dev/shm", W_OK) == 0 ? "/dev/shm/qffuzz.XXXXXX"
                                                           : "/tmp/qffuzz.XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return tmpl + "/";
    }();
    static const bool removed = [] {
        return std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }) == 0;
    }();
    (void)removed;
    return dir;
}

// An invariant of a target: a broken one ends the run as a crash does, naming itself.
inline void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A network namespace of this process with its loopback up: connections a fuzzed input
// asks for (PORT, EPRT) can reach nothing else on the machine. False where the system
// allows no namespace; the caller decides what then.
inline bool PrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        // Mapped to ourselves, so that files keep their owner.
        auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            (void)!write(fd, text.data(), text.size());
            close(fd);
        };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

}  // namespace qffuzz
