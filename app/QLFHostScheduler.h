// The clock's work: the planned actions of the scheduler, checked in second
// 0 of each minute, and the periodic events (every 5 minutes, every hour,
// every day at midnight).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "app/QLFHostAccounts.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostLifecycle.h"
#include "config/QLFTypesScheduler.h"

class TQLFHostScheduler {
public:
    TQLFHostScheduler(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostAccounts& accounts);

    // Once a second: the entries due now (second 0 only), when the scheduler is on.
    void Tick(const tm& now);
    // Once a second: the periodic events, then the counters saved on the hour.
    void EventHooksTick(const tm& now);
    // One action, as an entry due now would run it.
    void RunAction(int action);
    // The server statistics to zero (the account statistics stay).
    void ResetStats();

    TQLFSettingsSchedulerList& Entries() { return *FCron; }

private:
    // Log off, reboot or power off: only as root and when the settings allow it.
    void MachinePower(int action);
    // True once per minute, in its first seconds: a one-second timer that drifts past
    // second 0, or fires twice in it, neither skips nor repeats the minute.
    static bool MinuteStarts(const tm& now, int64_t& last);

    TQLFHostCore& C;
    TQLFHostLifecycle& FLife;
    TQLFHostAccounts& FAccounts;
    std::unique_ptr<TQLFSettingsSchedulerList> FCron;
    int64_t FCronMinute = -1, FHooksMinute = -1;  // the minutes already run
};

// The local time now.
tm QLFLocalNow();
