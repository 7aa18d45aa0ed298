// The transfer summaries: the downloaded files with their download counts
// (one record a file) and the uploaded files (one record an upload), kept in
// memory on the loop, saved as "path|number|user|date" lines, newest last.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

struct TQLFHitMeter_FileMeter {
    std::string sFile;
    int64_t iHits = 0;  // downloads: completed downloads; uploads: the file's size in bytes
    time_t dtDate = 0;
    std::string sUser;
};

class TQLFHitMeter_SortAndStore {
public:
    // bMergeByFile: the download list (one record a path; names differing in case are
    // different files here).
    // maxRecords bounds the list: beyond it the least used and oldest records go first.
    TQLFHitMeter_SortAndStore(std::string fileName, std::string prettyName, int32_t maxFileSizeMB, size_t maxRecords,
                              bool bMergeByFile);

    void AddDownload(const std::string& path, const std::string& user, time_t when);
    void AddUpload(const std::string& path, int64_t size, const std::string& user, time_t when);

    // An oversized file is renamed to "<file>-<yyyymmdd>" first and the list starts empty.
    void LoadFromFile();
    // The file's text: one line a record, from the last to the first.
    std::string SaveText() const;
    bool SaveToFile() const;  // blocking: for the end and for the command line
    void Clear();

    void SortAZ();
    void SortZA();
    void Sort09();  // most hits first
    void Sort90();
    void SortUser();
    void SortResu();
    void SortDate();  // newest first
    void SortEtad();
    // By the order's name: hits, name, user, date, each also with -up or -down for the other
    // direction. False for a name it does not know (nothing changes).
    bool SortByName(const std::string& order);

    const std::vector<TQLFHitMeter_FileMeter>& Records() const { return FRecords; }
    const std::string& FileName() const { return FFilename; }
    const std::string& PrettyName() const { return FPrettyName; }
    size_t MaxRecords() const { return FMaxRecords; }

    // One stored line; false when it does not parse.
    static bool ParseLine(const std::string& line, TQLFHitMeter_FileMeter* r);
    static std::string FormatLine(const TQLFHitMeter_FileMeter& r);

private:
    template <class Less>
    void SortBy(Less less);
    void Reindex();
    void Bound();

    std::string FFilename, FPrettyName;
    int32_t FMaxFileSizeMB;
    size_t FMaxRecords;
    bool FMergeByFile;
    std::vector<TQLFHitMeter_FileMeter> FRecords;
    std::unordered_map<std::string, size_t> FByFile;  // path -> index (download list)
};
