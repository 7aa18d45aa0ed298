/*
 * Answers a listing command for one session. The requested folder is resolved through the
 * session's paths. A set of list options is filled from the session's rights, tweaks and virtual
 * folders and from the settings. One builder then writes the text into the data stream. The access
 * checks are read once per call and the option callbacks consult them, while the shared folder
 * cache is passed in only when the settings enable it.
 */
#include "app/QLFHostListings.h"

#include "accounts/QLFPermFacts.h"
#include "listing/QLFTypesFtpBuildDir.h"
#include "listing/QLFTypesFtpBuildDirVFS.h"
#include "platform/file_io.h"

namespace {

// Maps the engine's format to the builder's: names and long keep their kind, and any other value,
// the single-entry format included, becomes Machine.
TQLFListFormat FormatOf(QFTP_TListFormat f) {
    switch (f) {
        case QFTP_listNames: return TQLFListFormat::Names;
        case QFTP_listLong: return TQLFListFormat::Long;
        default: return TQLFListFormat::Machine;
    }
}

}  // namespace

void TQLFHostListings::BuildDirectory(QFTP_TFtpCtrlSocket* Client, std::string& Params, QFTP_TStream* Stream,
                                      QFTP_TListFormat Format, std::string& MsgToSend, bool& CanList) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // A socket with no session behind it gets nothing written, and CanList and MsgToSend stay as
    // the caller set them.
    if (!u) return;
    TQLFSettings& set = C.Settings();
    const TQLFListFormat format = FormatOf(Format);
    const TQLFListRequest req = QLFParseListParams(Params, format);
    std::string path = platform::IncludeTrailingSlash(Client->Directory());
    if (!req.sParamDir.empty()) {
        bool link = false;
        FPaths.BuildFilePath(Client, Client->Directory(), req.sParamDir, path, link);
    }
    const TQLFAccessChecks checks = u->Checks();
    TQLFListOptions o;
    o.bShowHidden = !u->FTweakDontShowHiddenFiles;
    o.bLowerCase = set.OptionsLowerCaseAllDirsAndFiles();
    // These callbacks hold a reference to the local checks, so the options are only good for the
    // length of this call.
    o.FCanList = [&checks](const std::string& d) { return checks.CheckDIRAccess(d) && checks.CheckLIST(d); };
    o.FLinkAllowed = [&checks](const std::string& d) { return checks.CheckLinkAccess(d); };
    o.FDirVisible = [&checks](const std::string& d) { return checks.CheckLinkAccess(d); };
    o.iFacts = Client->MlstFacts;
    o.FPerm = [&checks](const std::string& p, bool isDir) {
        return isDir ? QLFFolderPermFacts(checks, p) : QLFFilePermFacts(checks, p);
    };
    if (FPaths.RelativeMode(Client))
        o.FShowPath = [this, Client](const std::string& d) { return FPaths.Shown(Client, d); };
    o.sHomeDir = Client->HomeDir();
    o.sCurrentDir = Client->Directory();
    // Cuts after the last slash: a folder path with its trailing slash stays whole, and a file
    // path such as /a/b.txt gives /a/.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (u->FVFSSystemEnabled && o.FCanList(folder)) {
        FPaths.BuildSessionLinks(Client, folder);
        o.Links = u->QLFLinkedOSFileList_StaticLinks;
        o.bTreatAsLinks = u->FVFSTreatAsLinksEnabled;
        // Where the folder's links show as virtual folders, they show only so.
        o.bLinksAsVirtualFolders = u->FVFSResolveLinkFilesEnabled &&
                                   (u->FVFSTreatAsLinksEnabled || folder == platform::IncludeTrailingSlash(o.sHomeDir));
        o.FOnLinkRefused = [this, Client, u](const TQLFListLink& link) {
            C.Log(Client, QLFLogAction_ERROR_USER, QLFRefusedLinkText(link, u->FAccountName));
        };
    }
    if (set.OptionsProtectInstallDir()) {
        o.sProtectedDir = C.Files().ExeDir();
        o.bProtectChildren = set.OptionsProtectInstallDirChildren();
    }
    if (set.DirCacheEnabled()) {
        o.pCache = &FDirCache;
        o.iCacheMaxDirs = set.DirCacheMaxCachedDirs();
        o.iCacheExpiresMinutes = set.DirCacheExpiresAfter();
    }
    // It counts as the current folder when no folder was named or the named one resolves to it.
    const bool current = req.sParamDir.empty() || path == Client->Directory();
    const TQLFListing l = Format == QFTP_listEntry ? QLFBuildMachineEntry(path, FPaths.Shown(Client, path), current, o)
                                                   : QLFBuildListing(path, Params, o, format);
    if (!l.sText.empty()) Stream->Write(l.sText.data(), long(l.sText.size()));
    CanList = l.bCanList;
    MsgToSend.clear();
}
