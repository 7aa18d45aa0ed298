// Reading a folder for a listing: one readdir pass over an O_DIRECTORY
// descriptor, one fstatat per kept entry, nothing else per entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class DirEntryKind : uint8_t { File, Directory, Link, Other };

struct DirEntry {
    std::string name;
    DirEntryKind kind = DirEntryKind::Other;
    int64_t size = 0;   // bytes; 0 unless stat was asked for
    int64_t mtime = 0;  // last write, UTC seconds since 1970; 0 unless stat was asked for
    // Also 0 unless stat was asked for: where it lives (for a name that survives renames) and its mode bits.
    uint64_t dev = 0, ino = 0;
    uint32_t mode = 0;
};

// Appends the entries of dir ("." and ".." excluded) that accept keeps;
// accept sees only the name, before any stat. A symbolic link is reported as
// Link and never followed here. Without withStat the kind comes from the
// directory entry itself (fstatat only when the file system does not say).
// False with errno in *err when the folder cannot be opened.
bool ListDirectory(const std::string& dir, bool withStat, const std::function<bool(std::string_view)>& accept,
                   std::vector<DirEntry>* out, int* err = nullptr);

// stat of path, following links; false when it does not exist or cannot be examined.
bool StatFollow(const std::string& path, DirEntry* info);

// The path exists and is neither a regular file nor a folder (a device,
// fifo or socket): listing it must not open it.
bool IsDeviceFile(const std::string& path);

}  // namespace platform
