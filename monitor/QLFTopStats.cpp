/*
 * Reads the usage log and sums each account's bytes and transfer times for four periods: today,
 * this week, this month and all time. It writes the totals and per-period rankings into the
 * topstat INI, then renders each period's "Top-*.mdl" model into a ".$$$" file. QLFTopStatsSum
 * does the parsing and grouping, and QLFTopStatsBuild sorts, fills the INI and calls Render, which
 * reads values back from that in-memory INI. QLFTopStatsFinish must run after Build to swap each
 * ".$$$" into place. Build reports failures by appending to run.logLines instead of logging them
 * itself.
 */
#include "monitor/QLFTopStats.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "config/QLFTypesINIStorage.h"
#include "config/QLFTypesScheduler.h"
#include "monitor/QLFLogTypes.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// kPeriods, kSections and kModels are indexed together by period 0..3, the same index used for the
// periods array filled by QLFTopStatsSum.
const char* const kPeriods[] = {"Day", "Week", "Month", "All Time"};
const char* const kSections[] = {"This Day", "This Week", "This Month", "All Time"};
const char* const kModels[] = {"Top-Day", "Top-Week", "Top-Month", "Top-All"};

// Gives 0 for an empty string or any trailing non-digit, so "12a" and "" both count as 0 rather
// than failing.
int64_t Num(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    return s.empty() || *end ? 0 : v;
}

// A time spent: seconds, or "hh:mm:ss" as the usage log writes it.
int64_t Seconds(const std::string& s) {
    // Each colon-separated part multiplies the total so far by 60: "1:02:03" goes 1, then 62, then
    // 3723 seconds; a malformed part counts as 0.
    if (s.find(':') == std::string::npos) return Num(s);
    int64_t total = 0;
    for (size_t p = 0;;) {
        size_t q = s.find(':', p);
        total = total * 60 + Num(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) return total;
        p = q + 1;
    }
}

// Three decimals, the precision used for every size and speed in the INI and the rendered reports.
std::string F3(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Days since the epoch of a calendar date (proleptic Gregorian).
int64_t DayNumber(int y, int m, int d) {
    // January and February count as months 10 and 11 of the previous year, so a leap day falls at
    // the end of the shifted year; m=3 gives doy offset 0 and m=1 gives (153*10+2)/5 = 306. The
    // epoch day itself maps to 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// Advances past each inserted text, so a replacement that contains the searched text is not
// replaced again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// Returns the model with each line's placeholders filled and every line ended by CRLF. Values come
// from the INI passed in, so a missing key renders as 0.000 for sizes and "-" for names and
// speeds.
std::string Render(const std::string& model, const TQLFINIFile& ini, const std::string& upPrefix,
                   const std::string& downPrefix, time_t now) {
    tm t{};
    localtime_r(&now, &t);
    char date[32], clock[32];
    std::strftime(date, sizeof date, "%x", &t);
    std::strftime(clock, sizeof clock, "%X", &t);
    auto value = [&](const std::string& sec, const char* key) {
        std::string v;
        return ini.ReadValue(sec, key, &v) ? v : std::string();
    };
    std::string out;
    for (std::string line : platform::text::Lines(model)) {
        if (line.find('%') != std::string::npos) {
            line = platform::text::ReplaceText(line, "%TIME", clock);
            line = platform::text::ReplaceText(line, "%DATE", date);
        }
        static const char* const kTotals[] = {"%DAYTOTAL", "%WEEKTOTAL", "%MONTHTOTAL", "%ALLTOTAL"};
        // "%DAYTOTALKBUL" and "%DAYTOTALBUL" cannot be confused, because the K sits between the
        // tag and "BUL", so the order of these replacements does not matter.
        for (int p = 0; p < 4; ++p) {
            if (line.find(kTotals[p]) == std::string::npos) continue;
            const double up = double(Num(value("General", (std::string(kPeriods[p]) + " Bytes Uploaded").c_str())));
            const double down = double(Num(value("General", (std::string(kPeriods[p]) + " Bytes Downloaded").c_str())));
            const std::string t = kTotals[p];
            ReplaceAll(line, t + "KBUL", F3(up / 1024));
            ReplaceAll(line, t + "KBDL", F3(down / 1024));
            ReplaceAll(line, t + "MBUL", F3(up / 1048576));
            ReplaceAll(line, t + "MBDL", F3(down / 1048576));
            ReplaceAll(line, t + "BUL", std::to_string(int64_t(up)));
            ReplaceAll(line, t + "BDL", std::to_string(int64_t(down)));
        }
        if (line.find("%TOP") != std::string::npos) {
            // Ranks run from 50 down to 1 so that "%TOPULNAME12" is replaced before "%TOPULNAME1"
            // could match its first characters. Ranks above 50 are left as written.
            for (int n = 50; n >= 1; --n) {
                for (const auto& [tag, prefix] : {std::pair<std::string, std::string>{"%TOPUL", upPrefix},
                                                  std::pair<std::string, std::string>{"%TOPDL", downPrefix}}) {
                    if (line.find(tag) == std::string::npos) continue;
                    const std::string sec = prefix + std::to_string(n) + ".", k = std::to_string(n);
                    const std::string name = value(sec, "NAME");
                    const double up = double(Num(value(sec, "BUP"))), down = double(Num(value(sec, "BDOWN")));
                    const std::string ul = value(sec, "ULKBPS"), dl = value(sec, "DLKBPS");
                    ReplaceAll(line, tag + "NAME" + k, name.empty() ? "-" : name);
                    ReplaceAll(line, tag + "KBPSUL" + k, ul.empty() ? "-" : ul);
                    ReplaceAll(line, tag + "KBPSDL" + k, dl.empty() ? "-" : dl);
                    ReplaceAll(line, tag + "KBUL" + k, F3(up / 1024));
                    ReplaceAll(line, tag + "KBDL" + k, F3(down / 1024));
                    ReplaceAll(line, tag + "MBUL" + k, F3(up / 1048576));
                    ReplaceAll(line, tag + "MBDL" + k, F3(down / 1048576));
                }
            }
        }
        // Lines are rejoined with CRLF whatever line ending the model used.
        out += line + "\r\n";
    }
    return out;
}

}  // namespace

// Fields are split on '#': 0 is the timestamp, 1 the account, 3 the bytes downloaded, 4 the bytes
// uploaded, 9 the download time and 10 the upload time. A missing field counts as 0. Accounts keep
// their first-appearance order within each period.
void QLFTopStatsSum(const std::string& text, const std::string& excluded, time_t now,
                    std::vector<TTopStatEntry> (&periods)[4]) {
    tm t{};
    localtime_r(&now, &t);
    const int64_t today = DayNumber(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    // Weeks start on Sunday because tm_wday is 0 on Sunday; on a Wednesday weekStart is today - 3.
    const int64_t weekStart = today - t.tm_wday;
    const int64_t monthStart = DayNumber(t.tm_year + 1900, t.tm_mon + 1, 1);
    std::unordered_map<std::string, size_t> index[4];
    for (const std::string& line : platform::text::Lines(text)) {
        const std::vector<std::string> f = platform::text::Split(line, '#');
        // Skips blank lines and lines with no account field. Lines whose date does not parse are
        // skipped below.
        if (f.size() < 2 || f[0].empty()) continue;
        const std::string& account = f[1];
        // The excluded list has the form ";a;b;", so each account is matched as a whole entry
        // between semicolons.
        if (excluded.find(";" + account + ";") != std::string::npos) continue;
        int y, m, d;
        if (!QLFCronParseDate(f[0].substr(0, f[0].find(' ')), &y, &m, &d)) continue;
        const int64_t day = DayNumber(y, m, d);
        auto field = [&](size_t i) { return i < f.size() ? Num(platform::text::Trim(f[i])) : 0; };
        auto spent = [&](size_t i) { return i < f.size() ? Seconds(platform::text::Trim(f[i])) : 0; };
        const TTopStatEntry add{account, field(4), field(3), spent(10), spent(9)};
        const bool in[4] = {day == today, day >= weekStart && day < weekStart + 7, day >= monthStart && m == t.tm_mon + 1 && y == t.tm_year + 1900, true};
        for (int p = 0; p < 4; ++p) {
            if (!in[p]) continue;
            // index[p] maps an account to its position in periods[p]; a first sighting appends the
            // entry, and a later one adds to it.
            auto [it, added] = index[p].emplace(account, periods[p].size());
            if (added) {
                periods[p].push_back(add);
                continue;
            }
            TTopStatEntry& e = periods[p][it->second];
            e.BUP += add.BUP;
            e.BDOWN += add.BDOWN;
            e.TIMEUPLOADING += add.TIMEUPLOADING;
            e.TIMEDOWNLOADING += add.TIMEDOWNLOADING;
        }
    }
}

// Returns without touching any file when the usage log is absent. A read failure is logged and
// leaves the earlier reports in place.
void QLFTopStatsBuild(TQLFTopStatsRun& run) {
    std::string text;
    if (!platform::FileExists(run.sUsageLog)) return;
    // The log's own text as it is now: the writer goes on appending to the file meanwhile.
    if (!platform::ReadWholeFile(run.sUsageLog, &text)) {
        run.logLines.emplace_back(QLFLogAction_LOG_ERROR,
                                  "STAT: Cannot Generate Stat File:" + run.sUsageLog + " (Error Opening File)");
        return;
    }
    std::vector<TTopStatEntry> periods[4];
    QLFTopStatsSum(text, run.sExcluded, run.now, periods);
    TQLFINIFile ini(run.sTopStat);
    // Loading empty text starts the topstat INI from scratch, so accounts no longer in the log
    // disappear from it.
    ini.LoadFromText("");
    tm t{};
    localtime_r(&run.now, &t);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    ini.WriteValue("General", "Last Updated", stamp);
    for (int p = 0; p < 4; ++p) {
        int64_t up = 0, down = 0;
        for (const TTopStatEntry& e : periods[p]) up += e.BUP, down += e.BDOWN;
        ini.WriteValue("General", std::string(kPeriods[p]) + " Bytes Uploaded", std::to_string(up));
        ini.WriteValue("General", std::string(kPeriods[p]) + " Bytes Downloaded", std::to_string(down));
    }
    auto write = [&](const char* role, auto key) {
        for (int p = 0; p < 4; ++p) {
            // The sort is stable, so accounts with equal totals keep their earlier order. The
            // Downloader pass re-sorts the order left by the Uploader pass.
            std::stable_sort(periods[p].begin(), periods[p].end(),
                             [&](const TTopStatEntry& a, const TTopStatEntry& b) { return key(a) > key(b); });
            for (size_t i = 0; i < periods[p].size(); ++i) {
                const TTopStatEntry& e = periods[p][i];
                // Section names look like "This Week-Uploader-3.", the prefix that Render rebuilds
                // from kSections.
                const std::string sec = std::string(kSections[p]) + "-" + role + "-" + std::to_string(i + 1) + ".";
                ini.WriteValue(sec, "NAME", e.Name);
                ini.WriteValue(sec, "BUP", std::to_string(e.BUP));
                ini.WriteValue(sec, "BDOWN", std::to_string(e.BDOWN));
                // One second is added to the time so zero seconds cannot divide by zero; 2048000
                // bytes over 999 s gives 2048000/(1000*1024) = 2.000.
                ini.WriteValue(sec, "DLKBPS", F3(double(e.BDOWN) / (double(e.TIMEDOWNLOADING + 1) * 1024)));
                ini.WriteValue(sec, "ULKBPS", F3(double(e.BUP) / (double(e.TIMEUPLOADING + 1) * 1024)));
            }
        }
    };
    write("Uploader", [](const TTopStatEntry& e) { return e.BUP; });
    write("Downloader", [](const TTopStatEntry& e) { return e.BDOWN; });
    std::string err;
    // A failed INI write is logged, yet rendering goes on, because Render reads the in-memory INI
    // and not the file.
    if (!ini.UpdateFile(&err))
        run.logLines.emplace_back(QLFLogAction_LOG_ERROR, "STAT: Unable to CREATE dest-file:[" + run.sTopStat + "].");
    for (int p = 0; p < 4; ++p) {
        const std::string model = run.sStorage + kModels[p] + ".mdl", out = run.sStorage + kModels[p] + ".$$$";
        std::string data;
        // A period without a model produces no ".$$$" file, which makes Finish leave that period's
        // ".top" alone.
        if (!platform::FileExists(model)) continue;
        if (!platform::ReadWholeFile(model, &data)) {
            run.logLines.emplace_back(QLFLogAction_LOG_ERROR, "STAT: Unable to READ source-file:[" + model + "].");
            continue;
        }
        const std::string prefix = kSections[p];
        // The rendered file gets the ".$$$" extension, and only QLFTopStatsFinish turns it into
        // the visible ".top".
        if (!platform::WriteFileAtomic(out, Render(data, ini, prefix + "-Uploader-", prefix + "-Downloader-", run.now), 0644))
            run.logLines.emplace_back(QLFLogAction_LOG_ERROR, "STAT: Unable to CREATE dest-file:[" + out + "].");
    }
}

void QLFTopStatsFinish(const std::string& storage) {
    for (const char* m : kModels) {
        const std::string top = storage + m + ".top", fresh = storage + m + ".$$$";
        if (!platform::FileExists(fresh)) continue;  // a period without a model keeps its report
        // The current report becomes ".top.bak" before the fresh one takes its name; POSIX rename
        // overwrites an older ".bak".
        if (platform::FileExists(top)) std::rename(top.c_str(), (top + ".bak").c_str());
        std::rename(fresh.c_str(), top.c_str());
    }
}
