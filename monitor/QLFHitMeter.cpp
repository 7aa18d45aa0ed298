/*
 * Keeps download and upload records in memory, bounded in count, and loads and saves them as one
 * "file|number|user|time" line per record. AddDownload finds an already recorded path through
 * FByFile, a map from path to index into FRecords, and counts one more hit on it. Any step that
 * moves records (Bound, the sorts, a load) rebuilds that map with Reindex, which fills it only
 * when FMergeByFile is set. Uploads always add a record whose number is the byte size rather than
 * a hit count.
 */
#include "monitor/QLFHitMeter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "config/QLFTypesScheduler.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// A name with a separator or a line break would make a line of its own in the file.
std::string Field(std::string s) {
    for (char& c : s)
        if (c == '|' || c == '\r' || c == '\n') c = '_';
    return s;
}

}  // namespace

TQLFHitMeter_SortAndStore::TQLFHitMeter_SortAndStore(std::string fileName, std::string prettyName,
                                                     int32_t maxFileSizeMB, size_t maxRecords, bool bMergeByFile)
    : FFilename(std::move(fileName)),
      FPrettyName(std::move(prettyName)),
      FMaxFileSizeMB(maxFileSizeMB),
      FMaxRecords(std::max<size_t>(maxRecords, 1)),
      FMergeByFile(bMergeByFile) {}

void TQLFHitMeter_SortAndStore::AddDownload(const std::string& rawPath, const std::string& rawUser, time_t when) {
    const std::string path = Field(rawPath), user = Field(rawUser);
    // The index is the position a new record would take; emplace leaves an existing entry as it
    // was, and added tells which case holds.
    auto [it, added] = FByFile.emplace(path, FRecords.size());
    if (!added) {
        TQLFHitMeter_FileMeter& r = FRecords[it->second];
        ++r.iHits;
        // A repeat download moves the record's date and user to the latest transfer.
        r.dtDate = when;
        r.sUser = user;
        return;
    }
    // Only a new record can push the count past the bound, so only this path calls Bound.
    FRecords.push_back({path, 1, when, user});
    Bound();
}

void TQLFHitMeter_SortAndStore::AddUpload(const std::string& path, int64_t size, const std::string& user, time_t when) {
    // The size goes into the hits field; with FMergeByFile set, Bound ranks uploads by that size.
    FRecords.push_back({Field(path), size, when, Field(user)});
    Bound();
}

// Beyond the bound a hundredth of it goes at once, so the cost stays small per transfer:
// the fewest hits first (downloads), then the oldest.
void TQLFHitMeter_SortAndStore::Bound() {
    if (FRecords.size() <= FMaxRecords) return;
    // Example: FMaxRecords 1000 with 1001 records drops 1 + 10 = 11, leaving 990, so the next 10
    // additions trim nothing.
    const size_t drop = FRecords.size() - FMaxRecords + FMaxRecords / 100;
    std::vector<size_t> order(FRecords.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // nth_element puts the drop lowest-ranked records first without sorting the rest. Ties on date
    // fall back to the index, so the order is strict and the result repeatable.
    std::nth_element(order.begin(), order.begin() + ptrdiff_t(drop - 1), order.end(), [&](size_t a, size_t b) {
        const TQLFHitMeter_FileMeter &x = FRecords[a], &y = FRecords[b];
        if (FMergeByFile && x.iHits != y.iHits) return x.iHits < y.iHits;
        return x.dtDate != y.dtDate ? x.dtDate < y.dtDate : a < b;
    });
    std::vector<bool> gone(FRecords.size());
    for (size_t i = 0; i < drop; ++i) gone[order[i]] = true;
    size_t w = 0;
    // Survivors keep their relative order as they are packed toward the front.
    for (size_t i = 0; i < FRecords.size(); ++i) {
        if (gone[i]) continue;
        if (w != i) FRecords[w] = std::move(FRecords[i]);  // never onto itself: a moved-onto-itself name is lost
        ++w;
    }
    FRecords.resize(w);
    // Positions changed, so the path map is rebuilt.
    Reindex();
}

void TQLFHitMeter_SortAndStore::Reindex() {
    FByFile.clear();
    // Without merging, the map stays empty.
    if (!FMergeByFile) return;
    for (size_t i = 0; i < FRecords.size(); ++i) FByFile.emplace(FRecords[i].sFile, i);
}

void TQLFHitMeter_SortAndStore::Clear() {
    FRecords.clear();
    FByFile.clear();
}

std::string TQLFHitMeter_SortAndStore::FormatLine(const TQLFHitMeter_FileMeter& r) {
    tm t{};
    localtime_r(&r.dtDate, &t);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    // Line form: path|hits|user|YYYY-MM-DD HH:MM:SS in local time. Field has already replaced any
    // '|' in path and user, so the line splits back at its first three bars.
    return r.sFile + "|" + std::to_string(r.iHits) + "|" + r.sUser + "|" + when;
}

bool TQLFHitMeter_SortAndStore::ParseLine(const std::string& line, TQLFHitMeter_FileMeter* r) {
    const size_t a = line.find('|');
    const size_t b = a == std::string::npos ? a : line.find('|', a + 1);
    const size_t c = b == std::string::npos ? b : line.find('|', b + 1);
    // A line needs three bars and a non-empty path; the time is everything after the third bar.
    if (c == std::string::npos || a == 0) return false;
    const std::string number = line.substr(a + 1, b - a - 1);
    char* end = nullptr;
    const long long hits = std::strtoll(number.c_str(), &end, 10);
    // The hit field must parse whole as a base-10 number and must not be negative.
    if (number.empty() || *end || hits < 0) return false;
    const std::string when = text::Trim(line.substr(c + 1));
    tm t{};
    int sec = 0;
    if (!QLFCronParseDate(when, &t.tm_year, &t.tm_mon, &t.tm_mday) || !QLFCronParseTime(when, &t.tm_hour, &t.tm_min))
        return false;
    const size_t lastColon = when.rfind(':');
    // Seconds are read only when the time holds two colons, from after the last one: "12:30:45"
    // gives 45, while "12:30" leaves 0.
    if (lastColon != std::string::npos && when.find(':') != lastColon) sec = std::atoi(when.c_str() + lastColon + 1);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_sec = std::clamp(sec, 0, 59);
    // -1 lets mktime decide daylight saving time from the date itself.
    t.tm_isdst = -1;
    r->sFile = line.substr(0, a);
    r->iHits = hits;
    r->sUser = line.substr(b + 1, c - b - 1);
    r->dtDate = mktime(&t);
    return true;
}

void TQLFHitMeter_SortAndStore::LoadFromFile() {
    Clear();
    struct stat st{};
    // Sizes compare in whole megabytes, rounded down. With a limit of 5, a 5.9 MB file stays; a 6
    // MB file is set aside under a "-yyyymmdd" name, and the meter starts empty.
    if (stat(FFilename.c_str(), &st) == 0 && st.st_size / 1024 / 1024 > FMaxFileSizeMB) {
        const time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        char day[16];
        std::strftime(day, sizeof day, "%Y%m%d", &t);
        std::rename(FFilename.c_str(), (FFilename + "-" + day).c_str());  // a failed rename loads it as it is
    }
    std::string data;
    if (!platform::ReadWholeFile(FFilename, &data)) return;
    for (const std::string& raw : text::Lines(data)) {
        const std::string line = text::Trim(raw);
        TQLFHitMeter_FileMeter r;
        if (!line.empty() && ParseLine(line, &r)) FRecords.push_back(std::move(r));
    }
    Reindex();
    // A file written under a larger bound is trimmed right after loading.
    Bound();
}

std::string TQLFHitMeter_SortAndStore::SaveText() const {
    std::string out;
    // Records are written last one first.
    for (size_t i = FRecords.size(); i-- > 0;) out += FormatLine(FRecords[i]) + "\r\n";
    return out;
}

bool TQLFHitMeter_SortAndStore::SaveToFile() const {
    // A failure to create the folder shows up as the write failing.
    platform::ForceDirectories(platform::ExtractFileDir(FFilename));
    return platform::WriteFileAtomic(FFilename, SaveText(), 0644);
}

template <class Less>
void TQLFHitMeter_SortAndStore::SortBy(Less less) {
    std::sort(FRecords.begin(), FRecords.end(), less);
    // Sorting moves records, so the path map is rebuilt.
    Reindex();
}

using R = TQLFHitMeter_FileMeter;
void TQLFHitMeter_SortAndStore::SortAZ() { SortBy([](const R& a, const R& b) { return a.sFile < b.sFile; }); }
void TQLFHitMeter_SortAndStore::SortZA() { SortBy([](const R& a, const R& b) { return a.sFile > b.sFile; }); }
// Most hits first; Sort90 gives the reverse.
void TQLFHitMeter_SortAndStore::Sort09() { SortBy([](const R& a, const R& b) { return a.iHits > b.iHits; }); }
void TQLFHitMeter_SortAndStore::Sort90() { SortBy([](const R& a, const R& b) { return a.iHits < b.iHits; }); }
void TQLFHitMeter_SortAndStore::SortUser() { SortBy([](const R& a, const R& b) { return a.sUser < b.sUser; }); }
void TQLFHitMeter_SortAndStore::SortResu() { SortBy([](const R& a, const R& b) { return a.sUser > b.sUser; }); }
// Newest first; SortEtad gives the reverse.
void TQLFHitMeter_SortAndStore::SortDate() { SortBy([](const R& a, const R& b) { return a.dtDate > b.dtDate; }); }
void TQLFHitMeter_SortAndStore::SortEtad() { SortBy([](const R& a, const R& b) { return a.dtDate < b.dtDate; }); }

// An unknown word leaves the order untouched and returns false.
bool TQLFHitMeter_SortAndStore::SortByName(const std::string& order) {
    using Sort = void (TQLFHitMeter_SortAndStore::*)();
    static const std::pair<const char*, Sort> kOrders[] = {
        {"hits", &TQLFHitMeter_SortAndStore::Sort09}, {"hits-up", &TQLFHitMeter_SortAndStore::Sort90},
        {"name", &TQLFHitMeter_SortAndStore::SortAZ}, {"name-down", &TQLFHitMeter_SortAndStore::SortZA},
        {"user", &TQLFHitMeter_SortAndStore::SortUser}, {"user-down", &TQLFHitMeter_SortAndStore::SortResu},
        {"date", &TQLFHitMeter_SortAndStore::SortDate}, {"date-up", &TQLFHitMeter_SortAndStore::SortEtad}};
    for (const auto& [word, sort] : kOrders)
        if (order == word) {
            (this->*sort)();
            return true;
        }
    return false;
}
