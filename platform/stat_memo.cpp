#include "platform/stat_memo.h"

#include <cerrno>
#include <vector>

namespace platform {
namespace {

struct Seen {
    std::string path;
    int err = 0;  // 0: st is valid
    struct stat st{};
};

// A handler touches a handful of paths; a listing that stats thousands does so
// through its directory handle, not through here.
constexpr size_t kMaxSeen = 16;

struct Memo {
    int depth = 0;
    std::vector<Seen> seen;
};

thread_local Memo tMemo;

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
    Memo& m = tMemo;
    if (m.depth > 0) {
        for (const Seen& s : m.seen) {
            if (s.path != path) continue;
            if (s.err != 0) {
                errno = s.err;
                return -1;
            }
            *st = s.st;
            return 0;
        }
    }
    const int rc = stat(path.c_str(), st);
    const int err = rc == 0 ? 0 : errno;
    if (m.depth > 0 && m.seen.size() < kMaxSeen) m.seen.push_back(Seen{path, err, *st});
    errno = err;
    return rc;
}

void StatMemoForget() { tMemo.seen.clear(); }

}  // namespace platform
