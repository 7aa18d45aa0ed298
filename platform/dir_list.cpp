#include "platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/stat_memo.h"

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
    e->dev = uint64_t(st.st_dev);
    e->ino = uint64_t(st.st_ino);
    e->mode = uint32_t(st.st_mode);
}

// A large folder's stats are shared out over the processor's cores: each is a
// system call whose cost is mostly the kernel's name lookup, and a listing of
// tens of thousands of names otherwise keeps one core busy alone.
constexpr size_t kEntriesPerHelper = 4096;
constexpr unsigned kMaxHelpers = 3;

// Stats entries [from, to) of names in dir fd; an entry that vanished since
// readdir is marked by an empty name.
void StatRange(int fd, std::vector<DirEntry>* list, size_t from, size_t to, bool withStat) {
    for (size_t i = from; i < to; ++i) {
        DirEntry& e = (*list)[i];
        struct stat st{};
        if (fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.name.clear();
            continue;
        }
        Fill(st, &e);
        if (!withStat) {
            e.size = e.mtime = 0;
            e.dev = e.ino = 0;
            e.mode = 0;
        }
    }
}

void StatAll(int fd, std::vector<DirEntry>* list, size_t from) {
    const size_t n = list->size() - from;
    unsigned helpers = std::min<unsigned>(kMaxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
    helpers = unsigned(std::min<size_t>(helpers, n / kEntriesPerHelper));
    const size_t share = n / (helpers + 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);  // no reallocation once a helper runs
    size_t mine = from;  // the calling thread takes what no helper could be started for
    for (unsigned h = 0; h < helpers; ++h) {
        try {
            threads.emplace_back(StatRange, fd, list, mine, mine + share, true);
            mine += share;
        } catch (const std::system_error&) {
            break;
        }
    }
    StatRange(fd, list, mine, list->size(), true);
    for (std::thread& t : threads) t.join();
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
    const size_t first = out->size();
    for (;;) {
        struct dirent* de = readdir(d);
        if (!de) break;
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        std::string_view view(name, std::strlen(name));
        if (accept && !accept(view)) continue;
        DirEntry e;
        e.name.assign(view);
        e.kind = KindOfType(de->d_type);
        out->push_back(std::move(e));
        if (!withStat && de->d_type == DT_UNKNOWN) StatRange(fd, out, out->size() - 1, out->size(), false);
    }
    if (withStat) StatAll(fd, out, first);
    // Entries that vanished since readdir.
    out->erase(std::remove_if(out->begin() + std::ptrdiff_t(first), out->end(),
                              [](const DirEntry& e) { return e.name.empty(); }),
               out->end());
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
