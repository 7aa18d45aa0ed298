/*
 * Puts paths into a comparable form in two ways. NormalizePath works on the text alone, while
 * PathResolver walks an absolute path one component at a time against the file system, pushing
 * each symbolic link's target onto a work queue. A resolver keeps one Examine result per candidate
 * path, and ResolvePath and IsOnReadOnlyFileSystem use a fresh resolver on each call.
 */
#include "platform/path_resolve.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/stat_memo.h"
#include "platform/text.h"

namespace platform {

namespace {

// The kernel gives up after 40 links on one lookup; so do we.
constexpr int kMaxLinks = 40;

// With front set, a link target's components go before those still to be walked, so they are
// resolved next.
void SplitInto(const std::string& path, std::deque<std::string>* out, bool front) {
    const std::vector<std::string> parts = text::Tokens(path, '/');
    if (front)
        out->insert(out->begin(), parts.begin(), parts.end());
    else
        out->insert(out->end(), parts.begin(), parts.end());
}

void PopComponent(std::string* out) {
    size_t slash = out->rfind('/');
    out->erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string NormalizePath(const std::string& path) {
    if (path.empty()) return "";
    bool absolute = path[0] == '/';
    std::deque<std::string> parts;
    SplitInto(path, &parts, false);
    std::vector<std::string> kept;
    for (const std::string& c : parts) {
        if (c == ".") continue;
        if (c == "..") {
            // A ".." cancels a kept name but not a kept "..". For example, "a/../../b" gives
            // "../b", and "/../x" gives "/x".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(c);  // a relative path may climb; "/.." is "/"
            continue;
        }
        kept.push_back(c);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
    // When everything cancels out, as in "a/..", the result is ".".
    return out.empty() ? "." : out;
}

std::string ResolvePath(const std::string& path) { return PathResolver().Resolve(path); }

const PathResolver::Node& PathResolver::Examine(const std::string& candidate) {
    auto found = FMemo.find(candidate);
    // unordered_map keeps element references valid across later inserts, so the returned Node
    // stays usable.
    if (found != FMemo.end()) return found->second;
    Node node;
    struct stat st{};
    if (MemoLstat(candidate, &st) != 0) {
        node.err = errno;
    } else if (S_ISLNK(st.st_mode)) {
        node.isLink = true;
        char buf[PATH_MAX];
        ssize_t n = readlink(candidate.c_str(), buf, sizeof buf);
        // A target that fills the whole buffer may be truncated, so it is left empty and Resolve
        // fails on that link.
        if (n > 0 && size_t(n) < sizeof buf) node.target.assign(buf, size_t(n));
    }
    return FMemo.emplace(candidate, std::move(node)).first->second;
}

std::string PathResolver::Resolve(const std::string& path) {
    if (path.empty() || path[0] != '/') return "";
    std::deque<std::string> todo;
    SplitInto(path, &todo, false);
    std::string out;       // resolved so far, "" meaning "/"
    int missingDepth = 0;  // trailing components of out that do not exist
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (missingDepth > 0) --missingDepth;
            // out is already physical, so ".." after a link goes to the parent of the link's
            // target. For example, /a/l/.. with l pointing to /x/y ends at /x.
            PopComponent(&out);
            continue;
        }
        std::string candidate = out + "/" + c;
        if (missingDepth > 0) {  // below a missing component nothing can exist
            out = candidate;
            ++missingDepth;
            continue;
        }
        const Node& node = Examine(candidate);
        if (node.err != 0) {
            // ENOENT and ENOTDIR only mean the rest does not exist. Any other error, such as
            // permission denied, makes the result empty.
            if (node.err != ENOENT && node.err != ENOTDIR) return "";
            out = candidate;
            missingDepth = 1;
            continue;
        }
        if (!node.isLink) {
            out = candidate;
            continue;
        }
        // Each link followed counts toward the limit, so a link loop ends with "" once more than
        // 40 are followed.
        if (++links > kMaxLinks || node.target.empty()) return "";
        if (node.target[0] == '/') out.clear();  // relative targets start at the link's folder
        SplitInto(node.target, &todo, true);
    }
    return out.empty() ? "/" : out;
}

PathKind GetPathKind(const std::string& path) {
    struct stat st{};
    if (path.empty() || MemoStat(path, &st) != 0) return PathKind::None;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

PathFacts LookAt(const std::string& path) {
    struct stat st{};
    PathFacts f;
    if (path.empty() || MemoStat(path, &st) != 0) return f;
    f.kind = S_ISDIR(st.st_mode) ? PathKind::Directory : S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
    if (f.kind == PathKind::File) f.size = int64_t(st.st_size);
    // The modification time is set for every kind, but size stays 0 for anything other than a
    // regular file.
    f.modified = int64_t(st.st_mtim.tv_sec);
    return f;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st{};
    return !path.empty() && MemoLstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsOnReadOnlyFileSystem(const std::string& path) {
    std::string p = ResolvePath(path);
    // A relative path resolves to "", so the loop is skipped and the result is false.
    while (!p.empty()) {
        struct statvfs st{};
        if (statvfs(p.c_str(), &st) == 0) return (st.f_flag & ST_RDONLY) != 0;
        // Climbs past components that do not exist until statvfs reaches an existing folder; "/"
        // is the last one tried.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (p == "/") return false;
        PopComponent(&p);
        if (p.empty()) p.assign(1, '/');  // (the literal trips a false gcc 12 warning)
    }
    return false;
}

}  // namespace platform
