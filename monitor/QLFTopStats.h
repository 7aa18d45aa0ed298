// The top-statistics report: per account, the bytes moved today, this week,
// this month and in all time, summed from a copy of the usage log, written to
// "qfftpserver-topstat.ini" and rendered through the "Top-*.mdl" models.
// Build runs off the loop; Finish puts the reports in place on it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

struct TTopStatEntry {
    std::string Name;
    int64_t BUP = 0, BDOWN = 0, TIMEUPLOADING = 0, TIMEDOWNLOADING = 0;
};

struct TQLFTopStatsRun {
    std::string sUsageLog;   // the per-connection usage log
    std::string sTopStat;    // "qfftpserver-topstat.ini"
    std::string sStorage;    // where the models and reports are, with a trailing "/"
    std::string sExcluded;   // ";guest;anonymous;"
    time_t now = 0;
    std::vector<std::pair<int, std::string>> logLines;  // kind and text, for the loop to log
};

// Steps of the worker: sums, the topstat file, the rendered ".$$$" files.
void QLFTopStatsBuild(TQLFTopStatsRun& run);
// On the loop afterwards: each ".top" kept as ".top.bak" and replaced by its ".$$$".
void QLFTopStatsFinish(const std::string& storageDir);
// The four periods' sums of one usage log text (exposed for the tests).
void QLFTopStatsSum(const std::string& usageText, const std::string& excluded, time_t now,
                    std::vector<TTopStatEntry> (&periods)[4]);
