// Anti-hammering: connection attempts counted per address within a window
// of seconds; an address that exceeds the maximum is blocked for a number of
// minutes. The list is aged by a per-second tick and lives only in memory.
//
// Time comes from an injected clock of whole monotonic seconds; each tick
// ages the entries by the seconds that really passed since the previous one,
// so a late or missed tick neither stretches nor shortens a block.
//
// The list is bounded: a new address beyond the bound evicts the oldest
// address that is not blocked, or the oldest blocked one when all are, so a
// flood of distinct addresses can neither grow it nor lift a block early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

// One address of the anti-hammering list.
struct TQLFHammer {
    std::string FIP;            // compared as exact text
    int64_t FConnections = 1;   // attempts in the current window
    int64_t FTimeElapsed = 1;   // seconds since the current window began
    int64_t FTimeOut = 0;       // seconds of block left; 0 means not blocked
};

class TQLFHammerList {
public:
    using TClock = std::function<int64_t()>;  // monotonic whole seconds
    static constexpr size_t kMaxEntries = 65536;

    // An empty clock uses std::chrono::steady_clock.
    explicit TQLFHammerList(TClock NowSeconds = {}, size_t MaxEntries = kMaxEntries);

    // Counts one connection attempt; true when the address is blocked now.
    // An attempt above iMaxConnections (re)starts a block of iBlockMinutes.
    bool Process_IsIPInTheTimeoutCornerNow(const std::string& sIP, int32_t iMaxConnections, int32_t iBlockMinutes);

    // The per-second tick, iMaxTime the window in seconds. True when a block
    // ended (its entry is gone) since the previous tick, so the caller can
    // drop the matching "!" entries of the banned list.
    bool RemoveIPsFromTheTimeoutCorner(int32_t iMaxTime);

    bool IsIPInList(const std::string& sIP) const { return FIndex.count(sIP) != 0; }
    void RemoveIP(const std::string& sIP);
    // A fresh entry (counts 1, 1, 0); false when the address already has one.
    bool Add(const std::string& sIP);
    void Clear();

    size_t Count() const { return FIndex.size(); }
    size_t MaxEntries() const { return FMaxEntries; }
    const TQLFHammer* Find(const std::string& sIP) const;

private:
    using TEntries = std::list<TQLFHammer>;
    struct TSlot {
        TEntries::iterator It;
        bool bInBlocked;
    };

    void AddNew(const std::string& sIP);
    void Erase(TSlot slot);
    void Place(TSlot& slot);  // into the list matching its block state
    // Ages one entry by the given seconds; true when its block ended.
    static bool Age(TQLFHammer& h, int64_t seconds, int64_t window);

    TClock FNow;
    size_t FMaxEntries;
    int64_t FLastTick;
    bool FBlockEndedSinceTick = false;
    // Never-blocked entries and blocked ones, each oldest first, so eviction
    // finds its victim at a front. Keys view the FIP of their node.
    TEntries FOpen, FBlocked;
    std::unordered_map<std::string_view, TSlot> FIndex;
};
