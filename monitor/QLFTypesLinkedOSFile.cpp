/*
 * Translates between the folder names a client sees and the physical folders behind them, and
 * parses "name|path" lines of a links file into link entries. QLFCheckIfLinkInPath rewrites a
 * client path by repeatedly applying the first unused link that matches. QLFLinkedShownPath goes
 * the other way, choosing the link whose target is the longest prefix of a physical path.
 */
#include "monitor/QLFTypesLinkedOSFile.h"

#include "platform/text.h"

namespace {

// An empty path becomes "/".
std::string Slash(const std::string& p) { return !p.empty() && p.back() == '/' ? p : p + "/"; }

// Collapses runs of slashes: "a//b///c" gives "a/b/c".
std::string CollapseSlashes(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return out;
}

// The search starts before the last character so a trailing slash is skipped: "/a/b/" and "/a/b"
// both give "/a/", and a path with no slash gives "/".
std::string ParentOf(const std::string& p) {
    const size_t slash = p.find_last_of('/', p.size() > 1 ? p.size() - 2 : 0);
    return slash == std::string::npos ? "/" : p.substr(0, slash + 1);
}

// An account name holding "%UNAME" is not expanded again.
std::string ReplaceUName(const std::string& s, const std::string& account) {
    return platform::text::ReplaceText(s, "%UNAME", account);
}

}  // namespace

std::string QLFCheckIfLinkInPath(const std::string& sDirCONST, const std::string& HomeDir, bool bTreatAsLinks,
                                 const TQLFLinkedOSFileList& StaticLinks, const TQLFLinkedOSFileList& ShortCuts,
                                 const std::function<bool(const std::string&)>& Exists, bool& bDone) {
    bDone = false;
    std::string result = sDirCONST;
    std::string P = !sDirCONST.empty() && sDirCONST[0] == '/' ? sDirCONST : "/" + sDirCONST;
    // A link named last ("CWD docs") is a whole component too.
    const bool slashAdded = P.back() != '/';
    if (slashAdded) P += '/';
    const std::string home = Slash(HomeDir);

    // "~" has "~" as its own path, so IsLinkToHOME holds and "/~/x" maps to the home folder plus
    // "x".
    TQLFLinkedOSFileList candidates{{"~", "~"}};
    candidates.insert(candidates.end(), StaticLinks.begin(), StaticLinks.end());
    candidates.insert(candidates.end(), ShortCuts.begin(), ShortCuts.end());
    // Each link is applied once at most; after one is, the scan starts over,
    // so "Home/docs" passes through both whatever their order.
    std::vector<bool> used(candidates.size());
    auto applyNext = [&]() {
        for (size_t i = 0; i < candidates.size(); ++i) {
            const TQLFLinkedOSFile& link = candidates[i];
            if (used[i] || link.FLinkOSName.empty()) continue;
            // Slashes on both sides make the match a whole component. With home "/srv/u/" and
            // links not visible everywhere, "docs" becomes "/srv/u/docs/", so it matches only
            // directly below home.
            std::string N = CollapseSlashes("/" + link.FLinkOSName + "/");
            if (!bTreatAsLinks && !link.IsLinkToHOME()) N = CollapseSlashes("/" + home + N);
            if (P.find(N) == std::string::npos) continue;
            const std::string target =
                link.FLinkOSPath.empty() || link.IsLinkToHOME() ? home : Slash(link.FLinkOSPath);
            // Links shown in every folder can be passed several times; the last one taken leads on.
            for (size_t at; (at = P.find(N)) != std::string::npos;) P.erase(0, at + N.size() - 1);
            // After the erase, P keeps the slash that ended the link name: "/srv/u/docs/a/"
            // becomes "/a/", then target + "a/".
            P = target + P.substr(1);
            // Removes the slash added at the start, except when the result is just "/".
            result = slashAdded && P.size() > 1 ? P.substr(0, P.size() - 1) : P;
            used[i] = bDone = true;
            return true;
        }
        return false;
    };
    // Once the path is physically reachable, a link name inside the target's
    // own path must not rewrite it again.
    while (applyNext())
        if (Exists && (Exists(result) || Exists(ParentOf(result)))) break;
    return result;
}

std::string QLFLinkedShownPath(const std::string& sPath, const std::string& HomeDir,
                               const TQLFLinkedOSFileList& StaticLinks, const TQLFLinkedOSFileList& ShortCuts) {
    // No path gives no shown spelling.
    if (sPath.empty()) return "";
    const std::string path = Slash(sPath);
    const TQLFLinkedOSFile* best = nullptr;
    size_t bestLen = 0;
    for (const TQLFLinkedOSFileList* list : {&StaticLinks, &ShortCuts}) {
        const bool shortcut = list == &ShortCuts;
        for (const TQLFLinkedOSFile& link : *list) {
            if (link.FLinkOSName.empty() || link.FLinkOSPath.empty() || link.IsLinkToHOME()) continue;
            const std::string target = Slash(link.FLinkOSPath);
            // Both sides end in "/", so a path "/data/ab" does not match a target "/data/a/".
            if (path.compare(0, target.size(), target) != 0) continue;
            // Ties go to shortcuts, because shortcuts replace an equal-length match, and a later
            // shortcut also replaces an earlier one of the same length.
            if (target.size() > bestLen || (shortcut && target.size() == bestLen)) {
                best = &link;
                bestLen = target.size();
            }
        }
    }
    if (!best) return "";
    // With HomeDir "/h", link "docs" to "/srv/d/" and path "/srv/d/x", the result is "/h/docs/x/",
    // then "/h/docs/x" because sPath had no trailing slash.
    std::string shown = Slash(HomeDir) + best->FLinkOSName + "/" + path.substr(bestLen);
    if (sPath.back() != '/') shown.pop_back();
    return shown;
}

bool QLFParseLinksFileLine(const std::string& sLine, const std::string& sAccountName, TQLFLinkedOSFile* Link) {
    // Only the first '|' splits the line, so later bars stay in the path. An empty name still
    // returns true as long as the path is not empty.
    const size_t bar = sLine.find('|');
    if (bar == std::string::npos) return false;
    Link->FLinkOSName = platform::text::Trim(ReplaceUName(sLine.substr(0, bar), sAccountName));
    Link->FLinkOSPath = platform::text::Trim(ReplaceUName(sLine.substr(bar + 1), sAccountName));
    return !Link->FLinkOSPath.empty();
}
