/*
 * Keeps anti-hammering entries in two lists, FOpen and FBlocked, each oldest first, while FIndex
 * maps address text (a view into the node's FIP) to the node and its list.
 * Process_IsIPInTheTimeoutCornerNow counts attempts and moves an entry into FBlocked once it
 * exceeds the maximum. Each tick measures the seconds since the last one on the injected clock,
 * ages every entry and erases those whose block ran out; AddNew evicts from a front when full.
 */
#include "accounts/QLFTypesHammerIP.h"

#include <algorithm>
#include <chrono>

namespace {

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A bound of 0 is raised to 1 so that AddNew always frees a slot; FLastTick starts at
// construction, so the first tick ages by the time since then.
TQLFHammerList::TQLFHammerList(TClock NowSeconds, size_t MaxEntries)
    : FNow(NowSeconds ? std::move(NowSeconds) : TClock(SteadySeconds)),
      FMaxEntries(std::max<size_t>(MaxEntries, 1)),
      FLastTick(FNow()) {}

const TQLFHammer* TQLFHammerList::Find(const std::string& sIP) const {
    auto f = FIndex.find(sIP);
    // Points into a list node, which stays put until that entry is erased.
    return f == FIndex.end() ? nullptr : &*f->second.It;
}

void TQLFHammerList::AddNew(const std::string& sIP) {
    if (FIndex.size() >= FMaxEntries) {
        // A blocked address goes only when nothing else can, and the tick then reports it.
        bool bBlocked = FOpen.empty();
        // Each front is its list's oldest entry; evicting a blocked one is reported by the next
        // tick.
        TEntries& victims = bBlocked ? FBlocked : FOpen;
        Erase(FIndex.at(victims.front().FIP));
        FBlockEndedSinceTick = FBlockEndedSinceTick || bBlocked;
    }
    FOpen.push_back(TQLFHammer{sIP});
    // The key is made from the node's FIP after push_back, so it views storage that lives as long
    // as the entry.
    FIndex.emplace(FOpen.back().FIP, TSlot{std::prev(FOpen.end()), false});
}

void TQLFHammerList::Erase(TSlot slot) {
    FIndex.erase(slot.It->FIP);  // before the node, which holds the key's text
    (slot.bInBlocked ? FBlocked : FOpen).erase(slot.It);
}

void TQLFHammerList::Place(TSlot& slot) {
    bool bBlocked = slot.It->FTimeOut > 0;
    if (bBlocked == slot.bInBlocked) return;
    TEntries& from = slot.bInBlocked ? FBlocked : FOpen;
    (bBlocked ? FBlocked : FOpen).splice(bBlocked ? FBlocked.end() : FOpen.end(), from, slot.It);
    slot.bInBlocked = bBlocked;
}

bool TQLFHammerList::Process_IsIPInTheTimeoutCornerNow(const std::string& sIP, int32_t iMaxConnections,
                                                       int32_t iBlockMinutes) {
    auto f = FIndex.find(sIP);
    if (f == FIndex.end()) {
        AddNew(sIP);
        return false;
    }
    TQLFHammer& h = *f->second.It;
    ++h.FConnections;
    if (h.FConnections > iMaxConnections) {
        // Negative minutes clamp to 0; each attempt over the maximum restarts the block at the
        // full length.
        h.FTimeOut = std::max<int64_t>(int64_t(iBlockMinutes) * 60, 0);
        Place(f->second);
        return true;
    }
    return h.FTimeOut >= 1;
}

bool TQLFHammerList::Age(TQLFHammer& h, int64_t seconds, int64_t window) {
    // The same as `seconds` one-second steps of: elapsed += 1; past the
    // window, elapsed and count restart at 0 (later windows thus span
    // window + 1 steps).
    if (h.FTimeElapsed + seconds > window) {
        // Window 10, elapsed 8, 5 seconds: the reset falls on step 3 (firstReset 3), the period is
        // 11, and the 2 remaining steps leave elapsed at 2.
        int64_t firstReset = std::max<int64_t>(1, window + 1 - h.FTimeElapsed);
        int64_t period = std::max<int64_t>(1, window + 1);
        h.FTimeElapsed = (seconds - firstReset) % period;
        h.FConnections = 0;
    } else {
        h.FTimeElapsed += seconds;
    }
    if (h.FTimeOut <= 0) return false;
    // Clamped at 0, so true comes only on the tick the block reaches 0.
    h.FTimeOut = std::max<int64_t>(h.FTimeOut - seconds, 0);
    return h.FTimeOut == 0;
}

bool TQLFHammerList::RemoveIPsFromTheTimeoutCorner(int32_t iMaxTime) {
    int64_t now = FNow();
    // A clock that goes backwards yields 0 seconds and FLastTick is kept, so no time is counted
    // twice.
    int64_t seconds = std::max<int64_t>(now - FLastTick, 0);
    FLastTick = std::max(now, FLastTick);
    bool bEnded = FBlockEndedSinceTick;
    FBlockEndedSinceTick = false;
    // Nothing is aged, but a block ended by eviction is still reported.
    if (seconds == 0) return bEnded;
    // Open entries only reset their counts; they leave the list by eviction, RemoveIP or Clear.
    for (TQLFHammer& h : FOpen) Age(h, seconds, iMaxTime);
    for (auto it = FBlocked.begin(); it != FBlocked.end();) {
        // Taken before Erase invalidates it.
        auto next = std::next(it);
        if (Age(*it, seconds, iMaxTime)) {
            Erase(TSlot{it, true});
            bEnded = true;
        }
        it = next;
    }
    return bEnded;
}

void TQLFHammerList::RemoveIP(const std::string& sIP) {
    auto f = FIndex.find(sIP);
    if (f != FIndex.end()) Erase(f->second);
}

bool TQLFHammerList::Add(const std::string& sIP) {
    if (FIndex.count(sIP)) return false;
    AddNew(sIP);
    return true;
}

void TQLFHammerList::Clear() {
    FIndex.clear();
    FOpen.clear();
    FBlocked.clear();
    FBlockEndedSinceTick = false;
}
