// Planned actions: at a time of day, every day, on one weekday or on one
// date. Kept in the settings file's "Scheduler" section as "ScheduleN" keys.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class TQLFINIStorage;

enum TQLFSettingsSchedulerEntryAction : int {
    QLFCronAction_OpenServer,
    QLFCronAction_CloseServer,
    QLFCronAction_GoOnline,
    QLFCronAction_GoOffline,
    QLFCronAction_GoOfflineAndExit,
    QLFCronAction_ExitAndOSLogout,
    QLFCronAction_ExitAndOSReboot,
    QLFCronAction_ExitAndOSShutdown,
    QLFCronAction_ResetStats,
    QLFCronAction_ReloadSettings,
};
// The log text ("Open FTP-Server"); "" outside the table.
const char* QLFCronActionLogText(int action);

// 1..7 is Sunday..Saturday, as tm_wday + 1.
enum TQLFSettingsSchedulerEntryDay : int {
    QLFCronDay_Daily,
    QLFCronDay_SUN,
    QLFCronDay_MON,
    QLFCronDay_TUE,
    QLFCronDay_WED,
    QLFCronDay_THU,
    QLFCronDay_FRI,
    QLFCronDay_SAT,
    QLFCronDay_ADATE,
};

struct TQLFSettingsSchedulerEntry {
    int CronAction = QLFCronAction_OpenServer;  // values outside the table only log
    int FixedYear = 1970, FixedMonth = 1, FixedDay = 1;  // the date of an ADATE entry
    int Hour = 0, Minute = 0;
    int DayOfWeekDay = QLFCronDay_Daily;

    bool IsTimeMatch(const tm& now) const;
    bool IsTimeToExecute(const tm& now) const;
    // The stored form "date,time,day,action" (ISO date, 24-hour time).
    std::string ToText() const;
};

// A stored date ("2026-12-14", "12/14/2026", "14.12.2026"); a time after it is ignored.
bool QLFCronParseDate(const std::string& text, int* y, int* m, int* d);
// A stored time ("14:30", "14:30:00", "2:30:00 PM"), maybe after a date.
bool QLFCronParseTime(const std::string& text, int* h, int* min);
// One stored value; false when it cannot be converted (the entry is dropped).
bool QLFCronParseEntry(const std::string& value, TQLFSettingsSchedulerEntry* e);

class TQLFSettingsSchedulerList {
public:
    explicit TQLFSettingsSchedulerList(TQLFINIStorage* settings);  // loads

    void Clear() { FEntries.clear(); }
    void AddEntry(std::unique_ptr<TQLFSettingsSchedulerEntry> e) { FEntries.push_back(std::move(e)); }
    int GetEntryCount() const { return int(FEntries.size()); }
    bool GetEntryByIdx(int idx, TQLFSettingsSchedulerEntry*& e) const;
    void LoadEntries();
    void SaveEntries();

private:
    TQLFINIStorage* FSettings;  // not owned
    std::vector<std::unique_ptr<TQLFSettingsSchedulerEntry>> FEntries;
};
