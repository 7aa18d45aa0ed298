/*
 * Matches text against wildcard masks without regard to case, in one left-to-right scan that
 * remembers only the last "*" to retry from; a helper handles bracket sets. TFileMask rewrites a
 * rule's mask before that scan: runs of "*" collapse, a "?" right after "*" is dropped, and "["
 * becomes a one-member set so it stays literal. QLFMatchesFileMask splits a resolved path into
 * folder and name, compares the folders as exact strings and leaves the name to TFileMask.
 */
#include "accounts/QLFFileMasks.h"

#include <vector>

#include "platform/path_resolve.h"
#include "platform/text.h"

namespace {

using platform::text::ToLower;

// Matches one bracket set at mask[m] (just after "["); returns the index
// after the closing "]", or npos for an unterminated set (then "[" is literal).
size_t MatchSet(const std::string& mask, size_t m, char c, bool* hit) {
    // A "!" directly after "[" negates the set, and a "]" in the first member position counts as a
    // member rather than the end of the set (the m == start test).
    bool negate = m < mask.size() && mask[m] == '!';
    if (negate) ++m;
    bool in = false;
    size_t start = m;
    while (m < mask.size() && (mask[m] != ']' || m == start)) {
        char lo = ToLower(mask[m]);
        // "a-z" is a range only when the "-" is followed by something other than "]", so "[a-]"
        // holds "a" and "-" as single members.
        if (m + 2 < mask.size() && mask[m + 1] == '-' && mask[m + 2] != ']') {
            char hi = ToLower(mask[m + 2]);
            if (ToLower(c) >= lo && ToLower(c) <= hi) in = true;
            m += 3;
        } else {
            if (ToLower(c) == lo) in = true;
            ++m;
        }
    }
    if (m >= mask.size()) return std::string::npos;
    *hit = in != negate;
    return m + 1;
}

}  // namespace

bool QLFMatchesMask(const std::string& text, const std::string& mask) {
    // Iterative matcher with one backtrack point for the last "*": linear in practice.
    size_t t = 0, m = 0, starM = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (m < mask.size()) {
            char mc = mask[m];
            // Each "*" records where to resume. On a later mismatch the mask restarts right after
            // the star, and the star absorbs one more text character. Example: "a*c" against
            // "abbc" first fails "c" at "b", then retries from text index 2 and then 3, where "c"
            // matches.
            if (mc == '*') {
                starM = ++m;
                starT = t;
                continue;
            }
            if (mc == '?') {
                ++t;
                ++m;
                continue;
            }
            if (mc == '[') {
                bool hit = false;
                size_t next = MatchSet(mask, m + 1, text[t], &hit);
                if (next != std::string::npos) {
                    if (hit) {
                        ++t;
                        m = next;
                        continue;
                    }
                } else if (ToLower(text[t]) == '[') {
                    ++t;
                    ++m;
                    continue;
                }
            } else if (ToLower(mc) == ToLower(text[t])) {
                ++t;
                ++m;
                continue;
            }
        }
        // Without an earlier "*", any mismatch is final.
        if (starM == std::string::npos) return false;
        m = starM;
        t = ++starT;
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

// --- file masks of the account rules -------------------------------------------

namespace {
constexpr int kMaxStatesAfterStar = 30;
}

TFileMask::TFileMask(const std::string& MaskValue) {
    bool afterStar = false, seenStar = false;
    int statesAfterStar = 0;
    for (char c : MaskValue) {
        if (c == '*') {
            if (!afterStar) FMask += '*';
            afterStar = seenStar = true;
            continue;
        }
        if (c == '?' && afterStar) continue;  // "*?" is "*"
        afterStar = false;
        // "[[]" is a set holding just "[", because the matcher would otherwise read "[" as the
        // start of a set.
        FMask += c == '[' ? std::string("[[]") : std::string(1, c);  // "[" is a literal here
        ++FSize;
        // Every kept character after the first "*" counts. The 31st throws, so "*" plus 30
        // characters is the longest tail accepted.
        if (seenStar && ++statesAfterStar > kMaxStatesAfterStar)
            throw EQLFInvalidMask("Invalid mask: more than 30 characters after \"*\" in [" + MaskValue + "]");
    }
}

bool QLFMatchesFileMask(const std::string& sFilePath, const std::string& sMask) {
    std::string file = platform::ResolvePath(sFilePath);
    // An empty result from ResolvePath is taken as unresolvable, and such a path matches nothing.
    if (file.empty()) return false;
    size_t fileSlash = file.rfind('/');
    // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
    std::string fileName = file.substr(fileSlash + 1);
    size_t maskSlash = sMask.rfind('/');
    if (maskSlash == std::string::npos) return TFileMask(sMask).Matches(fileName);
    // The mask's folder is resolved together with its trailing "/". The file's folder is cut
    // before its last "/", except that a file directly in the root keeps "/" as its folder. The
    // two must then be equal as strings.
    std::string maskFolder = platform::ResolvePath(sMask.substr(0, maskSlash + 1));
    std::string fileFolder = fileSlash == 0 ? "/" : file.substr(0, fileSlash);
    return !maskFolder.empty() && maskFolder == fileFolder && TFileMask(sMask.substr(maskSlash + 1)).Matches(fileName);
}
