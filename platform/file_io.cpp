#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int FileOpen(const std::string& path, FileOpenMode mode, int* err) {
    static const int kFlags[] = {O_RDWR | O_CREAT, O_WRONLY | O_CREAT, O_RDONLY};
    int fd = open(path.c_str(), kFlags[int(mode)] | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = errno;
        return -1;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

void FileClose(int fd) {
    if (fd >= 0) close(fd);
}

long FileRead(int fd, void* buf, long len) {
    for (;;) {
        ssize_t n = read(fd, buf, size_t(len));
        if (n >= 0 || errno != EINTR) return long(n);
    }
}

long FileWrite(int fd, const void* buf, long len) {
    const char* p = static_cast<const char*>(buf);
    long done = 0;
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

int64_t FileSeek(int fd, int64_t offset) { return lseek(fd, off_t(offset), SEEK_SET); }

int64_t FileSize(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

std::string FileErrorText(int err) { return std::strerror(err); }

double FileModifiedUtc(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return 25569.0 + (double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9) / 86400.0;
}

}  // namespace platform
