#include "platform/dir_list.h"
#include "platform/stat_memo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

DirEntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return DirEntryKind::File;
    if (S_ISDIR(mode)) return DirEntryKind::Directory;
    if (S_ISLNK(mode)) return DirEntryKind::Link;
    return DirEntryKind::Other;
}

DirEntryKind KindOfType(unsigned char type) {
    switch (type) {
        case DT_REG: return DirEntryKind::File;
        case DT_DIR: return DirEntryKind::Directory;
        case DT_LNK: return DirEntryKind::Link;
        default: return DirEntryKind::Other;
    }
}

void Fill(const struct stat& st, DirEntry* e) {
    e->kind = KindOfMode(st.st_mode);
    e->size = int64_t(st.st_size);
    e->mtime = int64_t(st.st_mtim.tv_sec);
}

}  // namespace

bool ListDirectory(const std::string& dir, bool withStat, const std::function<bool(std::string_view)>& accept,
                   std::vector<DirEntry>* out, int* err) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    DIR* d = fdopendir(fd);  // owns fd from here on
    if (!d) {
        if (err) *err = errno;
        close(fd);
        return false;
    }
    struct stat dirSt{};
    if (fstat(fd, &dirSt) == 0)  // a folder's size grows with its entries: room for them up front
        out->reserve(out->size() + std::min<size_t>(size_t(dirSt.st_size) / 24, 1 << 16));
    for (;;) {
        struct dirent* de = readdir(d);
        if (!de) break;
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        std::string_view view(name, std::strlen(name));
        if (accept && !accept(view)) continue;
        DirEntry e;
        e.name.assign(view);
        if (withStat || de->d_type == DT_UNKNOWN) {
            struct stat st{};
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished since readdir
            Fill(st, &e);
            if (!withStat) e.size = e.mtime = 0;
        } else {
            e.kind = KindOfType(de->d_type);
        }
        out->push_back(std::move(e));
    }
    closedir(d);
    return true;
}

bool StatFollow(const std::string& path, DirEntry* info) {
    struct stat st{};
    if (path.empty() || MemoStat(path, &st) != 0) return false;
    Fill(st, info);
    return true;
}

bool IsDeviceFile(const std::string& path) {
    struct stat st{};
    if (path.empty() || MemoStat(path, &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace platform
