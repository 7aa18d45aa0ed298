#include "accounts/QLFFileMasks.h"

#include <cctype>
#include <vector>

namespace {

char Fold(char c) { return char(std::tolower(uint8_t(c))); }

// Matches one bracket set at mask[m] (just after "["); returns the index
// after the closing "]", or npos for an unterminated set (then "[" is literal).
size_t MatchSet(const std::string& mask, size_t m, char c, bool* hit) {
    bool negate = m < mask.size() && mask[m] == '!';
    if (negate) ++m;
    bool in = false;
    size_t start = m;
    while (m < mask.size() && (mask[m] != ']' || m == start)) {
        char lo = Fold(mask[m]);
        if (m + 2 < mask.size() && mask[m + 1] == '-' && mask[m + 2] != ']') {
            char hi = Fold(mask[m + 2]);
            if (Fold(c) >= lo && Fold(c) <= hi) in = true;
            m += 3;
        } else {
            if (Fold(c) == lo) in = true;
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
                } else if (Fold(text[t]) == '[') {
                    ++t;
                    ++m;
                    continue;
                }
            } else if (Fold(mc) == Fold(text[t])) {
                ++t;
                ++m;
                continue;
            }
        }
        if (starM == std::string::npos) return false;
        m = starM;
        t = ++starT;
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}
