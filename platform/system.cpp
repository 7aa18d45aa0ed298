/*
 * Wraps POSIX calls for the descriptor limit, signal masks, host name, UTC offset, free disk space
 * and the current local time as a day count.
 */
#include "platform/system.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace platform {

long RaiseOpenFilesLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        // Reread so that the returned value is what the kernel accepted; if setrlimit failed, it
        // is still the old soft limit.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return long(rl.rlim_cur);
}

long OpenFilesLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
    return long(rl.rlim_cur);
}

void BlockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    // Threads created afterwards from this thread inherit the blocked mask.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// A write to a closed socket then fails with EPIPE instead of ending the process.
void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::string LocalHostName() {
    char buf[256] = {};
    // Passing one less than the size of the zeroed buffer keeps the name terminated even when it
    // is truncated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

int UtcOffsetMinutes() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC, so 19800 gives 330.
    return int(local.tm_gmtoff / 60);
}

bool DiskFreeBytes(const std::string& path, int64_t* freeBytes) {
    struct statvfs st{};
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    if (statvfs(path.c_str(), &st) != 0) return false;
    *freeBytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
    return true;
}

double NowDateTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    double localSecs = double(secs) + double(local.tm_gmtoff) + tv.tv_usec / 1e6;
    // For example, local seconds of 0 give 25569.0, and 43200 give 25569.5.
    return 25569.0 + localSecs / 86400.0;  // 25569 = days from 1899-12-30 to 1970-01-01
}

}  // namespace platform
