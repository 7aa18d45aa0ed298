/*
 * Wraps POSIX file, pipe and directory calls for transfers, whole-file storage and the FTP
 * commands, passing failures back through errno or an err out-parameter. Existence, size and time
 * queries go through the stat memo, and most calls that change the file system hold a ChangedFiles
 * so the memo is forgotten before and after the change. WriteFileAtomic and CreateFileNoReplace
 * both go through WriteThenRename, whose temporary names TempFileWriter recognises so that
 * RemoveStaleTempFiles can clear those left by dead processes. MoveToTrash uses MountTop,
 * ForceDirectories and TrashEncode to write a trash record and then move the file beside it.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/stat_memo.h"

namespace platform {
namespace {
// A change to the file system: what the stat memo saw may be out of date.
struct ChangedFiles {
    // Forgetting at construction drops anything seen before the change. Forgetting at destruction
    // drops what was memoised while it ran, for example by DirectoryExists inside
    // ForceDirectories, because those entries show the state before the change.
    ChangedFiles() { StatMemoForget(); }
    ~ChangedFiles() { StatMemoForget(); }
};
}  // namespace

int FileOpen(const std::string& path, FileOpenMode mode, int* err) {
    // Indexed by the enum's order (ReadWriteCreate, WriteCreate, Read), so reordering FileOpenMode
    // breaks this table; neither create mode truncates.
    static const int kFlags[] = {O_RDWR | O_CREAT, O_WRONLY | O_CREAT, O_RDONLY};
    if (mode != FileOpenMode::Read) StatMemoForget();  // may create the file
    int fd = open(path.c_str(), kFlags[int(mode)] | O_CLOEXEC, 0644);
    // err is written only on failure and is left untouched when the open succeeds.
    if (fd < 0 && err) *err = errno;
    return fd;
}

// Offset 0 with length 0 covers the whole file; the result is ignored because the advice is
// optional.
void FileAdviseSequential(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int FileOpenAppend(const std::string& path, int* err) {
    // The owner write bit is added first so that an existing read-only file can still be opened
    // for appending.
    const ChangedFiles changed;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) chmod(path.c_str(), st.st_mode | S_IWUSR);
    // With O_APPEND every write lands at the current end of the file, whatever the file offset is.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0 && err) *err = errno;
    return fd;
}

// Negative descriptors are ignored, so a -1 sentinel can be passed without a check.
void FileClose(int fd) {
    if (fd >= 0) close(fd);
}

long FileRead(int fd, void* buf, long len) {
    for (;;) {
        ssize_t n = read(fd, buf, size_t(len));
        // Only EINTR is retried: 0 means end of file, and -1 leaves errno from read.
        if (n >= 0 || errno != EINTR) return long(n);
    }
}

long FileWrite(int fd, const void* buf, long len) {
    const ChangedFiles changed;
    const char* p = static_cast<const char*>(buf);
    long done = 0;
    // Loops over short writes until len bytes are written. A len of 0 writes nothing and returns
    // 0.
    while (done < len) {
        ssize_t n = write(fd, p + done, size_t(len - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += n;
    }
    return done;
}

bool PipeOpen(int fds[2], int bytes) {
    // Both ends are non-blocking, so an empty pipe gives EAGAIN instead of waiting.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // Past the system's limits a smaller pipe still works, in more steps.
    while (bytes > 65536 && fcntl(fds[1], F_SETPIPE_SZ, bytes) < 0) bytes /= 2;
    return true;
}

void PipeClose(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
    // Both ends end up at -1, so a second call closes nothing.
    fds[0] = fds[1] = -1;
}

long FileWriteFromPipe(int fd, int pipeRead, long len) {
    const ChangedFiles changed;
    long done = 0;
    while (done < len) {
        // With null offsets, splice writes at fd's own position and advances it.
        ssize_t n = splice(pipeRead, nullptr, fd, nullptr, size_t(len - done), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {  // the pipe held fewer bytes than it was given
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return done;
}

bool PipeDiscard(int pipeRead, long len) {
    char scratch[4096];
    while (len > 0) {
        // Reads in chunks of at most 4096 bytes. Because PipeOpen makes the pipe non-blocking, an
        // emptied pipe returns EAGAIN and ends the loop with false.
        ssize_t n = read(pipeRead, scratch, size_t(std::min<long>(len, long(sizeof scratch))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        len -= n;
    }
    return true;
}

// Seeks to an absolute offset and returns the new offset, or -1.
int64_t FileSeek(int fd, int64_t offset) { return lseek(fd, off_t(offset), SEEK_SET); }

int64_t FileSize(int fd) {
    struct stat st{};
    // Returns -1 when fstat fails.
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

int64_t FileTell(int fd) { return lseek(fd, 0, SEEK_CUR); }
bool FileTruncate(int fd, int64_t size) {
    const ChangedFiles changed;
    return ftruncate(fd, off_t(size)) == 0;
}

std::string FileErrorText(int err) { return std::strerror(err); }

double FileModifiedUtc(const std::string& path) {
    struct stat st{};
    if (MemoStat(path, &st) != 0) return 0;
    // There are 25569 days from 30 December 1899 to 1970, and nanoseconds are kept as a fraction
    // of a day: an mtime of 86400 s gives 25570.0.
    return 25569.0 + (double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9) / 86400.0;
}

}  // namespace platform

#include <climits>
#include <cstdio>

namespace platform {

bool ReadWholeFile(const std::string& path, std::string* data, int* err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    data->clear();
    struct stat st{};
    // Only a regular file's size is trusted. Other kinds, such as pipes or devices, start with
    // 65536 bytes of room.
    const bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Straight into room for the whole file, and a byte more to see its end:
    // a large file is neither grown nor copied.
    data->reserve(sized ? size_t(st.st_size) + 1 : 65536);
    for (;;) {
        const size_t at = data->size();
        // When the string is full its capacity doubles; otherwise the spare room from reserve is
        // used first.
        if (at == data->capacity()) data->reserve(at * 2);
        data->resize(data->capacity());
        const ssize_t n = read(fd, data->data() + at, data->size() - at);
        // errno is saved before the resize below, so nothing in between can change it.
        const int e = errno;
        // The string is shrunk back to the bytes that arrived. For a 1000-byte file with 1001
        // bytes reserved, the first read fills 1000 bytes and the second returns 0 into the spare
        // byte, with no reallocation.
        data->resize(at + (n > 0 ? size_t(n) : 0));
        if (n < 0 && e == EINTR) continue;
        if (n < 0) {
            if (err) *err = e;
            close(fd);
            return false;
        }
        if (n == 0) break;
    }
    close(fd);
    return true;
}

namespace {
// "<name>.tmp<pid>-<attempt>", the name WriteThenRename gives: the pid, or 0.
pid_t TempFileWriter(const char* name) {
    const char* t = std::strstr(name, ".tmp");
    // Every ".tmp" in the name is tried, so a target whose own name contains ".tmp" is still
    // matched by its last suffix.
    for (; t; t = std::strstr(t + 1, ".tmp")) {
        const char* p = t + 4;
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        // The isdigit check rejects the sign or whitespace that strtol would accept, so ".tmp-5-1"
        // and ".tmp+5-1" are not matched.
        if (end == p || *end != '-' || pid <= 0 || !std::isdigit(static_cast<unsigned char>(p[0]))) continue;
        const char* a = end + 1;
        if (!*a) continue;
        while (std::isdigit(static_cast<unsigned char>(*a))) ++a;
        // At least one attempt digit must run to the end of the name: "a.tmp12-3" gives 12, while
        // "a.tmp12-3x" and "a.tmp12-" give 0.
        if (!*a && a > end + 1) return pid_t(pid);
    }
    return 0;
}
}  // namespace

int RemoveStaleTempFiles(const std::string& dir) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        const pid_t pid = TempFileWriter(e->d_name);
        // Files of this process are kept, since they may be mid-write. A file is also kept when
        // its writer still exists or cannot be checked: kill failing with EPERM means the process
        // is alive under another user, so only ESRCH counts as gone.
        if (pid == 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a symlink or directory with a matching
        // name is never removed.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

namespace {
// Writes data under a temporary name beside path, syncs it and renames it onto
// path (never over an existing file when noReplace), then syncs the folder.
// 1 done, 0 path existed (noReplace only), -1 failure with errno in *err.
// writeBody writes the content to fd; false (errno set) on failure.
int WriteThenRename(const std::string& path, const std::function<bool(int fd)>& writeBody, mode_t mode, bool noReplace,
                    int* err) {
    // Callers write fail(errno, ...), so errno is read as an argument before close or unlink can
    // change it.
    auto fail = [&](int e, int fd, const std::string& tmp) {
        if (fd >= 0) close(fd);
        if (!tmp.empty()) unlink(tmp.c_str());
        if (err) *err = e;
        return -1;
    };
    std::string tmp;
    int fd = -1;
    // O_EXCL never reuses an existing temporary name, for example one left by an earlier process
    // with the same pid. Up to 100 attempts are made, and any error other than EEXIST stops the
    // loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return fail(errno, -1, "");
    }
    if (fd < 0) return fail(EEXIST, -1, "");
    fchmod(fd, mode);  // the umask must not widen or narrow what was asked
    if (!writeBody(fd)) return fail(errno, fd, tmp);
    // The data is synced before the rename, so the final name never points at content that has not
    // reached the disk.
    if (fsync(fd) != 0) return fail(errno, fd, tmp);
    // close can report deferred write errors. The descriptor is gone afterwards, so -1 is passed
    // to fail.
    if (close(fd) != 0) return fail(errno, -1, tmp);
    int rc;
    if (noReplace) {
        // Plain rename only where the file system lacks no-replace.
        rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) rc = rename(tmp.c_str(), path.c_str());
    } else {
        rc = rename(tmp.c_str(), path.c_str());
    }
    if (rc != 0) {
        const int e = errno;
        // The temporary file is removed on every rename failure. With noReplace, EEXIST means the
        // target appeared meanwhile, and that case returns 0 with *err still set.
        fail(e, -1, tmp);
        return noReplace && e == EEXIST ? 0 : -1;  // someone else's file stays
    }
    // A bare file name gives an empty directory, so the working directory is synced.
    const std::string dir = ExtractFileDir(path);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {  // durability only: the file itself is written
        fsync(dfd);
        close(dfd);
    }
    return 1;
}
}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned newFileMode, int* err) {
    // The whole string is handed over as a single piece.
    return WriteFileAtomic(path, [&data](const PieceSink& put) { put(data); }, newFileMode, err);
}

bool WriteFileAtomic(const std::string& path, const std::function<void(const PieceSink& put)>& produce,
                     unsigned newFileMode, int* err) {
    const ChangedFiles changed;
    mode_t mode = mode_t(newFileMode);
    struct stat st{};
    // The mask drops the file-type bits and keeps permissions along with the setuid, setgid and
    // sticky bits. This is a plain stat, so the memo cannot supply an outdated mode.
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto writeBody = [&produce](int fd) {
        bool ok = true;
        int e = 0;
        // After the first failed piece, later pieces are ignored but produce still runs to its
        // end. errno is restored afterwards because that later work may change it.
        produce([&](std::string_view piece) {
            if (ok && FileWrite(fd, piece.data(), long(piece.size())) != long(piece.size())) {
                ok = false;
                e = errno;
            }
        });
        errno = e;
        return ok;
    };
    // noReplace is false here, so a result of 0 cannot occur and only 1 counts as success.
    return WriteThenRename(path, writeBody, mode, false, err) == 1;
}

int CreateFileNoReplace(const std::string& path, const void* data, size_t len, unsigned mode) {
    const ChangedFiles changed;
    auto writeBody = [&](int fd) { return FileWrite(fd, data, long(len)) == long(len); };
    // WriteThenRename's 1, 0 or -1 is passed through as it is.
    return WriteThenRename(path, writeBody, mode_t(mode), true, nullptr);
}

int ReadExactFile(const std::string& path, void* buf, size_t len) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file gives 0; any other open failure gives -1.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st{};
    // A size mismatch fails before anything is read.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(len);
    for (char* p = static_cast<char*>(buf); ok && len > 0;) {
        const long n = FileRead(fd, p, long(len));
        // A read returning 0 before len bytes, for a file shrunk after the fstat, counts as
        // failure.
        ok = n > 0;
        if (ok) {
            p += n;
            len -= size_t(n);
        }
    }
    close(fd);
    return ok ? 1 : -1;
}

bool FileExists(const std::string& path) {
    struct stat st{};
    // Anything that exists and is not a directory counts as a file.
    return MemoStat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st{};
    // An empty path is false without any stat.
    return !path.empty() && MemoStat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    const ChangedFiles changed;
    if (path.empty()) return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (DirectoryExists(p)) return true;
    std::string parent = ExtractFileDir(p);
    // The parent != p test stops the recursion at "/", whose parent is itself.
    if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
    if (mkdir(p.c_str(), 0700) == 0) return true;
    const int err = errno;
    StatMemoForget();  // made meanwhile by someone else?
    // EEXIST alone could mean a non-directory holds the name. The memo was just forgotten, so this
    // check stats afresh.
    return err == EEXIST && DirectoryExists(p);
}

bool CanForceDirectories(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return false;
    if (DirectoryExists(p)) return true;
    struct stat st{};
    if (MemoStat(p, &st) == 0) return false;  // something else has the name
    std::string parent = ExtractFileDir(p);
    if (parent.empty()) parent = ".";  // a relative name is made in the working directory
    if (parent == p) return false;
    // The first missing level is made in the nearest existing one.
    return DirectoryExists(parent) ? access(parent.c_str(), W_OK | X_OK) == 0 : CanForceDirectories(parent);
}

bool DeleteFileAt(const std::string& path, int* err) {
    const ChangedFiles changed;
    if (unlink(path.c_str()) == 0) return true;
    if (err) *err = errno;
    return false;
}

std::string ExtractFileDir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    // "a/b" gives "a", "/a" gives "/", and "a" gives "".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExtractFileName(const std::string& path) {
    size_t slash = path.rfind('/');
    // A path ending in "/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string IncludeTrailingSlash(const std::string& dir) {
    // An empty directory stays empty rather than becoming "/".
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

bool ProbeWritable(const std::string& path, int* err) {
    const ChangedFiles changed;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        // An existing file is opened read-write to test access, without changing its content.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (err) *err = errno;
            return false;
        }
        close(fd);
        return true;
    }
    // If a file appears after the stat, O_EXCL makes the open fail, so a file made by someone else
    // is never unlinked here.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    close(fd);
    unlink(path.c_str());
    return true;
}

std::string ExecutableDir() {
    // Asked for every transfer (the protected program folder); it never changes.
    static const std::string dir = [] {
        char buf[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink does not add a terminator, so only its n bytes are used; on failure the result
        // is "./".
        return n <= 0 ? std::string("./") : IncludeTrailingSlash(ExtractFileDir(std::string(buf, size_t(n))));
    }();
    return dir;
}

std::string ExecutableBaseName() {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string name = n > 0 ? ExtractFileName(std::string(buf, size_t(n))) : "qfftpserver";
    size_t dot = name.rfind('.');
    // The name is cut at its last dot unless that dot comes first: "srv.bin" gives "srv" and
    // ".hidden" is kept.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace platform

#include <sys/file.h>

namespace platform {

bool MakeDirectory(const std::string& path) {
    const ChangedFiles changed;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (DirectoryExists(p)) return true;
    const std::string parent = ExtractFileDir(p);
    if (!parent.empty() && parent != p && !DirectoryExists(parent) && !MakeDirectory(parent)) return false;
    // There is no EEXIST recovery: a directory made meanwhile by someone else gives false with
    // errno EEXIST.
    return mkdir(p.c_str(), 0755) == 0;
}

bool RemoveDirectory(const std::string& path) {
    const ChangedFiles changed;
    return rmdir(path.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
    const ChangedFiles changed;
    return unlink(path.c_str()) == 0;
}

bool RenamePath(const std::string& from, const std::string& to) {
    const ChangedFiles changed;
    return rename(from.c_str(), to.c_str()) == 0;
}

bool FileSizeOf(const std::string& path, int64_t* size) {
    struct stat st{};
    // Only regular files count, and *size is left untouched on failure.
    if (MemoStat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = int64_t(st.st_size);
    return true;
}

bool FileModifiedUnix(const std::string& path, int64_t* secs) {
    struct stat st{};
    if (MemoStat(path, &st) != 0) return false;
    *secs = int64_t(st.st_mtim.tv_sec);
    return true;
}

std::string FileVersion(const std::string& path) {
    struct stat st{};
    // Uses a plain stat rather than the memo, so each call sees the file as it is now.
    if (::stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool SetFileTimesUnix(const std::string& path, int64_t secs) {
    const ChangedFiles changed;
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time_t(secs);
    t[0].tv_nsec = t[1].tv_nsec = 0;
    // Access and modification times are both set to secs with zero nanoseconds. A flag of 0 means
    // symlinks are followed.
    return utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
}

bool FileNotInUse(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting, for example on a FIFO. The lock is released again by
    // the close, and false means the file could not be opened.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

void MakeWritable(const std::string& path) {
    const ChangedFiles changed;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) chmod(path.c_str(), st.st_mode | S_IWUSR);
}

namespace {
// The top directory of the file system holding path.
std::string MountTop(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return "";
    std::string dir = ExtractFileDir(path);
    while (dir.size() > 1) {
        std::string up = ExtractFileDir(dir);
        struct stat ust{};
        // Climbs while the parent is on the same device. For "/home/u/f" on its own /home file
        // system, this stops at "/home". A bare name gives "", which makes MoveToTrash fail.
        if (stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
        dir = up;
    }
    return dir;
}

std::string TrashEncode(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // Every byte outside letters, digits, "/", "-", "_", "." and "~" becomes "%" and two
        // uppercase hex digits: a space becomes "%20".
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}
}  // namespace

bool MoveToTrash(const std::string& path) {
    const ChangedFiles changed;
    const std::string top = MountTop(path);
    if (top.empty()) return false;
    const char* home = std::getenv("HOME");
    struct stat hs{}, fs{};
    // The home trash is used only when the file shares a device with HOME; an unset HOME always
    // selects the per-volume trash.
    const bool homeFs = home && stat(home, &hs) == 0 && stat(path.c_str(), &fs) == 0 && hs.st_dev == fs.st_dev;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string trash = homeFs ? (xdg && *xdg ? std::string(xdg) : std::string(home) + "/.local/share") + "/Trash"
                                     : IncludeTrailingSlash(top) + ".Trash-" + std::to_string(getuid());
    if (!ForceDirectories(trash + "/files") || !ForceDirectories(trash + "/info")) return false;
    const std::string name = ExtractFileName(path);
    for (int n = 0; n < 10000; ++n) {
        const std::string entry = n == 0 ? name : name + "." + std::to_string(n);
        const std::string info = trash + "/info/" + entry + ".trashinfo";
        // Creating the record with O_EXCL claims the entry name. Names are tried as "f", "f.1",
        // "f.2" and so on, up to 9999.
        int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        char when[32];
        // The deletion date is local time to the second, with no zone.
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
        const std::string text = "[Trash Info]\nPath=" + TrashEncode(path) + "\nDeletionDate=" + when + "\n";
        bool ok = FileWrite(fd, text.data(), long(text.size())) == long(text.size());
        close(fd);
        if (ok && rename(path.c_str(), (trash + "/files/" + entry).c_str()) == 0) return true;
        // If writing the record or the rename fails, the record is removed and no other name is
        // tried.
        unlink(info.c_str());
        return false;
    }
    return false;
}

}  // namespace platform
