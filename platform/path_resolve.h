// Where a path really leads: the spelling-independent form that access
// decisions compare, and the few facts about it that the checks ask for.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace platform {

// Purely lexical: "." and empty components dropped, ".." removes the
// component before it (never above "/"), no trailing "/" except for "/"
// itself. A relative path stays relative; "" stays "".
std::string NormalizePath(const std::string& path);

// The physical path the kernel would reach for an absolute path: every
// symbolic link followed, dangling ones too (through their target text, since
// creating a file through one writes at the target), and ".." applied to the
// physical parent as the kernel does. Components that do not exist are
// appended lexically. Empty when the path is relative or empty, a component
// cannot be examined (permission denied, name too long), or links loop.
std::string ResolvePath(const std::string& path);

// ResolvePath for several paths of one decision: each distinct folder is
// examined once. Meant to live for one decision only, so that changes on
// disk are seen by the next one.
class PathResolver {
public:
    std::string Resolve(const std::string& path);

private:
    struct Node {
        int err = 0;  // errno of lstat, 0 when it succeeded
        bool isLink = false;
        std::string target;  // empty for a link that cannot be read
    };
    const Node& Examine(const std::string& candidate);

    std::unordered_map<std::string, Node> FMemo;
};

enum class PathKind { None, File, Directory, Other };
// Follows links; File is a regular file, Other a device, fifo or socket.
PathKind GetPathKind(const std::string& path);
// What one stat(2) of a path says, links followed.
struct PathFacts {
    PathKind kind = PathKind::None;
    int64_t size = 0;      // regular files only
    int64_t modified = 0;  // seconds since 1970, UTC
};
PathFacts LookAt(const std::string& path);
// The path itself is a symbolic link (dangling or not).
bool IsSymbolicLink(const std::string& path);

// True when the nearest existing folder of path is on a file system mounted
// read-only (the stand-in for a CD-ROM drive).
bool IsOnReadOnlyFileSystem(const std::string& path);

}  // namespace platform
