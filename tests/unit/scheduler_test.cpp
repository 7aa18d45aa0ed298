// Planned actions: their stored forms and when they are due.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "config/QLFTypesINIStorage.h"
#include "config/QLFTypesScheduler.h"

namespace {

// Builds a local broken-down time. mktime normalizes the fields and fills tm_wday, so entries
// checked against the result see the real weekday of the date.
tm At(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // With -1, mktime decides daylight saving itself. A zeroed value would claim standard time,
    // and in summer the hour could come back shifted by one.
    t.tm_isdst = -1;
    mktime(&t);  // fills the weekday
    return t;
}

// Each case is a stored value, whether parsing must succeed, and the seven fields it must yield.
// The number fields of failing cases are never compared. The older date form comes back with day 8
// and midnight, like a four-field date entry. The older count form leaves only its action, on
// 1970-01-01 at midnight with day 0. Non-numeric day and action parse to -1 but the entry is still
// accepted.
TEST(QLFCronParseEntry, StoredForms) {
    struct Case {
        const char* value;
        bool ok;
        int y, mo, d, h, mi, day, action;
    } cases[] = {
        {"2026-12-14,14:30:00,8,3", true, 2026, 12, 14, 14, 30, 8, 3},
        {"12/14/2026,2:30:00 PM,1,9", true, 2026, 12, 14, 14, 30, 1, 9},  // US short date, 12-hour time
        {"14.12.2026,07:05,0,8", true, 2026, 12, 14, 7, 5, 0, 8},
        {"1/1/1970,12:00:00 AM,0,1", true, 1970, 1, 1, 0, 0, 0, 1},
        {"1/1/1970,x,0,1", false, 0, 0, 0, 0, 0, 0, 0},
        {"1/1/1970,,0,1", false, 0, 0, 0, 0, 0, 0, 0},                                            // a four-field value without time
        {"2026-02-30,10:00,0,1", false, 0, 0, 0, 0, 0, 0, 0},                                     // no such day
        {"2026-12-14,24:00,0,1", false, 0, 0, 0, 0, 0, 0, 0},
        {"12/24/2026,,5", true, 2026, 12, 24, 0, 0, 8, 5},                   // older form with a date
        {"3,,2", true, 1970, 1, 1, 0, 0, 0, 2},                              // older form with a count
        {"soon,,2", false, 0, 0, 0, 0, 0, 0, 0},
        {"garbage", false, 0, 0, 0, 0, 0, 0, 0},                                                  // not an entry at all
        {"2026-12-14,10:00,x,y", true, 2026, 12, 14, 10, 0, -1, -1},         // kept, never due
    };
    for (const Case& c : cases) {
        TQLFSettingsSchedulerEntry e;
        // ASSERT stops at the first wrong success or failure, so an entry that failed to parse
        // never reaches the field comparison.
        ASSERT_EQ(QLFCronParseEntry(c.value, &e), c.ok) << c.value;
        if (!c.ok) continue;
        // Comparing as two vectors reports all seven fields in one failure message, with the
        // stored value streamed after it.
        EXPECT_EQ((std::vector<int>{e.FixedYear, e.FixedMonth, e.FixedDay, e.Hour, e.Minute, e.DayOfWeekDay,
                                    e.CronAction}),
                  (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.day, c.action}))
            << c.value;
    }
}

// An entry fires only when hour and minute match and its day rule holds: a weekday, one fixed
// date, or daily.
TEST(TQLFSettingsSchedulerEntry, DueOnlyInItsMinuteAndDay) {
    TQLFSettingsSchedulerEntry sunday;
    // The comma operator sets all three fields in one statement.
    sunday.Hour = 14, sunday.Minute = 30, sunday.DayOfWeekDay = QLFCronDay_SUN;
    EXPECT_TRUE(sunday.IsTimeToExecute(At(2026, 12, 13, 14, 30, 0)));   // a Sunday
    EXPECT_TRUE(sunday.IsTimeMatch(At(2026, 12, 13, 14, 30, 30)));      // seconds are the caller's
    EXPECT_FALSE(sunday.IsTimeToExecute(At(2026, 12, 14, 14, 30, 0)));  // Monday
    // The right day one minute late is not due, so the minute itself is compared.
    EXPECT_FALSE(sunday.IsTimeToExecute(At(2026, 12, 13, 14, 31, 0)));

    // The copy keeps 14:30, so only the day rule differs from the Sunday entry.
    TQLFSettingsSchedulerEntry date = sunday;
    date.DayOfWeekDay = QLFCronDay_ADATE, date.FixedYear = 2026, date.FixedMonth = 12, date.FixedDay = 14;
    EXPECT_TRUE(date.IsTimeToExecute(At(2026, 12, 14, 14, 30, 0)));
    // The same month and day in the next year is not due, so the fixed year is part of the match.
    EXPECT_FALSE(date.IsTimeToExecute(At(2027, 12, 14, 14, 30, 0)));

    TQLFSettingsSchedulerEntry daily = sunday;
    daily.DayOfWeekDay = QLFCronDay_Daily;
    EXPECT_TRUE(daily.IsTimeToExecute(At(2026, 12, 16, 14, 30, 0)));
    // A day value outside the known constants matches no date at all.
    daily.DayOfWeekDay = 42;
    EXPECT_FALSE(daily.IsTimeToExecute(At(2026, 12, 16, 14, 30, 0)));
}

TEST(TQLFSettingsSchedulerList, SavesWhatItLoadsAndDropsTheRest) {
    // The process id in the file name keeps parallel runs apart. Removing the file first drops any
    // leftover from an earlier run.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qf-sched-" + std::to_string(getpid()) + ".ini")).string();
    std::remove(path.c_str());
    {
        TQLFINIStorage ini(nullptr, path);
        ini.INIWriteString("Scheduler", "Schedule0", "12/24/2026,,5");
        ini.INIWriteString("Scheduler", "Schedule1", "not an entry");
        ini.INIWriteString("Scheduler", "Schedule2", "2026-12-14,06:00:00,2,0");
        ini.INIWriteString("Scheduler", "Schedule4", "2026-12-14,06:00:00,2,1");  // after a gap: never read
        // Loading reads Schedule0, 1 and 2 in order and skips the unparsable Schedule1. It goes no
        // further than the missing Schedule3, which leaves two entries.
        TQLFSettingsSchedulerList list(&ini);
        ASSERT_EQ(list.GetEntryCount(), 2);
        // Saving renumbers from 0 in the four-field form. The older date becomes 2026-12-24 at
        // 00:00:00 with day 8, the entry from Schedule2 moves to Schedule1, and the old Schedule2
        // key is removed.
        list.SaveEntries();
        EXPECT_EQ(ini.INIReadString("Scheduler", "Schedule0", ""), "2026-12-24,00:00:00,8,5");
        EXPECT_EQ(ini.INIReadString("Scheduler", "Schedule1", ""), "2026-12-14,06:00:00,2,0");
        EXPECT_FALSE(ini.INIValueExists("Scheduler", "Schedule2"));
        // After Clear, the save removes the keys that had been written, rather than leaving the
        // old ones in place.
        list.Clear();
        list.SaveEntries();
        EXPECT_FALSE(ini.INIValueExists("Scheduler", "Schedule0"));
    }
    // An emptied list stays empty on disk: the removals alone were saved.
    TQLFINIStorage again(nullptr, path);
    // The first storage object is gone once its scope closes, so this reads what actually reached
    // the file.
    EXPECT_FALSE(again.INIValueExists("Scheduler", "Schedule0"));
    EXPECT_FALSE(again.INIValueExists("Scheduler", "Schedule1"));
    std::remove(path.c_str());
}

}  // namespace
