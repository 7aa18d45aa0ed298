// The access checks asked before a command touches the file system. They are
// the only gate between a client and the disk, so every decision is made on
// the resolved path (platform::ResolvePath), whatever its spelling:
// - a path is compared as the kernel would reach it: "." / ".." / "//" and
//   trailing "/" do not matter, and symbolic links count by their targets,
//   for the checked path and for every entry of the list alike;
// - comparison is exact (case-sensitive) on whole components: an entry for
//   /srv/ftp/pub/ neither grants /srv/ftp/public nor /srv/ftp/Pub;
// - a relative path, an unresolvable one (link loop, unreadable folder) or an
//   unusable one (QLFIsUsablePath) is refused by every check;
// - a file is judged by its resolved path, so a link to a file outside the
//   granted folders is refused even where the link itself lies inside.
#pragma once

#include <functional>
#include <string>

#include "accounts/QLFTypesAccessRights.h"
#include "config/QLFTypesINIStorage.h"
#include "platform/path_resolve.h"

// True (refuse) when the path has a dot directly before "/" or ends in "/."
// or "/..": a parent- or same-folder step, refused before anything else by
// every check except CheckLinkAccess (which judges the resolved target only).
bool QLFCheckDblDotPath(const std::string& path);

// False for a name that could not live on Windows too: a ":", one of
// < > " |, a byte below 32, or a component named like a device (CON, NUL,
// CLOCK$, COM1 ... LPT9, any case).
bool QLFIsUsablePath(const std::string& path);

// Banned-file rules ("+mask" allows, "-mask" denies, anything else counts as
// a deny rule that matches nothing): the account's list followed by the
// group's. True when the file is banned. An invalid mask throws EQLFInvalidMask.
bool QLFCheckBannedFile(const std::string& sFile, const TQLFStringList& slBannedFileList);
// True when the file matches at least one mask (ratio-free files).
bool QLFCheckFileFree(const std::string& sFile, const TQLFStringList& slFreeFilesMask);

// The checks of one session over its merged directory list (entry 0 is the
// home directory). Holds a reference: the list must outlive the object.
class TQLFAccessChecks {
public:
    explicit TQLFAccessChecks(const TQLFDirAccessRightsList& Directories);

    // Stands in for the CD-ROM test of the checks that write or remove:
    // platform::IsOnReadOnlyFileSystem unless replaced.
    std::function<bool(const std::string&)> IsReadOnlyMedia;

    // The deepest entry above the directory decides (it needs dSubDir); an
    // entry for the directory itself decides at once when bDoSameDirCheck.
    // An empty required set then asks for any right at all.
    bool CheckAccessRights(const std::string& sDirToCheck, TQLFAccessRights QLFAccessRightsCONST,
                           bool bDoSameDirCheck) const;

    bool CheckDIRAccess(const std::string& sDir) const;
    bool CheckLinkAccess(const std::string& sDir) const;
    // A folder above an entry that grants something: clients that walk an
    // absolute path one folder at a time pass through it. Nothing else is
    // allowed there, since every other check asks for rights it has none of.
    bool CheckWayToEntry(const std::string& sDir) const;
    bool CheckLIST(const std::string& sPath) const;
    bool CheckMAKEDir(const std::string& sDir) const;
    bool CheckDELEDir(const std::string& sDir) const;
    bool CheckRETRFile(const std::string& sFile) const;
    bool CheckSTORFile(const std::string& sFile) const;
    bool CheckAPPEFile(const std::string& sFile) const;
    bool CheckDELEFile(const std::string& sFile) const;
    // The decisions for any name directly in the folder sDir, whether it exists or
    // not: CheckRETRFile and the other file checks (right fRead, fWrite, fDelete,
    // fAppend) of a regular file there, and CheckMAKEDir (dMake) and CheckDELEDir
    // (dDelete) of a folder there that is no entry itself. A listing asks once per
    // folder instead of once per name.
    bool CheckChildFile(const std::string& sDir, TQLFAccessRight right) const;
    bool CheckChildDir(const std::string& sDir, TQLFAccessRight right) const;

private:
    // One resolver for every check made through this object: a hook's checks of
    // one path (folder, then file) look each component up once. Objects live for
    // one decision, so the file system does not change under the memo.
    using Resolver = platform::PathResolver;
    // The resolved path (no trailing "/"); empty when it must be refused.
    static std::string Resolved(Resolver& r, const std::string& sPath);
    bool Decide(Resolver& r, const std::string& resolvedDir, TQLFAccessRights required, bool bDoSameDirCheck) const;
    bool IsEntry(Resolver& r, const std::string& resolvedDir) const;
    bool ReadOnly(const std::string& path) const;
    bool CheckFile(const std::string& sFile, TQLFAccessRight right, bool bWrites) const;
    // The file decision once the file's folder is resolved (no trailing "/").
    bool CheckFileInFolder(Resolver& r, const std::string& resolvedFile, const std::string& folder,
                           TQLFAccessRight right, bool bWrites) const;

    const TQLFDirAccessRightsList& FDirectories;
    mutable Resolver FResolver;
};
