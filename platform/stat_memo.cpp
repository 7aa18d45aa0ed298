#include "platform/stat_memo.h"

#include <cerrno>
#include <vector>

namespace platform {
namespace {

struct Seen {
    std::string path;
    bool follow = false;  // stat (true) or lstat (false)
    int err = 0;          // 0: st is valid
    struct stat st{};
};

// A handler touches a few paths and the folders above them; a listing that
// stats thousands does so through its directory handle, not through here.
constexpr size_t kMaxSeen = 64;

struct Memo {
    int depth = 0;
    std::vector<Seen> seen;
};

thread_local Memo tMemo;

const Seen* Find(const std::string& path, bool follow) {
    for (const Seen& s : tMemo.seen)
        if (s.follow == follow && s.path == path) return &s;
    return nullptr;
}

int Answer(const Seen& s, struct stat* st) {
    if (s.err != 0) {
        errno = s.err;
        return -1;
    }
    *st = s.st;
    return 0;
}

int Remember(const std::string& path, bool follow, int rc, const struct stat& st) {
    const int err = rc == 0 ? 0 : errno;
    if (tMemo.seen.size() < kMaxSeen) tMemo.seen.push_back(Seen{path, follow, err, st});
    errno = err;
    return rc;
}

// What lstat said answers for stat too, unless the last component is a link.
const Seen* PlainLstat(const std::string& path) {
    const Seen* s = Find(path, false);
    if (s && (s->err == ENOENT || (s->err == 0 && !S_ISLNK(s->st.st_mode)))) return s;
    // "dir/" is the folder "dir" itself when that is no link.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == path.size()) return nullptr;
    s = Find(path.substr(0, end), false);
    return s && s->err == 0 && S_ISDIR(s->st.st_mode) ? s : nullptr;
}

}  // namespace

StatMemoScope::StatMemoScope() {
    ++tMemo.depth;
    tMemo.seen.clear();
}

StatMemoScope::~StatMemoScope() {
    --tMemo.depth;
    tMemo.seen.clear();
}

int MemoStat(const std::string& path, struct stat* st) {
    if (tMemo.depth == 0) return stat(path.c_str(), st);
    if (const Seen* s = Find(path, true)) return Answer(*s, st);
    if (const Seen* s = PlainLstat(path)) return Answer(*s, st);
    // lstat first: the rights checks look at the same path without following it.
    const int rc = MemoLstat(path, st);
    if (rc != 0 || !S_ISLNK(st->st_mode)) return rc;
    return Remember(path, true, stat(path.c_str(), st), *st);
}

int MemoLstat(const std::string& path, struct stat* st) {
    if (tMemo.depth == 0) return lstat(path.c_str(), st);
    if (const Seen* s = Find(path, false)) return Answer(*s, st);
    return Remember(path, false, lstat(path.c_str(), st), *st);
}

void StatMemoForget() { tMemo.seen.clear(); }

}  // namespace platform
