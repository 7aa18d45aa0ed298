/*
 * Turns the names a session sends into real paths and back into the paths it is shown, and answers
 * the engine's permission questions for directory changes, deletes, renames and listings.
 * BuildFilePath resolves a name against the current or home folder, lets virtual-folder links
 * stand in for names that do not exist, and stores the result with its file facts on the socket.
 * ChangeDirectory and the validations then read those facts through FactsOf. VirtualPath maps a
 * real folder back to the shown tree, and Shown and AskForDirToShow add the lower-case setting on
 * top.
 */
#include "app/QLFHostPaths.h"

#include "listing/QLFTypesFtpBuildDirVFS.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "platform/text.h"

namespace {

// Merges runs of slashes, so //a///b becomes /a/b.
std::string CollapseSlashes(std::string s) {
    std::string out;
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return out;
}

// Whether path lies at or below dir, on whole components.
bool Below(const std::string& path, const std::string& dir) {
    // Both sides get a trailing slash, so /data2 does not count as below /data, while /data itself
    // does.
    const std::string d = platform::IncludeTrailingSlash(dir);
    const std::string p = platform::IncludeTrailingSlash(path);
    return p.compare(0, d.size(), d) == 0;
}

// RMD, RNFR and RNTO refuse a virtual folder itself.
bool RemovesOrRenames(QFTP_TFtpCmdType t) { return t == QFTP_ftpcRMD || t == QFTP_ftpcRNFR || t == QFTP_ftpcRNTO; }

std::string ParentFolder(const std::string& path) {
    return platform::IncludeTrailingSlash(platform::ExtractFileDir(path));
}

}  // namespace

bool TQLFHostPaths::RelativeMode(QFTP_TFtpCtrlSocket* Client) const {
    const TQLFOnlineUser* u = QLFSessionOf(Client);
    return C.Settings().OptionsShowRelativePath() || (u && u->FTweakFilesShowRelativePath);
}

void TQLFHostPaths::BuildSessionLinks(QFTP_TFtpCtrlSocket* Client, const std::string& Path) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    TQLFVFSPlace place;
    place.sHomeDir = Client->HomeDir();
    place.sCurrentDir = Client->Directory();
    place.FLogUserError = [this, Client](const std::string& text) { C.Log(Client, QLFLogAction_ERROR_USER, text); };
    QLFBuildSessionLinks(*u, place, Path);
}

void TQLFHostPaths::BuildFilePath(QFTP_TFtpCtrlSocket* Client, const std::string& Directory,
                                  const std::string& FileName, std::string& Result, bool& LinkError) {
    LinkError = false;
    TQLFOnlineUser* u = QLFSessionOf(Client);
    std::string name = CollapseSlashes(FileName.empty() ? "/" : FileName);
    const bool relative = RelativeMode(Client);
    const std::string home = platform::IncludeTrailingSlash(platform::NormalizePath(Client->HomeDir()));
    const std::string dir = platform::IncludeTrailingSlash(Directory);
    // ".." climbs the tree the client sees: out of a virtual folder back to
    // where it is shown, and in relative mode never above the home folder.
    if (name.find("..") != std::string::npos && (relative || name[0] != '/'))
        name = platform::NormalizePath(VirtualPath(Client, name[0] == '/' ? home : dir) + "/" + name);
    // A name without a leading slash hangs off the current folder. An absolute name hangs off home
    // in relative mode and is taken as it is otherwise, so /pub with home /srv/ftp/ gives
    // /srv/ftp/pub only in relative mode.
    const std::string base = name[0] != '/' ? dir : relative ? home : "";
    std::string path = platform::NormalizePath(base + name);
    platform::PathFacts facts = platform::LookAt(path);
    if (u && u->FVFSSystemEnabled) {
        const bool exists = facts.kind != platform::PathKind::None;
        const bool removesOrRenames = RemovesOrRenames(Client->CurCmdType);
        // The links of the folder the name lands in; a folder the session may
        // not enter is not read, the home folder's links stand in.
        const std::string parent = ParentFolder(path);
        // Links are rebuilt only when the name may be virtual or a link may be the target of RMD,
        // RNFR or RNTO; a command on an existing name that neither removes nor renames leaves the
        // links as they were.
        if (!exists || removesOrRenames) BuildSessionLinks(Client, u->Checks().CheckDIRAccess(parent) ? parent : home);
        // Removing or renaming a link itself is refused by raising LinkError; Result gets the
        // path, but the socket's target is not set.
        if (removesOrRenames && QLFIsSessionLink(*u, path)) {
            LinkError = true;
            Result = path;
            return;
        }
        // What exists is taken as spelled; only a name with nothing behind it can be virtual.
        bool done = false;
        if (!exists) {
            // A missing name is tried as a path through a link, and the facts are read again for
            // whatever it maps to.
            path = platform::NormalizePath(u->CheckIfLinkInPath(path, home, done));
            facts = platform::LookAt(path);
        }
    }
    if (facts.kind == platform::PathKind::Directory) path = platform::IncludeTrailingSlash(path);
    Client->SetTarget(path, facts);  // the engine and the validations read it rather than look again
    Result = path;
}

std::string TQLFHostPaths::VirtualPath(QFTP_TFtpCtrlSocket* Client, const std::string& Dir) {
    std::string p = platform::NormalizePath(Dir);
    const TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return p;
    // A folder reached through a virtual folder is shown below its link in the home folder.
    const std::string home = platform::NormalizePath(Client->HomeDir());
    // When QLFLinkedShownPath finds no link for the folder, the real path outside home is kept as
    // it is.
    if (u->FVFSSystemEnabled && !u->FVFSTreatAsLinksEnabled && !Below(p, home)) {
        const std::string shown =
            QLFLinkedShownPath(p, home, u->QLFLinkedOSFileList_StaticLinks, u->QLFLinkedOSFileList_ShortCuts);
        if (!shown.empty()) p = platform::NormalizePath(shown);
    }
    // In relative mode the first rights entry whose root holds the path is cut off, so with root
    // /srv/ftp the path /srv/ftp/pub shows as /pub. A root of / cuts nothing, and a path equal to
    // its root becomes empty and then /.
    if (RelativeMode(Client))
        for (const TQLFDirAccessRights& e : u->Directories.Entries) {
            const std::string root = platform::NormalizePath(e.sDir);
            if (!Below(p, root)) continue;
            p = p.substr(root == "/" ? 0 : root.size());
            break;
        }
    if (p.empty()) p.assign(1, '/');  // (assigning the literal trips a false gcc 12 warning)
    if (p[0] != '/') p = "/" + p;
    return p;
}

void TQLFHostPaths::AskForDirToShow(QFTP_TFtpCtrlSocket* Client, std::string& DirToShow) {
    const std::string p = VirtualPath(Client, DirToShow);
    DirToShow = C.Settings().OptionsLowerCaseAllDirsAndFiles() ? platform::text::ToLower(p) : p;
}

std::string TQLFHostPaths::Shown(QFTP_TFtpCtrlSocket* Client, const std::string& path) {
    std::string s = path;
    AskForDirToShow(Client, s);
    return s;
}

void TQLFHostPaths::ChangeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed,
                                    QFTP_cwdError& Error) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    const std::string previous = Client->Directory();
    std::string path;
    bool link = false;
    // The target is resolved like any other name, so .., relative mode and links apply to CWD too,
    // and its facts are stored on the socket for the FactsOf test below.
    BuildFilePath(Client, Client->Directory(), Directory, path, link);
    path = platform::IncludeTrailingSlash(path);
    // Shown physical paths are walked from "/" by some clients (lftp): the folders
    // on the way to an entry may be passed through, and nothing more.
    const auto mayEnter = [&] {
        // This runs only after the null test in the condition below, whose short-circuit keeps u
        // from being read when the session is missing.
        const TQLFAccessChecks checks = u->Checks();
        // Passing through on the way to an entry is granted only outside relative mode, where the
        // physical path is what the client walks.
        return checks.CheckDIRAccess(path) || (!RelativeMode(Client) && checks.CheckWayToEntry(path));
    };
    // These refusals share one reply: no session, the protected install folder, or no right to
    // enter.
    if (!u || C.DM.QFEngine_IsInstallDirAndDoWeProtect(path) || !mayEnter()) {
        Allowed = false;
        Error = QFTP_cwdNoPermission;
        C.Log(Client, QLFLogAction_CHDIR_Deny, path);
        return;
    }
    // Only an existing folder passes; a file or a missing name gives not-found after permission
    // has been granted.
    if (Client->FactsOf(path).kind != platform::PathKind::Directory) {
        Allowed = false;
        Error = QFTP_cwdNotFound;
        C.Log(Client, QLFLogAction_CHDIR_Deny_NoDir, path);
        return;
    }
    Client->SetDirectory(path);
    // The log entry records the folder left, not the one entered.
    C.Log(Client, QLFLogAction_CHDIR_Allow, previous);
    ::QFEngine_DoOnDirChange_SendMsg(
        C.VarsContext(Client), [this, Client](const std::string& reply) { C.Reply(Client, reply); },
        [this, Client](int kind, const std::string& text) { C.Log(Client, kind, text); });
}

// --- validations --------------------------------------------------------------------------

void TQLFHostPaths::ValidateDele(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // MDTM is validated through this method too; it is only logged under its own actions, with no
    // quota change and no delete event.
    const bool mdtm = Client->CurCmdType == QFTP_ftpcMDTM;
    Allowed = u && !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckDELEFile(FilePath);
    // The quota is credited with the file's size at validation, before the delete itself runs.
    if (Allowed && !mdtm && u->FDiskQuotaEnabled) {
        const platform::PathFacts facts = Client->FactsOf(FilePath);
        if (facts.kind == platform::PathKind::File) u->ChangeQuotaCurrent(-facts.size);
    }
    if (mdtm) {
        C.Log(Client, Allowed ? QLFLogAction_MDTM_Allow : QLFLogAction_MDTM_Deny, FilePath);
        return;
    }
    C.Log(Client, Allowed ? QLFLogAction_Delete_Allow : QLFLogAction_Delete_Deny, FilePath);
    if (Allowed) C.Event(Client, QLFEventMgrType_OnFileDeleted, &FilePath);
}

void TQLFHostPaths::ValidateDeleDir(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    Allowed = u && !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckDELEDir(FilePath);
    C.Log(Client, Allowed ? QLFLogAction_Delete_Allow : QLFLogAction_Delete_Deny, FilePath);
}

void TQLFHostPaths::MakeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    Allowed = u && !C.DM.QFEngine_IsInstallDirAndDoWeProtect(Directory) && u->Checks().CheckMAKEDir(Directory);
    C.Log(Client, Allowed ? QLFLogAction_MKDIR_Allow : QLFLogAction_MKDIR_Deny, Directory);
}

// Called after a folder was made: it logs the folder and fires the folder-created event with its
// path.
void TQLFHostPaths::DirMade(QFTP_TFtpCtrlSocket* Client, const std::string& Directory) {
    C.Log(Client, QLFLogAction_FTPClient_CreatedFolder, Directory);
    C.Event(Client, QLFEventMgrType_OnFolderCreated, &Directory);
}

void TQLFHostPaths::ValidateRename(QFTP_TFtpCtrlSocket* Client, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    const TQLFAccessChecks checks = u->Checks();
    const std::string& from = Client->FromFileName;
    const auto kind = Client->FactsOf(from).kind;
    // For RNFR, a file needs delete and retrieve rights and a folder needs folder-delete; a
    // missing source sets nothing, and Allowed keeps the caller's value.
    if (Client->CurCmdType == QFTP_ftpcRNFR) {
        if (kind == platform::PathKind::File) Allowed = checks.CheckDELEFile(from) && checks.CheckRETRFile(from);
        if (kind == platform::PathKind::Directory) Allowed = checks.CheckDELEDir(from);
        C.Log(Client, Allowed ? QLFLogAction_RenameSrc_Allow : QLFLogAction_RenameSrc_Deny, from);
        return;
    }
    const std::string& to = Client->ToFileName;
    if (from == to) {
        Allowed = true;
    } else if (kind == platform::PathKind::File) {
        // A rename creates a name in the target's folder and may replace one
        // there: that folder must grant delete as well as write.
        Allowed = checks.CheckDELEFile(from) && checks.CheckDELEFile(to) && checks.CheckSTORFile(to) &&
                  !u->CheckBannedFile(to);
    } else if (kind == platform::PathKind::Directory) {
        // A folder may be renamed to any name where a folder may be made.
        Allowed = checks.CheckMAKEDir(platform::IncludeTrailingSlash(to));
    }
    C.Log(Client, Allowed ? QLFLogAction_RenameDst_Allow : QLFLogAction_RenameDst_Deny, to);
}

void TQLFHostPaths::ValidatePermission(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    Allowed = u && u->Checks().CheckDIRAccess(platform::IncludeTrailingSlash(FilePath));
}

void TQLFHostPaths::ValidateListing(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    Allowed = u && !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckLIST(FilePath);
}
