/*
 * Reads processor, memory, kernel and mount facts from /proc, /sys and uname, and sorts the mounts
 * into real drives and the rest. Each reader fetches a file with ReadWholeFile and hands its text
 * to the matching parser, so a parser can be fed any text. ParseMounts judges each mount against
 * the nodev list of /proc/filesystems. RealFileSystems and RealMountPointOf reread the mounts
 * through SystemMounts on every call, and FindMountOf picks the longest matching mount point. The
 * two regular-file helpers turn down anything that is not a regular file.
 */
#include "platform/sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "platform/text.h"

namespace platform {

namespace {

// "key : value" lines of /proc/cpuinfo and /proc/meminfo.
bool SplitField(const std::string& line, std::string* key, std::string* value) {
    // Splits at the first colon only, so a value that holds colons keeps them whole.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    *key = text::Trim(line.substr(0, colon));
    *value = text::Trim(line.substr(colon + 1));
    return true;
}

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The three digits are read as octal, so "my\040disk" becomes "my disk".
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(uint8_t(s[i + 1])) && std::isdigit(uint8_t(s[i + 2])) &&
            std::isdigit(uint8_t(s[i + 3]))) {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ParseMounts checks this before the nodev list, so these types stay real whatever that list says.
bool IsNetworkFs(const std::string& type) {
    static const std::set<std::string> kNet = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p",
                                               "glusterfs", "afs", "lustre", "fuse.sshfs", "fuse.glusterfs"};
    return kNet.count(type) > 0;
}

// Optical discs are not counted as drives: they offer no space to write to.
bool IsOpticalFs(const std::string& type) { return type == "iso9660" || type == "udf"; }

}  // namespace

bool ParseCpuInfo(const std::string& text, CpuInfo* info) {
    CpuInfo out;
    double mhz = 0;
    std::istringstream in(text);
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!SplitField(line, &key, &value)) continue;
        // Each "processor" line counts one logical processor; its case differs from the
        // "Processor" name key. Only the first name given by any of the three keys and the first
        // clock found are kept.
        if (key == "processor") {
            ++out.Count;
        } else if (out.Name.empty() && (key == "model name" || key == "Processor" || key == "cpu model")) {
            out.Name = value;
        } else if (mhz == 0 && key == "cpu MHz") {
            mhz = std::strtod(value.c_str(), nullptr);
        }
    }
    // For example, "2893.438" becomes 2893; the value stays 0 when no clock line was found.
    out.MHz = int(std::lround(mhz));
    *info = out;
    // info is written even when false is returned.
    return !out.Name.empty();
}

bool ReadCpuInfo(CpuInfo* info) {
    std::string text;
    if (!ReadWholeFile("/proc/cpuinfo", &text) || !ParseCpuInfo(text, info)) return false;
    // When there are no "processor" lines, the configured processor count is used instead.
    if (info->Count == 0) info->Count = int(sysconf(_SC_NPROCESSORS_CONF));
    if (info->MHz == 0) {  // processors that do not report a clock in cpuinfo
        std::string khz;
        // The file gives kHz, so 3600000 becomes 3600 MHz; when it cannot be read, MHz stays 0.
        if (ReadWholeFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &khz))
            info->MHz = int(std::strtol(khz.c_str(), nullptr, 10) / 1000);
    }
    return true;
}

int64_t ParseMemTotalBytes(const std::string& text) {
    std::istringstream in(text);
    std::string line, key, value;
    // The value reads like "16318480 kB": strtoll stops at the blank, and the kilobytes are turned
    // into bytes.
    while (std::getline(in, line))
        if (SplitField(line, &key, &value) && key == "MemTotal") return std::strtoll(value.c_str(), nullptr, 10) * 1024;
    return 0;
}

int64_t PhysicalMemoryBytes() {
    std::string text;
    return ReadWholeFile("/proc/meminfo", &text) ? ParseMemTotalBytes(text) : 0;
}

bool ReadOSVersion(OSVersionInfo* info) {
    utsname u{};
    if (uname(&u) != 0) return false;
    info->Name = u.sysname;
    info->Release = u.release;
    info->Major = info->Minor = 0;
    char* end = nullptr;
    // "6.1.0-18-amd64" gives Major 6 and Minor 1; a release with no dot after its first number
    // leaves Minor at 0.
    info->Major = int(std::strtol(u.release, &end, 10));
    if (end && *end == '.') info->Minor = int(std::strtol(end + 1, nullptr, 10));
    return true;
}

std::vector<MountedDrive> ParseMounts(const std::string& mountsText, const std::string& nodevText) {
    std::set<std::string> nodev;
    {
        std::istringstream in(nodevText);
        std::string line;
        // A nodev line has two words, "nodev" and the type. A line for a block-device type holds
        // only the type, so reading two words fails and nothing is inserted.
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string a, b;
            if (f >> a >> b && a == "nodev") nodev.insert(b);
        }
    }
    std::vector<MountedDrive> out;
    std::istringstream in(mountsText);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string source, point, type;
        // Only the source, mount point and type are read; shorter lines are skipped, and only the
        // mount point is unescaped. With an empty nodevText, every type but the optical ones
        // counts as real.
        if (!(f >> source >> point >> type)) continue;
        point = UnescapeMountField(point);
        // A container's root is often an overlay or memory file system; it is still the root.
        bool real = point == "/" || IsNetworkFs(type) || (!nodev.count(type) && !IsOpticalFs(type));
        auto same = std::find_if(out.begin(), out.end(), [&](const MountedDrive& d) { return d.MountPoint == point; });
        // A replaced entry keeps the place of the first mount at that point.
        if (same == out.end())
            out.push_back({point, type, real});
        else
            *same = {point, type, real};  // a later mount over the same point hides the earlier one
    }
    return out;
}

namespace {
std::vector<MountedDrive> SystemMounts() {
    std::string mounts, filesystems;
    if (!ReadWholeFile("/proc/self/mounts", &mounts)) return {};
    // A failed read leaves filesystems empty, which ParseMounts takes as no nodev types.
    ReadWholeFile("/proc/filesystems", &filesystems);
    return ParseMounts(mounts, filesystems);
}
}  // namespace

std::vector<MountedDrive> RealFileSystems() {
    std::vector<MountedDrive> all = SystemMounts(), out;
    for (const MountedDrive& d : all)
        if (d.Real) out.push_back(d);
    // stable_partition moves the root to the front and keeps the others in mount order.
    std::stable_partition(out.begin(), out.end(), [](const MountedDrive& d) { return d.MountPoint == "/"; });
    return out;
}

const MountedDrive* FindMountOf(const std::string& path, const std::vector<MountedDrive>& mounts) {
    if (path.empty() || path[0] != '/') return nullptr;
    const MountedDrive* best = nullptr;
    for (const MountedDrive& d : mounts) {
        // The prefix must end at a slash, so "/home" holds "/home/a" but not "/homer"; the root
        // holds every absolute path.
        const std::string& m = d.MountPoint;
        bool under = m == "/" || path == m ||
                     (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/');
        // Because the test is >=, a later mount point of equal length wins.
        if (under && (!best || m.size() >= best->MountPoint.size())) best = &d;
    }
    return best;
}

std::string RealMountPointOf(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return "";
    std::string p = resolved;
    std::free(resolved);
    std::vector<MountedDrive> all = SystemMounts();
    const MountedDrive* d = FindMountOf(p, all);
    // The lookup runs over all mounts, not only the real ones. A path on a pseudo file system
    // mounted under a real one therefore gives an empty result, not the real mount above it.
    return d && d->Real ? d->MountPoint : "";
}

bool RegularFileSize(const std::string& path, int64_t* size) {
    struct stat st{};
    // stat follows links, so a link to a regular file gives that file's size.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = int64_t(st.st_size);
    return true;
}

bool ReadRegularFile(const std::string& path, std::string* data, size_t maxBytes) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then rejects it as not
    // regular.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // data is left untouched when open fails but cleared for every other outcome.
    data->clear();
    char buf[16384];
    // Stops at end of file or at maxBytes, so a larger file gives its first maxBytes and true.
    while (ok && data->size() < maxBytes) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, maxBytes - data->size()));
        // An interrupted read is retried instead of ending the read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data->append(buf, size_t(n));
    }
    close(fd);
    return ok;
}

}  // namespace platform
