// Built listings of whole folders, kept a few minutes so that repeated bare
// LIST commands on busy folders skip the enumeration and the formatting.
// Main thread only: no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One folder's listing as built: its complete lines, folders first and then
// files, each group sorted. Read-only once built, so the cache and every
// listing that uses it share one copy. What depends on the session (hidden
// files, folders without rights, symbolic links) is decided when it is sent.
struct TQLFDirSnapshot {
    struct TLine {
        size_t iOffset = 0;        // into sLines
        uint32_t iLength = 0;      // including CR LF
        uint32_t iNameOffset = 0;  // from iOffset to the name
        bool bIsHidden = false;
    };
    std::string sLines;
    std::vector<TLine> Lines;
    size_t iDirCount = 0;              // Lines[0, iDirCount) are folders
    std::vector<std::string> slLinks;  // symbolic links of the folder, as named on disk
    std::vector<std::string> slDiskNames;  // names as on disk, only when the lines hold them lower-cased
    bool bDetailed = false;
    bool bLowerCase = false;
    bool bHasHidden = false;  // some line is a hidden entry

    std::string_view Line(const TLine& l) const { return std::string_view(sLines).substr(l.iOffset, l.iLength); }
    std::string_view Name(const TLine& l) const {
        return std::string_view(sLines).substr(l.iOffset + l.iNameOffset, l.iLength - l.iNameOffset - 2);
    }
    std::string DiskName(size_t i) const { return slDiskNames.empty() ? std::string(Name(Lines[i])) : slDiskNames[i]; }
};
using TQLFDirSnapshotPtr = std::shared_ptr<const TQLFDirSnapshot>;

struct TQLFCachedPath {
    std::string sPath;       // the folder, resolved, with a trailing "/"
    int32_t TTLSecs = 0;     // seconds of validity left
    int64_t iHitCount = 0;   // times served
    TQLFDirSnapshotPtr CachedFileList;
};

// The process-wide cache. Paths are compared as the kernel reaches them:
// symbolic links resolved, exact letter case (a case-sensitive file system
// holds /srv/Data and /srv/data as two folders).
class TQLFDirCacheList {
public:
    bool IsPathCached(const std::string& sPath) const;
    // The first entry for the folder, its hit count raised; null when none.
    TQLFDirSnapshotPtr GotListFromCache(const std::string& sPath);
    void AddNewCache(const std::string& sPath, int32_t ValidityMinutes, TQLFDirSnapshotPtr List);
    // Frees the entry with the fewest hits, the earliest among equals.
    void DeleteLessUsedCachedDir();
    // One second of aging: entries whose time ran out are freed.
    void UpdateList();
    // After a change of the folder's contents through this server.
    void RemoveCache(const std::string& sPath);
    void EraseList() { FList.clear(); }

    int Count() const { return int(FList.size()); }
    const std::vector<TQLFCachedPath>& Entries() const { return FList; }  // the console's view

    static std::string Key(const std::string& sPath);

private:
    std::vector<TQLFCachedPath> FList;  // insertion order
};
