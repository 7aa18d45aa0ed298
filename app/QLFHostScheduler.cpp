/*
 * Drives timed work from a once-a-second clock. Tick runs the scheduler entries that are due, and
 * EventHooksTick raises the periodic events. Each keeps its own last-run minute for MinuteStarts,
 * so each acts at most once per minute and only in that minute's first seconds. Tick collects the
 * due actions before running them. RunAction sends each action to the lifecycle, the account
 * reload or the statistics. The machine-power actions also end the program, after MachinePower has
 * tried to start the system command.
 */
#include "app/QLFHostScheduler.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/QLFGlobals.h"
#include "platform/process.h"

// localtime_r fills a tm owned by this function instead of the shared static buffer that localtime
// uses.
tm QLFLocalNow() {
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return local;
}

// The scheduler entry list is built over the core's settings object and is owned by this
// scheduler.
TQLFHostScheduler::TQLFHostScheduler(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostAccounts& accounts)
    : C(core), FLife(life), FAccounts(accounts), FCron(std::make_unique<TQLFSettingsSchedulerList>(&core.Settings())) {}

bool TQLFHostScheduler::MinuteStarts(const tm& now, int64_t& last) {
    constexpr int kLateSeconds = 5;  // a tick later than this into the minute is not its start
    // This gives a distinct number for each minute. Months count as 31 days, so it is not a real
    // minute count, but it grows with time and never repeats. For example, ticks at 10:07:02 and
    // 10:07:04 give the same key, so the second call returns false.
    const int64_t minute = ((int64_t(now.tm_year) * 12 + now.tm_mon) * 31 + now.tm_mday) * 1440 +
                           now.tm_hour * 60 + now.tm_min;
    // A tick at second 5 or later never counts as a minute's start, even when no earlier tick of
    // that minute was seen.
    if (now.tm_sec >= kLateSeconds || minute == last) return false;
    last = minute;
    return true;
}

void TQLFHostScheduler::Tick(const tm& now) {
    if (!C.Settings().SchedulerEnabled() || !MinuteStarts(now, FCronMinute)) return;
    // An action may reload or end things: run from a copy of what is due.
    std::vector<int> due;
    TQLFSettingsSchedulerEntry* e = nullptr;
    // The loop ends when GetEntryByIdx returns false.
    for (int i = 0; FCron->GetEntryByIdx(i, e); ++i)
        if (e->IsTimeToExecute(now)) due.push_back(e->CronAction);
    for (int action : due) {
        C.Log(nullptr, QLFLogAction_Cron,
              *QLFCronActionLogText(action) ? QLFCronActionLogText(action) : "Unknown action " + std::to_string(action));
        RunAction(action);
    }
}

void TQLFHostScheduler::RunAction(int action) {
    switch (action) {
        case QLFCronAction_OpenServer:
            // The open, close and go-online actions check the current state first, so one that is
            // already in effect does nothing. GoOffline is called unconditionally.
            if (FLife.IsPaused()) FLife.SetOpen();
            break;
        case QLFCronAction_CloseServer:
            if (!FLife.IsPaused()) FLife.SetClosed();
            break;
        case QLFCronAction_GoOnline:
            if (!FLife.IsActive()) FLife.Toggle();
            break;
        case QLFCronAction_GoOffline: FLife.GoOffline(); break;
        case QLFCronAction_ExitAndOSLogout:
        case QLFCronAction_ExitAndOSReboot:
        case QLFCronAction_ExitAndOSShutdown:
            // Control falls into the exit case whether or not MachinePower started its command, so
            // these actions always terminate the program.
            MachinePower(action);
            [[fallthrough]];
        case QLFCronAction_GoOfflineAndExit: {
            TQLFTerminate& t = QLFGlobals.QLFTerminate;
            // Both flags are set before Terminate_CheckAndProcess runs, so the check sees an exit
            // request with users disconnected at once.
            t.TerminateProgram = true;
            t.DisconnectUsers = QLFStopServer_ShutDownType_Now;
            FLife.Terminate_CheckAndProcess();
            break;
        }
        case QLFCronAction_ResetStats: ResetStats(); break;
        case QLFCronAction_ReloadSettings: FAccounts.Reload(); break;
        default: break;  // the log line is all
    }
}

void TQLFHostScheduler::ResetStats() {
    C.Stats->ResetServerCounters();
    C.Server->GlobalBytes = 0;
    // The account statistics are the accounts' own: a planned reset leaves them.
    C.Ask("Would you like to also reset user stats?", false);
    C.Ask("Would you like to also reset group stats?", false);
}

void TQLFHostScheduler::MachinePower(int action) {
    const char* what = QLFCronActionLogText(action);
    // The command is refused unless the effective user id is 0 and the settings allow power
    // actions. The log line says the program exits, which RunAction then does.
    if (geteuid() != 0 || !C.Settings().SchedulerAllowMachinePowerActions()) {
        C.Log(nullptr, QLFLogAction_ERROR,
              std::string("SCHEDULER: ") + what +
                  ": the machine is left running; that needs the server to run as root and "
                  "AllowMachinePowerActions=1 in [Scheduler]. The program exits.");
        return;
    }
    std::vector<std::string> argv;
    if (action == QLFCronAction_ExitAndOSLogout) {
        const char* session = std::getenv("XDG_SESSION_ID");
        // Logging off needs the session id from the environment. A variable that is missing or
        // empty is treated the same way.
        if (!session || !*session) {
            C.Log(nullptr, QLFLogAction_ERROR, std::string("SCHEDULER: ") + what + ": no desktop session to log off.");
            return;
        }
        argv = {"loginctl", "terminate-session", session};
    } else {
        argv = {"systemctl", action == QLFCronAction_ExitAndOSReboot ? "reboot" : "poweroff"};
    }
    const std::string path = platform::FindOnPath(argv[0]);
    pid_t pid = 0;
    // The comma expression puts the full path into argv[0] before spawning. A command not found on
    // PATH gives ENOENT without any spawn, and any nonzero rc is logged with its strerror text.
    int rc = path.empty() ? ENOENT : (argv[0] = path, platform::SpawnProcess(argv, "", &pid));
    if (rc == 0) {
        // The child is handed to ReapInBackground rather than waited for here.
        platform::ReapInBackground(pid);
        return;
    }
    C.Log(nullptr, QLFLogAction_ERROR,
          std::string("SCHEDULER: ") + what + ": unable to start " + argv[0] + ": " + std::strerror(rc));
}

void TQLFHostScheduler::EventHooksTick(const tm& now) {
    if (!MinuteStarts(now, FHooksMinute)) return;
    // At 14:35 only the 5-minute event fires, and at 14:37 nothing fires. At 00:00 the 5-minute,
    // hourly and daily events all fire, and then the statistics are saved.
    if (now.tm_min % 5 == 0) C.Event(nullptr, QLFEventMgrType_OnAutoTriggerEvery05mins);
    if (now.tm_min != 0) return;
    C.Event(nullptr, QLFEventMgrType_OnAutoTriggerEveryHour);
    if (now.tm_hour == 0) C.Event(nullptr, QLFEventMgrType_OnAutoTriggerEveryDay);
    C.Stats->SaveToIni(C.Settings());
}
