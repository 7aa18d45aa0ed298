// Rebuilding a session's virtual folders for one folder: the links file, the
// link back home, and the symbolic links to folders (the Linux form of
// shortcut files), each folder link kept only when the session's link check
// grants its target.
#pragma once

#include <functional>
#include <string>

#include "monitor/QLFTypesOnlineUser.h"

// Where the session stands while its links are rebuilt.
struct TQLFVFSPlace {
    std::string sHomeDir;     // the connection's home folder
    std::string sCurrentDir;  // where a links file named without a folder is looked for
    std::function<void(const std::string& text)> FLogUserError;
};

// Empties the session's static links and, when its virtual file system is
// on, fills them for the folder Path: links file, "Home", then the folder
// links of Path and of the home folder (those show everywhere).
void QLFBuildSessionLinks(TQLFOnlineUser& u, const TQLFVFSPlace& place, const std::string& Path);

// The folder links of Path as virtual folders (when they resolve): added to
// the static links, and to the shortcuts unless one has the same target.
void OnFtpServer_BuildLinkedDirs_AddLink(TQLFOnlineUser& u, const std::string& Path);

// Whether a path names one of the session's virtual folders by its last
// component (a folder that can be neither removed nor renamed). A real file
// or folder of that name is not one.
bool QLFIsSessionLink(const TQLFOnlineUser& u, const std::string& path);

// The log text of a virtual folder whose target the session has no right to.
std::string QLFRefusedLinkText(const TQLFLinkedOSFile& link, const std::string& sAccountName);
