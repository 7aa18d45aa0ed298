/*
 * Starts child programs with posix_spawn, waits for or reaps them, and works out what a name would
 * run. Each child gets default signal handling and an empty mask, and descriptors from 3 up are
 * closed. WaitProcess and DecodeStatus turn waitpid results into a single exit code.
 * ChooseElevation and ElevatedArgv prepare a command line that runs as root.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace platform {

namespace {

constexpr int kPollMs = 10;

int Spawn(const std::vector<std::string>& argv, const std::string& startDir, bool quiet, pid_t* pid) {
    // Errors are returned as an errno value, 0 on success, just as posix_spawn reports them. An
    // empty program name gives ENOENT without an attempt.
    if (argv.empty() || argv[0].empty()) return ENOENT;
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (!startDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, startDir.c_str());
    if (quiet) {
        // quiet sends the child's stdout and stderr to /dev/null; stdin is inherited either way.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // Listening sockets and open files of the server are no business of the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The loop blocks the signals it reads through a signalfd, and the server
    // ignores SIGPIPE; neither may leak into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A bare name is searched on PATH by posix_spawnp; a name containing a slash is used as the
    // path itself.
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(pid, cargv[0], &fa, &attr, cargv.data(), environ)
                 : posix_spawn(pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal becomes 128 plus the signal number, so SIGKILL gives 137. Any other
    // status, such as a stopped child, gives 255.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

Target Classify(const std::string& path) {
    Target t;
    t.path = path;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        t.err = errno;
        return t;
    }
    if (S_ISDIR(st.st_mode))
        t.kind = TargetKind::Directory;
    else if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
        t.kind = TargetKind::Executable;
    else
        t.kind = TargetKind::Document;
    return t;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    // The result is not normalized, and the path is returned unchanged when the current folder
    // cannot be read.
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

}  // namespace

int SpawnProcess(const std::vector<std::string>& argv, const std::string& startDir, pid_t* pid) {
    return Spawn(argv, startDir, false, pid);
}

WaitStatus WaitProcess(pid_t pid, int timeoutMs, int* exitCode, int* err) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int status = 0;
        // A negative timeout blocks in waitpid. Otherwise WNOHANG polls every 10 ms until the
        // deadline, and a timeout of 0 checks exactly once.
        pid_t r = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) {
            *exitCode = DecodeStatus(status);
            return WaitStatus::Exited;
        }
        if (r < 0 && errno != EINTR) {
            *err = errno;
            return WaitStatus::Failed;
        }
        if (r < 0 || timeoutMs < 0) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WaitStatus::Running;
        std::this_thread::sleep_for(std::chrono::milliseconds(left.count() < kPollMs ? left.count() : kPollMs));
    }
}

void ReapInBackground(pid_t pid) {
    if (pid <= 0) return;
    // Touches nothing but the pid, so it may outlive whoever started the child.
    std::thread([pid] {
        int status = 0;
        // Waits until the child ends so it does not remain a zombie, retrying only after EINTR.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string ExitSignalText(int exitCode) {
    // Only codes from 129 through 127 + NSIG name a signal, matching DecodeStatus. Normal exit
    // codes and 128 give "".
    if (exitCode <= 128 || exitCode >= 128 + NSIG) return "";
    const char* d = sigdescr_np(exitCode - 128);
    return d ? d : "";
}

std::string FindOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        // An empty PATH element, as in "/bin::/usr/bin", means the current folder. The first
        // executable regular file found wins.
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        Target t = Classify(Absolute((dir.empty() ? "." : dir) + "/" + name));
        if (t.kind == TargetKind::Executable) return t.path;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

Target LocateTarget(const std::string& name) {
    if (name.empty()) return Target{TargetKind::Missing, "", ENOENT};
    if (name.find('/') != std::string::npos) return Classify(Absolute(name));
    std::string found = FindOnPath(name);
    if (!found.empty()) return Target{TargetKind::Executable, found, 0};
    // When the name is not found on PATH, it is looked for in the current folder. A document or
    // folder there is still returned, and a missing one carries its errno.
    Target local = Classify(Absolute(name));
    return local;
}

Elevation ChooseElevation() {
    if (geteuid() == 0) return Elevation::Direct;
    // Root needs no helper. Otherwise pkexec is used when it is on PATH, with sudo as the
    // fallback.
    return FindOnPath("pkexec").empty() ? Elevation::Sudo : Elevation::Pkexec;
}

std::vector<std::string> ElevatedArgv(const std::vector<std::string>& argv, Elevation how,
                                      const std::string& pkexecPath) {
    std::vector<std::string> out;
    if (how == Elevation::Pkexec) out.push_back(pkexecPath);
    // sudo -n fails rather than asking for a password, and "--" stops the program's arguments from
    // being read as sudo options. With Direct, argv comes back unchanged.
    if (how == Elevation::Sudo) out.insert(out.end(), {"sudo", "-n", "--"});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool SudoWithoutPassword() {
    pid_t pid = 0;
    // Runs "sudo -n true" with its output silenced and waits without a time limit. Exit code 0
    // means sudo lets this user through without a password.
    if (Spawn({"sudo", "-n", "true"}, "", true, &pid) != 0) return false;
    int code = -1, err = 0;
    return WaitProcess(pid, -1, &code, &err) == WaitStatus::Exited && code == 0;
}

int LaunchErrorCode(int err) {
    switch (err) {
        case ENOENT: return 2;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG: return 3;
        case EACCES:
        case EPERM:
        case ETXTBSY: return 5;
        case ENOMEM:
        case E2BIG:
        case EAGAIN: return 8;
        case ENOEXEC: return 11;
        case EISDIR: return 14;
        case ELIBBAD: return 20;
        // Any unlisted errno value becomes 1000 plus that value, which keeps it apart from the
        // small codes above.
        default: return 1000 + err;
    }
}

std::string TempDirectory() {
    const char* env = getenv("TMPDIR");
    std::string dir = env ? env : "";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st{};
    // Trailing slashes are removed first, and TMPDIR is used only when it names an existing
    // folder.
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "/tmp";
    return dir;
}

int CreateTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                   std::string* path, int* err) {
    std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The six X before the suffix are replaced in place. For example, dir "/tmp", prefix "up" and
    // suffix ".txt" give "/tmp/upXXXXXX.txt" with six random characters in place of the X. path is
    // written only on success, and err may be null.
    int fd = mkostemps(buf.data(), int(suffix.size()), O_CLOEXEC);  // mode 0600, never an existing file
    if (fd < 0) {
        if (err) *err = errno;
        return -1;
    }
    *path = buf.data();
    return fd;
}

}  // namespace platform
