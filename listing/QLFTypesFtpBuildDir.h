// The text of LIST (long, UNIX-style lines), NLST (names only) and MLSD
// (facts and name, see QLFTypesFtpMachineFacts.h) for one folder or one folder
// and mask, built in memory for the engine to send; and MLST's one line.
//
// Lines end in CR LF: folders first, then files, each group sorted by the
// process locale's collation (strcoll, case-sensitive). A long line is
//   "-rw-r--r--   1 ftp      ftp   " size (11 wide) " Mon DD " ("hh:nn" or
//   year 5 wide) " " name
// Symbolic links stand in for virtual folders. A link appears only when
// FLinkAllowed accepts its resolved target (the target folder, or the folder
// of a file target); otherwise it is left out, so that a link never shows
// anything beyond the session's rights.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ftp/qftp_facts.h"
#include "listing/QLFTypesFtpDirCache.h"
#include "monitor/QLFTypesLinkedOSFile.h"

enum class TQLFListFormat { Names, Long, Machine };

// Params split as LIST and NLST read them: a leading "-word" is the switch
// (only "l" in it matters: long lines), the rest is the folder or mask. MLSD
// has no switches: all of Params is the folder.
struct TQLFListRequest {
    std::string sParamSW;
    std::string sParamDir;
    bool bDetailed = false;   // LIST, or a switch holding "l" in either case
    bool bCacheable = false;  // a bare LIST: the only listing served from or kept in the cache
    TQLFListFormat Format = TQLFListFormat::Names;
};
TQLFListRequest QLFParseListParams(const std::string& Params, TQLFListFormat Format);
inline TQLFListRequest QLFParseListParams(const std::string& Params, bool Detailed) {
    return QLFParseListParams(Params, Detailed ? TQLFListFormat::Long : TQLFListFormat::Names);
}

// A virtual folder of the session: a name and a physical folder, or a path
// starting with "~" for the home folder.
using TQLFListLink = TQLFLinkedOSFile;

using TQLFPathPredicate = std::function<bool(const std::string& physicalDir)>;

struct TQLFListOptions {
    bool bShowHidden = true;  // false: names starting with "." are left out
    bool bLowerCase = false;  // names sent in lower case
    int64_t tNow = 0;         // UTC seconds for the recent-or-old date choice; 0: the clock

    // Whether the session may list the folder (directory access and the
    // list right). Unset: allowed.
    TQLFPathPredicate FCanList;
    // Whether a link's target may be shown (the session's link check).
    // Unset: every link is left out.
    TQLFPathPredicate FLinkAllowed;
    // False for a folder that the session's rights list grants nothing at
    // all; such a folder is left out of its parent's listing. Unset: shown.
    TQLFPathPredicate FDirVisible;
    // The client-visible form of a physical folder (relative mode), used for
    // the target of a link line. Unset: the physical path.
    std::function<std::string(const std::string& physicalDir)> FShowPath;

    // Links shown as UNIX symbolic links ("name -> target") instead of folders.
    bool bTreatAsLinks = false;
    // The session's virtual folders, with the folders that decide where they show.
    std::vector<TQLFListLink> Links;
    // The folder's own links to folders are among Links: they are not listed
    // a second time as plain entries.
    bool bLinksAsVirtualFolders = false;
    std::string sHomeDir;
    std::string sCurrentDir;
    // Told of a virtual folder whose target the session has no right to (for the log).
    std::function<void(const TQLFListLink&)> FOnLinkRefused;

    // A folder whose entries (the folder itself, and with bProtectChildren
    // all below it) never appear: the protected installation folder. Empty: none.
    std::string sProtectedDir;
    bool bProtectChildren = false;

    // MLSD and MLST: the facts the session chose, and the perm letters of a path
    // for this session (a folder when bIsDir). Unset: no perm fact. Asked once per
    // folder for its regular files, whose rights are the folder's.
    QFTP_TMlstFacts iFacts = QFTP_kAllMlstFacts;
    std::function<std::string(const std::string& physicalPath, bool bIsDir)> FPerm;

    // The shared cache, or null when caching is off.
    TQLFDirCacheList* pCache = nullptr;
    int32_t iCacheMaxDirs = 20;
    int32_t iCacheExpiresMinutes = 5;
};

struct TQLFListing {
    std::string sText;        // the complete listing; empty for a refused, missing or empty folder
    bool bCanList = false;    // the listing was allowed
    std::string sMsgToSend;   // always empty: the engine answers 150 and 226 either way
    bool bFromCache = false;
};

// sPath: a folder with a trailing "/" (its contents), or a folder and a mask
// or name ("/srv/ftp/*.txt", "/srv/ftp/a.txt"); empty when the argument was
// refused before. Params as received, for the switch and the cache rule.
// MLSD starts with the folder itself ("cdir", named ".") and its parent ("pdir",
// "..", when FDirVisible grants it), unless a mask was given; it is never cached.
TQLFListing QLFBuildListing(const std::string& sPath, const std::string& Params, const TQLFListOptions& Opts,
                            TQLFListFormat Format);
inline TQLFListing QLFBuildListing(const std::string& sPath, const std::string& Params, const TQLFListOptions& Opts,
                                   bool Detailed) {
    return QLFBuildListing(sPath, Params, Opts, Detailed ? TQLFListFormat::Long : TQLFListFormat::Names);
}

// MLST: the line (without CR LF) of sPath, a folder with a trailing "/" or a
// file, named sShownName; bCurrent: the folder is the session's own ("cdir").
// Asked as LIST of sPath would ask, and empty wherever LIST would show nothing
// of it (refused, missing, hidden, protected).
TQLFListing QLFBuildMachineEntry(const std::string& sPath, const std::string& sShownName, bool bCurrent,
                                 const TQLFListOptions& Opts);

// The symbolic links to folders inside sDir whose targets FLinkAllowed
// accepts, as virtual folders (targets resolved, with a trailing "/"): how
// the home folder's links can be shown in every folder (Links above). The
// listed folder's own links need not be passed: the listing finds them.
std::vector<TQLFListLink> QLFFolderLinks(const std::string& sDir, const TQLFPathPredicate& FLinkAllowed);

// The long-format text before the name of one entry, trailing blank included.
std::string QLFLongText(bool bIsDir, const std::string& sName, int64_t iSize, int64_t tModified, int64_t tNow);

// The text of a link line, and of a virtual folder whose target is gone.
inline constexpr const char* kQLFLinkText = "lrwxr-xr-x   1 ftp      ftp             0 Jan  1  1980 ";
inline constexpr const char* kQLFMissingDirText = "drwxr-xr-x   1 ftp      ftp             0 Jan  1  1980 ";
