/*
 * Answers, from resolved paths only, whether a session's directory list permits a command on a
 * folder or a file, next to free helpers that refuse dot steps, unusable names and banned files. A
 * member check typically refuses dot steps, resolves its path through the shared memoizing
 * FResolver (Resolved also rejects unusable names), and hands the folder in slash-ended form to
 * Decide, which resolves every entry through the same resolver. Decide lets the deepest entry
 * strictly above the folder rule, with dSubDir required, unless the same-dir check is on and finds
 * an entry for the folder itself. Checks that write or remove ask IsReadOnlyMedia before deciding.
 */
#include "accounts/QLFTypesAccessChecks.h"

#include "accounts/QLFFileMasks.h"
#include "platform/path_resolve.h"
#include "platform/text.h"

namespace {

// Compared whole against each path component, in any case, so "con" is refused while "con.txt"
// passes.
constexpr const char* kDeviceNames[] = {"CON",  "AUX",  "NUL",  "CLOCK$", "CONFIG$", "PRN",  "COM1", "COM2",
                                        "COM3", "COM4", "COM5", "COM6",   "COM7",    "COM8", "COM9", "LPT1",
                                        "LPT2", "LPT3", "LPT4", "LPT5",   "LPT6",    "LPT7", "LPT8", "LPT9"};

// Gives the folder form every comparison uses: "/srv/ftp" becomes "/srv/ftp/", a path already
// ending in "/" is kept, and an empty one becomes "/".
std::string WithSlash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// Keeps the trailing slash, so the result is already in folder form: "/srv/ftp/a.txt" gives
// "/srv/ftp/", and "/a" gives "/".
std::string ParentDir(const std::string& resolved) {
    size_t slash = resolved.rfind('/');
    return slash == 0 ? "/" : resolved.substr(0, slash + 1);
}

}  // namespace

// Plain substring tests on the unresolved text: "./" also catches "../" and a name ending in a
// dot, as in "a./b".
bool QLFCheckDblDotPath(const std::string& path) {
    return path.find("./") != std::string::npos || path.ends_with("/.") || path.ends_with("/..") || path == "." ||
           path == "..";
}

bool QLFIsUsablePath(const std::string& path) {
    for (char c : path)
        if (uint8_t(c) < 32 || std::string(":<>\"|").find(c) != std::string::npos) return false;
    size_t i = 0;
    // Runs up to i == size so the last component, even an empty one after a trailing "/", is
    // tested too; i = size + 1 ends the loop.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string_view name = std::string_view(path).substr(i, j - i);
        for (const char* dev : kDeviceNames)
            if (platform::text::SameText(name, dev)) return false;
        i = j + 1;
    }
    return true;
}

bool QLFCheckBannedFile(const std::string& sFile, const TQLFStringList& slBannedFileList) {
    if (slBannedFileList.Count() == 0) return false;
    if (platform::ResolvePath(sFile).empty()) return true;  // cannot tell where it lands: refuse
    int allowRules = 0, denyRules = 0;
    bool matchesAllow = false, matchesDeny = false;
    for (const std::string& rule : slBannedFileList.Items) {
        char sign = rule.empty() ? '\0' : rule[0];
        if (sign == '+') {
            ++allowRules;
            matchesAllow = matchesAllow || QLFMatchesFileMask(sFile, rule.substr(1));
        } else {
            ++denyRules;
            // A rule with neither sign raises denyRules without ever matching, so a list made only
            // of such rules allows everything.
            matchesDeny = matchesDeny || (sign == '-' && QLFMatchesFileMask(sFile, rule.substr(1)));
        }
    }
    // Any allow rule makes a match required, and any matching deny rule bans: with one allow rule
    // that the file does not match, it is banned even when no deny rule exists.
    bool allowed = (allowRules == 0 || matchesAllow) && (denyRules == 0 || !matchesDeny);
    return !allowed;
}

bool QLFCheckFileFree(const std::string& sFile, const TQLFStringList& slFreeFilesMask) {
    if (sFile.empty()) return false;
    for (const std::string& mask : slFreeFilesMask.Items)
        if (QLFMatchesFileMask(sFile, mask)) return true;
    return false;
}

// --- TQLFAccessChecks ------------------------------------------------------------

TQLFAccessChecks::TQLFAccessChecks(const TQLFDirAccessRightsList& Directories)
    : IsReadOnlyMedia(platform::IsOnReadOnlyFileSystem), FDirectories(Directories) {}

// Names are vetted before the resolver sees them, so an unusable name is refused without a call to
// Resolve.
std::string TQLFAccessChecks::Resolved(Resolver& r, const std::string& sPath) {
    return QLFIsUsablePath(sPath) ? r.Resolve(sPath) : "";
}

bool TQLFAccessChecks::Decide(Resolver& r, const std::string& P, TQLFAccessRights required,
                              bool bDoSameDirCheck) const {
    // best is the length of the deepest ancestor entry seen so far; while it stays 0 no ancestor
    // was found and result stays false.
    size_t best = 0;
    bool result = false;
    for (const TQLFDirAccessRights& entry : FDirectories.Entries) {
        std::string E = entry.sDir.empty() ? "" : r.Resolve(entry.sDir);
        if (E.empty()) continue;  // an entry that leads nowhere grants nothing
        E = WithSlash(E);
        const TQLFAccessRights& rights = entry.QLFAccessRights;
        // Both sides end in "/", so a strict prefix is a whole-component ancestor: "/srv/pub/"
        // covers "/srv/pub/x/" but not "/srv/public/".
        if (E.size() < P.size() && P.compare(0, E.size(), E) == 0) {
            if (E.size() > best) {  // ties go to the first entry
                // Entries "/srv/" RLS and "/srv/pub/" RL with P "/srv/pub/x/": the 9-character
                // "/srv/pub/" is deeper and lacks S, so the answer is false despite the grant on
                // "/srv/".
                result = rights.Has(dSubDir) && rights.Contains(required);
                best = E.size();
            }
        } else if (bDoSameDirCheck && P == E) {
            // The folder's own entry needs no dSubDir and overwrites any ancestor result already
            // set; the break leaves later entries unconsulted.
            result = required.Empty() ? !rights.Empty() : rights.Contains(required);
            break;
        }
    }
    return result;
}

bool TQLFAccessChecks::IsEntry(Resolver& r, const std::string& P) const {
    for (const TQLFDirAccessRights& entry : FDirectories.Entries) {
        std::string E = entry.sDir.empty() ? "" : r.Resolve(entry.sDir);
        if (!E.empty() && WithSlash(E) == P) return true;
    }
    return false;
}

bool TQLFAccessChecks::ReadOnly(const std::string& path) const { return IsReadOnlyMedia && IsReadOnlyMedia(path); }

bool TQLFAccessChecks::CheckAccessRights(const std::string& sDirToCheck, TQLFAccessRights QLFAccessRightsCONST,
                                         bool bDoSameDirCheck) const {
    Resolver& r = FResolver;
    std::string R = Resolved(r, sDirToCheck);
    return !R.empty() && Decide(r, WithSlash(R), QLFAccessRightsCONST, bDoSameDirCheck);
}

bool TQLFAccessChecks::CheckDIRAccess(const std::string& sDir) const {
    // With an empty required set an ancestor must carry dSubDir, while the folder's own entry
    // passes with any right at all.
    return !QLFCheckDblDotPath(sDir) && CheckAccessRights(sDir, {}, true);
}

bool TQLFAccessChecks::CheckWayToEntry(const std::string& sDir) const {
    if (QLFCheckDblDotPath(sDir)) return false;
    Resolver& r = FResolver;
    std::string R = Resolved(r, sDir);
    // Only an existing directory can be passed through; a file or a missing path is refused.
    if (R.empty() || platform::GetPathKind(R) != platform::PathKind::Directory) return false;
    const std::string P = WithSlash(R);
    for (const TQLFDirAccessRights& entry : FDirectories.Entries) {
        if (entry.sDir.empty() || entry.QLFAccessRights.Empty()) continue;
        const std::string E = r.Resolve(entry.sDir);
        if (E.empty()) continue;
        // True when P is a strict prefix of an entry: "/srv/" leads to an entry "/srv/ftp/pub/",
        // while P equal to the entry does not count here.
        if (P.size() < WithSlash(E).size() && WithSlash(E).compare(0, P.size(), P) == 0) return true;
    }
    return false;
}

bool TQLFAccessChecks::CheckLinkAccess(const std::string& sDir) const { return CheckAccessRights(sDir, {}, true); }

bool TQLFAccessChecks::CheckLIST(const std::string& sPath) const {
    if (QLFCheckDblDotPath(sPath)) return false;
    Resolver& r = FResolver;
    std::string R = Resolved(r, sPath);
    if (R.empty() || !Decide(r, WithSlash(R), {}, true)) return false;  // CheckDIRAccess of the path itself
    // A file is listed through its parent folder, a folder through itself; a missing path is not a
    // directory and fails the next test.
    std::string folder = platform::GetPathKind(R) == platform::PathKind::File ? ParentDir(R) : WithSlash(R);
    return platform::GetPathKind(folder) == platform::PathKind::Directory && Decide(r, folder, {dList}, true);
}

bool TQLFAccessChecks::CheckMAKEDir(const std::string& sDir) const {
    if (QLFCheckDblDotPath(sDir)) return false;
    Resolver& r = FResolver;
    std::string R = Resolved(r, sDir);
    // The path must not exist yet; the new folder's own entry decides if one exists, otherwise an
    // ancestor with dSubDir and dMake.
    return !R.empty() && !ReadOnly(R) && platform::GetPathKind(R) == platform::PathKind::None &&
           Decide(r, WithSlash(R), {dMake}, true);
}

// Without the same-dir check only folders above decide, so removal needs dSubDir and dDelete on an
// ancestor; existence is not tested.
bool TQLFAccessChecks::CheckDELEDir(const std::string& sDir) const {
    if (QLFCheckDblDotPath(sDir)) return false;
    Resolver& r = FResolver;
    std::string R = Resolved(r, sDir);
    // An entry is never removed, not even through a right on a folder above it.
    return !R.empty() && !ReadOnly(R) && !IsEntry(r, WithSlash(R)) && Decide(r, WithSlash(R), {dDelete}, false);
}

bool TQLFAccessChecks::CheckFile(const std::string& sFile, TQLFAccessRight right, bool bWrites) const {
    // A path ending in "/" names a folder, never a file.
    if (QLFCheckDblDotPath(sFile) || sFile.empty() || sFile.back() == '/') return false;
    Resolver& r = FResolver;
    std::string resolved = Resolved(r, sFile);
    // The root has no parent folder to judge it by, so it is never taken as a file.
    if (resolved.empty() || resolved == "/") return false;
    return CheckFileInFolder(r, resolved, ParentDir(resolved), right, bWrites);
}

bool TQLFAccessChecks::CheckFileInFolder(Resolver& r, const std::string& resolvedFile, const std::string& folder,
                                         TQLFAccessRight right, bool bWrites) const {
    // Reads skip the read-only test, so a file on read-only media can still be fetched.
    if (bWrites && ReadOnly(resolvedFile)) return false;
    // A folder granted a right can also be entered, so one decision covers both.
    return platform::GetPathKind(folder) == platform::PathKind::Directory && Decide(r, folder, {right}, true);
}

bool TQLFAccessChecks::CheckChildFile(const std::string& sDir, TQLFAccessRight right) const {
    if (QLFCheckDblDotPath(sDir)) return false;
    Resolver& r = FResolver;
    const std::string R = Resolved(r, sDir);
    if (R.empty()) return false;
    const bool writes = right != fRead;
    // R with a slash is the folder ParentDir gives for any name inside it; the read-only test is
    // made on the folder itself.
    return CheckFileInFolder(r, R, WithSlash(R), right, writes);
}

bool TQLFAccessChecks::CheckChildDir(const std::string& sDir, TQLFAccessRight right) const {
    if (QLFCheckDblDotPath(sDir)) return false;
    Resolver& r = FResolver;
    const std::string R = Resolved(r, sDir);
    if (R.empty() || ReadOnly(R)) return false;
    // One level below R, where no entry can be: every entry at R or above counts
    // as a folder above, as it does for a real child.
    const std::string child = WithSlash(R) + "/";
    return Decide(r, child, {right}, false);
}

// Only RETR passes bWrites false; STOR, APPE and DELE are refused on read-only media.
bool TQLFAccessChecks::CheckRETRFile(const std::string& sFile) const { return CheckFile(sFile, fRead, false); }
bool TQLFAccessChecks::CheckSTORFile(const std::string& sFile) const { return CheckFile(sFile, fWrite, true); }
bool TQLFAccessChecks::CheckAPPEFile(const std::string& sFile) const { return CheckFile(sFile, fAppend, true); }
bool TQLFAccessChecks::CheckDELEFile(const std::string& sFile) const { return CheckFile(sFile, fDelete, true); }
