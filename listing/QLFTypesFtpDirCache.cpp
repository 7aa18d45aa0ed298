/*
 * Caches built folder listings under the key made by Key, so every lookup, add and removal of one
 * folder meets the same entry. GotListFromCache counts hits, and DeleteLessUsedCachedDir uses
 * those counts to pick what to free. UpdateList counts each entry's TTLSecs down by one per call
 * and frees it when it reaches zero.
 */
#include "listing/QLFTypesFtpDirCache.h"

#include <algorithm>

#include "platform/file_io.h"
#include "platform/path_resolve.h"

std::string TQLFDirCacheList::Key(const std::string& sPath) {
    // A folder removed since cannot be resolved; its lexical form still finds its entry.
    std::string k = platform::ResolvePath(sPath);
    if (k.empty()) k = platform::NormalizePath(sPath);
    // The trailing slash makes "/srv/data" and "/srv/data/" one key.
    return platform::IncludeTrailingSlash(k);
}

bool TQLFDirCacheList::IsPathCached(const std::string& sPath) const {
    const std::string k = Key(sPath);
    return std::any_of(FList.begin(), FList.end(), [&](const TQLFCachedPath& e) { return e.sPath == k; });
}

TQLFDirSnapshotPtr TQLFDirCacheList::GotListFromCache(const std::string& sPath) {
    const std::string k = Key(sPath);
    for (TQLFCachedPath& e : FList)
        if (e.sPath == k) {
            ++e.iHitCount;
            return e.CachedFileList;
        }
    return nullptr;
}

void TQLFDirCacheList::AddNewCache(const std::string& sPath, int32_t ValidityMinutes, TQLFDirSnapshotPtr List) {
    // Minutes become UpdateList calls: 5 minutes gives 300 calls before the entry is freed.
    // Nothing checks for an existing entry with the same key; lookups find the first one.
    FList.push_back(TQLFCachedPath{Key(sPath), ValidityMinutes * 60, 0, std::move(List)});
}

void TQLFDirCacheList::DeleteLessUsedCachedDir() {
    auto least = std::min_element(FList.begin(), FList.end(), [](const TQLFCachedPath& a, const TQLFCachedPath& b) {
        return a.iHitCount < b.iHitCount;
    });
    if (least != FList.end()) FList.erase(least);
}

void TQLFDirCacheList::UpdateList() {
    for (TQLFCachedPath& e : FList) --e.TTLSecs;
    // An entry added with 0 minutes is freed at the first call.
    std::erase_if(FList, [](const TQLFCachedPath& e) { return e.TTLSecs < 1; });
}

void TQLFDirCacheList::RemoveCache(const std::string& sPath) {
    const std::string k = Key(sPath);
    std::erase_if(FList, [&](const TQLFCachedPath& e) { return e.sPath == k; });
}
