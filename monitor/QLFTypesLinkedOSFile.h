// A session's virtual folders: a name the client sees and the physical
// folder behind it, and the translation of paths between the two spellings.
// Nothing here grants anything: every path that comes out of a mapping still
// goes through the session's rights checks before it is used.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TQLFLinkedOSFile {
    std::string FLinkOSName;  // the name shown to the client
    std::string FLinkOSPath;  // the folder, with a trailing "/"; "~..." stands for the home folder
    bool IsLinkToHOME() const { return !FLinkOSPath.empty() && FLinkOSPath[0] == '~'; }
};
using TQLFLinkedOSFileList = std::vector<TQLFLinkedOSFile>;

// Replaces the virtual folders named in an absolute path by their targets.
// Candidates, in order: "~" (the home folder), StaticLinks, ShortCuts. A
// link is recognised as a whole component; unless bTreatAsLinks (links
// visible in every folder) or it leads home, only directly below HomeDir.
// The last mention of a link wins. The search stops once the mapped path,
// or the folder it would land in, exists; otherwise the other links are
// tried on the mapped path (so "Home/docs" passes through both links). bDone:
// some link was applied. Names compare case-sensitively, like the paths.
std::string QLFCheckIfLinkInPath(const std::string& sDirCONST, const std::string& HomeDir, bool bTreatAsLinks,
                                 const TQLFLinkedOSFileList& StaticLinks, const TQLFLinkedOSFileList& ShortCuts,
                                 const std::function<bool(const std::string&)>& Exists, bool& bDone);

// The client's spelling of a physical path outside HomeDir that lies in a
// virtual folder: the link with the longest target that holds the path
// (a shortcut wins a tie) gives HomeDir + name + the rest. Empty when no
// link holds it.
std::string QLFLinkedShownPath(const std::string& sPath, const std::string& HomeDir,
                               const TQLFLinkedOSFileList& StaticLinks, const TQLFLinkedOSFileList& ShortCuts);

// One line "name|path" of a links file, "%UNAME" (any case) replaced by the
// account name in both halves and both trimmed. False when there is no path.
bool QLFParseLinksFileLine(const std::string& sLine, const std::string& sAccountName, TQLFLinkedOSFile* Link);
