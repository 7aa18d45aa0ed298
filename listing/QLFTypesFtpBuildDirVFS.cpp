/*
 * Builds a session's virtual-folder lists and answers questions about them. QLFBuildSessionLinks
 * clears the static list and reads the links file's lines. It adds "Home" unless the last accepted
 * line already leads home. Then, through OnFtpServer_BuildLinkedDirs_AddLink, it adds the folder
 * links found in the current folder and the home folder. That call appends every allowed link to
 * the static list, and to the shortcut list only once per target. QLFIsSessionLink checks a path's
 * last component against both lists.
 */
#include "listing/QLFTypesFtpBuildDirVFS.h"

#include <algorithm>

#include "listing/QLFTypesFtpBuildDir.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"

namespace {

std::string Slash(const std::string& p) { return p.empty() ? p : platform::IncludeTrailingSlash(p); }

// A name that is one whole component: anything else could not be shown as
// one folder, nor be told apart from a path when mapped back.
bool UsableLinkName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A bare file name is taken from the current folder; any value holding a '/' is used as given.
std::string LinksFileOf(const std::string& value, const std::string& currentDir) {
    return value.find('/') == std::string::npos ? Slash(currentDir) + value : value;
}

// The folder a links-file path leads to, as the kernel reaches it, with a
// trailing "/"; "~..." kept as the link home; empty when it is no folder.
std::string LinkTarget(const std::string& path) {
    // Only absolute paths to existing folders count, resolved by the platform layer; a "~" path is
    // kept for the home folder.
    if (path[0] == '~') return path;
    if (path[0] != '/' || platform::GetPathKind(path) != platform::PathKind::Directory) return "";
    return Slash(platform::ResolvePath(path));
}

void AddLinksFile(TQLFOnlineUser& u, const TQLFVFSPlace& place, bool* lastToHome) {
    const std::string file = LinksFileOf(u.FVFSAddLinksFromFileValue, place.sCurrentDir);
    std::string text;
    if (platform::GetPathKind(file) != platform::PathKind::File || !platform::ReadWholeFile(file, &text)) return;
    size_t start = 0;
    // Lines are split on LF; unparsable lines are skipped.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        TQLFLinkedOSFile link;
        if (!QLFParseLinksFileLine(line, u.FAccountName, &link)) continue;
        const std::string target = LinkTarget(link.FLinkOSPath);
        if (target.empty()) {
            if (place.FLogUserError)
                place.FLogUserError("VFS: No access-rights have been defined for VFS-Name:[" + link.FLinkOSName +
                                    "] with VFS-Path:[" + link.FLinkOSPath + "] under Account-Name:[" +
                                    u.FAccountName + "] with the VFS-LinkFile:[" + file + "]");
            continue;
        }
        if (!UsableLinkName(link.FLinkOSName)) continue;
        link.FLinkOSPath = target;
        *lastToHome = link.IsLinkToHOME();
        u.QLFLinkedOSFileList_StaticLinks.push_back(std::move(link));
    }
}

}  // namespace

void QLFBuildSessionLinks(TQLFOnlineUser& u, const TQLFVFSPlace& place, const std::string& Path) {
    u.QLFLinkedOSFileList_StaticLinks.clear();
    if (!u.FVFSSystemEnabled) return;
    bool lastToHome = false;
    if (u.FVFSAddLinksFromFileEnabled && !u.FVFSAddLinksFromFileValue.empty()) AddLinksFile(u, place, &lastToHome);
    if (u.FVFSAutoAddHomeLinkEnabled && !lastToHome) u.QLFLinkedOSFileList_StaticLinks.push_back({"Home", "~"});
    const std::string folder = Slash(Path), home = Slash(place.sHomeDir);
    OnFtpServer_BuildLinkedDirs_AddLink(u, folder);
    // Home is scanned too, unless it is the listed folder, which would add its links twice.
    if (!home.empty() && folder != home) OnFtpServer_BuildLinkedDirs_AddLink(u, home);
}

void OnFtpServer_BuildLinkedDirs_AddLink(TQLFOnlineUser& u, const std::string& Path) {
    if (!u.FVFSResolveLinkFilesEnabled) return;
    const TQLFAccessChecks checks = u.Checks();
    auto granted = [&checks](const std::string& dir) { return checks.CheckLinkAccess(dir); };
    TQLFLinkedOSFileList& shortCuts = u.QLFLinkedOSFileList_ShortCuts;
    for (TQLFLinkedOSFile& link : QLFFolderLinks(Path, granted)) {
        // A hidden link stays as hidden as the folder entry it is.
        if (u.FTweakDontShowHiddenFiles && link.FLinkOSName[0] == '.') continue;
        auto sameTarget = [&link](const TQLFLinkedOSFile& s) { return s.FLinkOSPath == link.FLinkOSPath; };
        // The shortcut list keeps the first link per target; the static list keeps every link.
        if (std::none_of(shortCuts.begin(), shortCuts.end(), sameTarget)) shortCuts.push_back(link);
        u.QLFLinkedOSFileList_StaticLinks.push_back(std::move(link));
    }
}

bool QLFIsSessionLink(const TQLFOnlineUser& u, const std::string& path) {
    if (!u.FVFSSystemEnabled) return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string name = platform::ExtractFileName(p);
    auto named = [&name](const TQLFLinkedOSFileList& l) {
        return std::any_of(l.begin(), l.end(), [&name](const TQLFLinkedOSFile& x) { return x.FLinkOSName == name; });
    };
    if (name.empty() || !(named(u.QLFLinkedOSFileList_StaticLinks) || named(u.QLFLinkedOSFileList_ShortCuts)))
        return false;
    // A real file or folder that merely shares a link's name does not count: only a symbolic link
    // or a path with nothing there does.
    return platform::IsSymbolicLink(p) || platform::GetPathKind(p) == platform::PathKind::None;
}

std::string QLFRefusedLinkText(const TQLFLinkedOSFile& link, const std::string& sAccountName) {
    return "ACCESS-RIGHTS for VFS: A VFS-Entry was found, but no ACCESS-RIGHT was defined for the FTP-USER. "
           "Link-Name:[" +
           link.FLinkOSName + "] Link-Path:[" + link.FLinkOSPath + "] FTP-USER:[" + sAccountName + "]";
}
