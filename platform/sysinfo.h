// Facts about the machine: processor, memory, operating system and the
// file systems that count as drives. Parsers take the file texts so that
// their rules can be checked without the machine's own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct CpuInfo {
    int Count = 0;     // logical processors
    std::string Name;  // trimmed model name
    int MHz = 0;       // rounded clock; 0 when unknown
};

// From /proc/cpuinfo; false when no processor name can be found.
bool ReadCpuInfo(CpuInfo* info);
bool ParseCpuInfo(const std::string& text, CpuInfo* info);

// Total physical memory in bytes (/proc/meminfo); 0 when unknown.
int64_t PhysicalMemoryBytes();
int64_t ParseMemTotalBytes(const std::string& text);

struct OSVersionInfo {
    std::string Name;     // "Linux"
    int Major = 0, Minor = 0;
    std::string Release;  // the whole kernel release, e.g. "6.1.0-18-amd64"
};
bool ReadOSVersion(OSVersionInfo* info);  // uname

// The mounted file systems; the real ones stand in for drives: block-device
// and network file systems and the root, never pseudo, memory or optical ones.
struct MountedDrive {
    std::string MountPoint;
    std::string FsType;
    bool Real = false;
};
// Every mount point once (a later mount over it wins); mountsText is
// /proc/self/mounts, nodevText /proc/filesystems.
std::vector<MountedDrive> ParseMounts(const std::string& mountsText, const std::string& nodevText);
// The real ones of the system's mounts, the root first.
std::vector<MountedDrive> RealFileSystems();
// The mount holding an absolute path (longest mount-point prefix); none when
// the path is not absolute.
const MountedDrive* FindMountOf(const std::string& path, const std::vector<MountedDrive>& mounts);
// The mount point of the real file system holding path, links resolved;
// empty when the path does not exist or lies on no real file system.
std::string RealMountPointOf(const std::string& path);

// Size of a regular file; false for anything else or a missing file.
bool RegularFileSize(const std::string& path, int64_t* size);
// Up to maxBytes of a regular file; false for a missing or special file (a
// pipe or device would block or never end), or when reading fails.
bool ReadRegularFile(const std::string& path, std::string* data, size_t maxBytes);

}  // namespace platform
