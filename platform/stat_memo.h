// While one event is handled, the engine, the host and the rights checks each
// look at the file a command names; the repeats answer from memory. The memo
// exists only inside a dispatch of the loop thread (other threads always ask
// the kernel), and every change made through the file functions forgets it
// (the lock files and the pipe's socket file are never looked at through it).
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// Opened by the event loop around each handler it calls; nesting is allowed
// (a handler that pumps messages), and every opening or closing starts afresh.
class StatMemoScope {
public:
    StatMemoScope();
    ~StatMemoScope();
    StatMemoScope(const StatMemoScope&) = delete;
    StatMemoScope& operator=(const StatMemoScope&) = delete;
};

// stat(2) of path (symbolic links followed): 0, or -1 with errno set.
int MemoStat(const std::string& path, struct stat* st);
// lstat(2) of path, the same way.
int MemoLstat(const std::string& path, struct stat* st);
// Called by everything in platform/ that creates, writes, renames or removes.
void StatMemoForget();

}  // namespace platform
