/*
 * Converts the stored scheduler values into entries, decides when an entry is due and writes
 * entries back. LoadEntries reads Schedule0, Schedule1 and onward until the first missing index,
 * and QLFCronParseEntry splits each value at commas, accepting a four-field form (date, time, day,
 * action) and an older three-field form; values that do not convert are dropped. SaveEntries
 * deletes the old run of keys and writes every entry in the four-field form from index 0, so a
 * save renumbers. IsTimeToExecute checks an entry against a broken-down time at minute resolution.
 */
#include "config/QLFTypesScheduler.h"

#include <cstdio>

#include "config/QLFTypesINIStorage.h"
#include "platform/text.h"

namespace {

constexpr const char* kSection = "Scheduler";

std::string KeyOf(int i) { return "Schedule" + std::to_string(i); }

// Reads the unsigned numbers of text separated by sep; false on anything else.
bool Numbers(const std::string& text, char sep, std::vector<int>* out) {
    out->clear();
    // -1 marks a field with no digit yet, so an empty field, as in "1--2" or with a leading or
    // trailing separator, fails.
    int v = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // The check comes before a digit is added, so a field stops at six digits (at most
            // 999999) and int cannot overflow.
            if (v > 99999) return false;
            v = (v < 0 ? 0 : v * 10) + (c - '0');
        } else if (c == sep && v >= 0) {
            out->push_back(v);
            v = -1;
        } else {
            return false;
        }
    }
    if (v < 0) return false;
    out->push_back(v);
    return true;
}

bool ValidDate(int y, int m, int d) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table allows February 29, and a non-leap year cuts it to 28: 2000 is leap, 1900 is not,
    // so 1900-02-29 fails.
    return d <= (m == 2 && !leap ? 28 : kDays[m - 1]);
}

bool IsCount(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int IntOr(const std::string& s, int def) {
    int32_t v;
    // The text is trimmed first, so " 3" gives 3; anything not convertible gives def.
    return QLFIni::StrToInt(platform::text::Trim(s), &v) ? v : def;
}

}  // namespace

const char* QLFCronActionLogText(int action) {
    static const char* const kTexts[] = {"Open FTP-Server",       "Close FTP-Server",    "Go Online",
                                         "Go Offline",            "Go Offline and Exit", "Exit and OS-Logout",
                                         "Exit and OS-Reboot",    "Exit and OS-Shutdown", "Reset Stats",
                                         "Reload Settings"};
    // Table order follows the action enum, so QLFCronAction_GoOnline (2) logs "Go Online".
    return action >= 0 && action < int(std::size(kTexts)) ? kTexts[action] : "";
}

// Seconds are not compared, so every check within the matching minute succeeds.
bool TQLFSettingsSchedulerEntry::IsTimeMatch(const tm& now) const { return now.tm_hour == Hour && now.tm_min == Minute; }

bool TQLFSettingsSchedulerEntry::IsTimeToExecute(const tm& now) const {
    if (!IsTimeMatch(now)) return false;
    if (DayOfWeekDay == QLFCronDay_Daily) return true;
    // tm_wday counts from 0 for Sunday, so +1 lines it up with QLFCronDay_SUN being 1; any day
    // value outside the handled ones never runs.
    if (DayOfWeekDay >= QLFCronDay_SUN && DayOfWeekDay <= QLFCronDay_SAT) return now.tm_wday + 1 == DayOfWeekDay;
    if (DayOfWeekDay == QLFCronDay_ADATE)
        return now.tm_year + 1900 == FixedYear && now.tm_mon + 1 == FixedMonth && now.tm_mday == FixedDay;
    return false;
}

std::string TQLFSettingsSchedulerEntry::ToText() const {
    char buf[96];
    // Seconds are always written as 00 and the date is written for every entry. Example:
    // 2026-12-14, 14:30, daily (0), action 2 gives "2026-12-14,14:30:00,0,2"; a daily entry keeps
    // the default 1970-01-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d,%02d:%02d:00,%d,%d", FixedYear, FixedMonth, FixedDay, Hour, Minute,
                  DayOfWeekDay, CronAction);
    return buf;
}

bool QLFCronParseDate(const std::string& text, int* y, int* m, int* d) {
    std::string t = platform::text::Trim(text);
    // Text from the first space on is dropped, which removes a time written after the date.
    t = t.substr(0, t.find(' '));
    std::vector<int> n;
    int yy, mm, dd;
    if (Numbers(t, '-', &n) && n.size() == 3) {
        yy = n[0], mm = n[1], dd = n[2];
    } else if (Numbers(t, '/', &n) && n.size() == 3) {  // the US short date, month first
        mm = n[0], dd = n[1], yy = n[2];
    } else if (Numbers(t, '.', &n) && n.size() == 3) {
        dd = n[0], mm = n[1], yy = n[2];
    } else {
        return false;
    }
    // Two-digit years below 50 are taken as 20xx and 50 to 99 as 19xx: "14.12.26" gives 2026,
    // "1/2/75" gives 1975-01-02, and year 0 becomes 2000.
    if (yy < 100) yy += yy < 50 ? 2000 : 1900;
    if (!ValidDate(yy, mm, dd)) return false;
    *y = yy, *m = mm, *d = dd;
    return true;
}

bool QLFCronParseTime(const std::string& text, int* h, int* min) {
    std::string t = platform::text::Trim(text);
    size_t colon = t.find(':');
    if (colon == std::string::npos) return false;
    size_t start = t.rfind(' ', colon);  // a date before the time
    // The text starts after the last blank before the first colon, so "2026-12-14 2:30:00 PM"
    // leaves "2:30:00 PM".
    t = t.substr(start == std::string::npos ? 0 : start + 1);
    int half = 0;  // 1 AM, 2 PM
    size_t blank = t.find(' ');
    if (blank != std::string::npos) {
        const std::string mark = platform::text::ToUpper(platform::text::Trim(t.substr(blank)));
        if (mark == "AM") half = 1;
        else if (mark == "PM") half = 2;
        else return false;
        t = t.substr(0, blank);
    }
    std::vector<int> n;
    if (!Numbers(t, ':', &n) || n.size() < 2 || n.size() > 3) return false;
    int hh = n[0];
    if (half && (hh < 1 || hh > 12)) return false;
    // hh % 12 maps 12 to 0, so 12 AM gives 0, 12 PM gives 12 and 2 PM gives 14.
    if (half) hh = hh % 12 + (half == 2 ? 12 : 0);
    // Seconds are range-checked but not returned.
    if (hh > 23 || n[1] > 59 || (n.size() == 3 && n[2] > 59)) return false;
    *h = hh, *min = n[1];
    return true;
}

bool QLFCronParseEntry(const std::string& value, TQLFSettingsSchedulerEntry* e) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // Empty fields are kept, so "a,,b" gives three fields and a trailing comma adds one.
        f.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    TQLFSettingsSchedulerEntry r;
    if (f.size() == 4) {
        if (!QLFCronParseDate(f[0], &r.FixedYear, &r.FixedMonth, &r.FixedDay)) return false;
        if (!QLFCronParseTime(f[1], &r.Hour, &r.Minute)) return false;
        // A day or action that is not a number becomes -1, which never fires and logs as "".
        r.DayOfWeekDay = IntOr(f[2], -1);
        r.CronAction = IntOr(f[3], -1);
    } else if (f.size() == 3) {
        // The older form: a date or a count, no time of day.
        const std::string first = platform::text::Trim(f[0]);
        if (IsCount(first)) {
            // All digits means the daily form; the entry keeps its default time 00:00, as an older
            // date entry does.
            r.DayOfWeekDay = QLFCronDay_Daily;
        } else if (QLFCronParseDate(first, &r.FixedYear, &r.FixedMonth, &r.FixedDay)) {
            r.DayOfWeekDay = QLFCronDay_ADATE;
        } else {
            return false;
        }
        r.CronAction = IntOr(f[2], -1);
    } else {
        return false;  // not an entry: better skipped than run as a midnight "Open"
    }
    *e = r;
    return true;
}

TQLFSettingsSchedulerList::TQLFSettingsSchedulerList(TQLFINIStorage* settings) : FSettings(settings) {
    // The list loads at once, so settings must be usable and outlive it.
    LoadEntries();
}

bool TQLFSettingsSchedulerList::GetEntryByIdx(int idx, TQLFSettingsSchedulerEntry*& e) const {
    if (idx < 0 || idx >= GetEntryCount()) return false;
    // The pointer is not owned and stays valid only until Clear or LoadEntries drops the entries.
    e = FEntries[size_t(idx)].get();
    return true;
}

void TQLFSettingsSchedulerList::LoadEntries() {
    Clear();
    // Loading stops at the first missing index: with Schedule0, Schedule1 and Schedule3 only the
    // first two load. An empty value is skipped without stopping.
    for (int i = 0; FSettings->INIValueExists(kSection, KeyOf(i)); ++i) {
        const std::string value = FSettings->INIReadString(kSection, KeyOf(i), "");
        if (value.empty()) continue;
        auto e = std::make_unique<TQLFSettingsSchedulerEntry>();
        if (QLFCronParseEntry(value, e.get())) AddEntry(std::move(e));
    }
}

void TQLFSettingsSchedulerList::SaveEntries() {
    // Deletion stops at the first gap too, so keys after one stay; each delete and each later
    // write saves the file.
    for (int i = 0; FSettings->INIValueExists(kSection, KeyOf(i)); ++i) FSettings->INIDeleteKey(kSection, KeyOf(i));
    for (int i = 0; i < GetEntryCount(); ++i) FSettings->INIWriteString(kSection, KeyOf(i), FEntries[size_t(i)]->ToText());
}
