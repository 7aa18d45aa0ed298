// The host's path mapping (client names to physical paths and back, through
// the session's virtual folders), the change of directory, and the
// validations of the file commands.
#include <algorithm>

#include "app/QLFMain.h"
#include "listing/QLFTypesFtpBuildDirVFS.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"

namespace {

std::string CollapseSlashes(std::string s) {
    std::string out;
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return out;
}

// Whether path lies at or below dir, on whole components.
bool Below(const std::string& path, const std::string& dir) {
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

bool TFQLFMain::RelativeMode(QFTP_TFtpCtrlSocket* Client) const {
    const TQLFOnlineUser* u = SessionOf(Client);
    return DM.QLFSettings().OptionsShowRelativePath() || (u && u->FTweakFilesShowRelativePath);
}

void TFQLFMain::OnFtpServer_BuildDirectory_VFS_LinkFile(QFTP_TFtpCtrlSocket* Client, const std::string& Path) {
    TQLFOnlineUser* u = SessionOf(Client);
    if (!u) return;
    TQLFVFSPlace place;
    place.sHomeDir = Client->HomeDir();
    place.sCurrentDir = Client->Directory();
    place.FLogUserError = [this, Client](const std::string& text) {
        QFLog_Perform(Client, QLFLogAction_ERROR_USER, false, text);
    };
    QLFBuildSessionLinks(*u, place, Path);
}

void TFQLFMain::BuildFilePath(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, const std::string& FileName,
                              std::string& Result, bool& LinkError) {
    LinkError = false;
    TQLFOnlineUser* u = SessionOf(Client);
    std::string name = CollapseSlashes(FileName.empty() ? "/" : FileName);
    const bool relative = RelativeMode(Client);
    const std::string home = platform::IncludeTrailingSlash(platform::NormalizePath(Client->HomeDir()));
    const std::string dir = platform::IncludeTrailingSlash(Directory);
    // ".." climbs the tree the client sees: out of a virtual folder back to
    // where it is shown, and in relative mode never above the home folder.
    if (name.find("..") != std::string::npos && (relative || name[0] != '/'))
        name = platform::NormalizePath(VirtualPath(Client, name[0] == '/' ? home : dir) + "/" + name);
    const std::string base = name[0] != '/' ? dir : relative ? home : "";
    std::string path = platform::NormalizePath(base + name);
    if (u && u->FVFSSystemEnabled) {
        const bool exists = platform::GetPathKind(path) != platform::PathKind::None;
        const bool removesOrRenames = RemovesOrRenames(Client->CurCmdType);
        // The links of the folder the name lands in; a folder the session may
        // not enter is not read, the home folder's links stand in.
        const std::string parent = ParentFolder(path);
        if (!exists || removesOrRenames)
            OnFtpServer_BuildDirectory_VFS_LinkFile(Client, u->Checks().CheckDIRAccess(parent) ? parent : home);
        if (removesOrRenames && QLFIsSessionLink(*u, path)) {
            LinkError = true;
            Result = path;
            return;
        }
        // What exists is taken as spelled; only a name with nothing behind it can be virtual.
        bool done = false;
        if (!exists) path = platform::NormalizePath(u->CheckIfLinkInPath(path, home, done));
    }
    if (platform::GetPathKind(path) == platform::PathKind::Directory) path = platform::IncludeTrailingSlash(path);
    Result = path;
}

std::string TFQLFMain::VirtualPath(QFTP_TFtpCtrlSocket* Client, const std::string& Dir) {
    std::string p = platform::NormalizePath(Dir);
    const TQLFOnlineUser* u = SessionOf(Client);
    if (!u) return p;
    // A folder reached through a virtual folder is shown below its link in the home folder.
    const std::string home = platform::NormalizePath(Client->HomeDir());
    if (u->FVFSSystemEnabled && !u->FVFSTreatAsLinksEnabled && !Below(p, home)) {
        const std::string shown = QLFLinkedShownPath(p, home, u->QLFLinkedOSFileList_StaticLinks,
                                                     u->QLFLinkedOSFileList_ShortCuts);
        if (!shown.empty()) p = platform::NormalizePath(shown);
    }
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

void TFQLFMain::AskForDirToShow(QFTP_TFtpCtrlSocket* Client, std::string& DirToShow) {
    std::string p = VirtualPath(Client, DirToShow);
    if (DM.QLFSettings().OptionsLowerCaseAllDirsAndFiles())
        std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    DirToShow = p;
}

void TFQLFMain::ChangeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed,
                                QFTP_cwdError& Error) {
    TQLFOnlineUser* u = SessionOf(Client);
    const std::string previous = Client->Directory();
    std::string path;
    bool link = false;
    BuildFilePath(Client, Client->Directory(), Directory, path, link);
    path = platform::IncludeTrailingSlash(path);
    // Shown physical paths are walked from "/" by some clients (lftp): the folders
    // on the way to an entry may be passed through, and nothing more.
    const auto mayEnter = [&] {
        const TQLFAccessChecks checks = u->Checks();
        return checks.CheckDIRAccess(path) || (!RelativeMode(Client) && checks.CheckWayToEntry(path));
    };
    if (!u || DM.QFEngine_IsInstallDirAndDoWeProtect(path) || !mayEnter()) {
        Allowed = false;
        Error = QFTP_cwdNoPermission;
        QFLog_Perform(Client, QLFLogAction_CHDIR_Deny, false, path);
        return;
    }
    if (platform::GetPathKind(path) != platform::PathKind::Directory) {
        Allowed = false;
        Error = QFTP_cwdNotFound;
        QFLog_Perform(Client, QLFLogAction_CHDIR_Deny_NoDir, false, path);
        return;
    }
    Client->SetDirectory(path);
    QFLog_Perform(Client, QLFLogAction_CHDIR_Allow, false, previous);
    ::QFEngine_DoOnDirChange_SendMsg(
        VarsContext(Client),
        [this, Client](const std::string& reply) {
            if (Client->State() == QFTP_wsConnected) FtpServer->SendAnswer(Client, reply);
        },
        [this, Client](int kind, const std::string& text) { QFLog_Perform(Client, kind, false, text); });
}

// --- validations --------------------------------------------------------------------------

void TFQLFMain::ValidateDele(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    const bool mdtm = Client->CurCmdType == QFTP_ftpcMDTM;
    Allowed = u && !DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckDELEFile(FilePath);
    int64_t size = 0;
    if (Allowed && !mdtm && u->FDiskQuotaEnabled && platform::FileSizeOf(FilePath, &size)) u->ChangeQuotaCurrent(-size);
    if (mdtm) {
        QFLog_Perform(Client, Allowed ? QLFLogAction_MDTM_Allow : QLFLogAction_MDTM_Deny, false, FilePath);
        return;
    }
    QFLog_Perform(Client, Allowed ? QLFLogAction_Delete_Allow : QLFLogAction_Delete_Deny, false, FilePath);
    if (!Allowed) return;
    Client->FilePath = FilePath;
    QFEngine_EventProcess(Client, QLFEventMgrType_OnFileDeleted);
    Client->FilePath.clear();
}

void TFQLFMain::ValidateDeleDir(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    Allowed = u && !DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckDELEDir(FilePath);
    QFLog_Perform(Client, Allowed ? QLFLogAction_Delete_Allow : QLFLogAction_Delete_Deny, false, FilePath);
}

void TFQLFMain::MakeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    Allowed = u && !DM.QFEngine_IsInstallDirAndDoWeProtect(Directory) && u->Checks().CheckMAKEDir(Directory);
    QFLog_Perform(Client, Allowed ? QLFLogAction_MKDIR_Allow : QLFLogAction_MKDIR_Deny, false, Directory);
}

void TFQLFMain::ValidateRename(QFTP_TFtpCtrlSocket* Client, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    if (!u) return;
    const TQLFAccessChecks checks = u->Checks();
    const std::string& from = Client->FromFileName;
    const auto kind = platform::GetPathKind(from);
    if (Client->CurCmdType == QFTP_ftpcRNFR) {
        if (kind == platform::PathKind::File) Allowed = checks.CheckDELEFile(from) && checks.CheckRETRFile(from);
        if (kind == platform::PathKind::Directory) Allowed = checks.CheckDELEDir(from);
        QFLog_Perform(Client, Allowed ? QLFLogAction_RenameSrc_Allow : QLFLogAction_RenameSrc_Deny, false, from);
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
        Allowed = checks.CheckMAKEDir(platform::IncludeTrailingSlash(to));
    }
    QFLog_Perform(Client, Allowed ? QLFLogAction_RenameDst_Allow : QLFLogAction_RenameDst_Deny, false, to);
}

void TFQLFMain::ValidatePermission(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    Allowed = u && u->Checks().CheckDIRAccess(platform::IncludeTrailingSlash(FilePath));
}

void TFQLFMain::ValidateListing(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFOnlineUser* u = SessionOf(Client);
    Allowed = u && !DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && u->Checks().CheckLIST(FilePath);
}
