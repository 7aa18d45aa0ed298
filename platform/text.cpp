/*
 * Case-folding, splitting, quoting and line helpers over string_view, built on the character
 * helpers declared in the header. Comparisons and searches ignore case through the per-character
 * ToLower. Each function returns a new string or vector and leaves its input unchanged.
 */
#include "platform/text.h"

#include <algorithm>

namespace platform::text {

std::string TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLower(c);
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToUpper(c);
    return out;
}

// Characters are compared as unsigned after folding, so bytes above 127 sort after every ASCII
// character.
bool LessText(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(ToLower(x)) < static_cast<unsigned char>(ToLower(y));
    });
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsWithText(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

std::string ReplaceText(std::string_view s, std::string_view what, std::string_view with) {
    // An empty pattern would match everywhere, so s is returned as it is.
    if (what.empty()) return std::string(s);
    // One folded copy to search in; the pieces kept come from s itself.
    const std::string folded = ToLower(s), wanted = ToLower(what);
    std::string out;
    size_t pos = 0;
    // Folding maps each char to one char, so a hit in folded is the same position in s. The search
    // resumes past each hit, so matches never overlap: ("Ab ab", "AB", "x") gives "x x", and
    // ("aaa", "aa", "b") gives "ba".
    for (size_t hit; (hit = folded.find(wanted, pos)) != std::string::npos; pos = hit + what.size()) {
        out.append(s.substr(pos, hit - pos));
        out.append(with);
    }
    out.append(s.substr(pos));
    return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t b = 0;
    // Empty fields are kept, and there is always at least one: ("a,,b", ',') gives "a", "", "b",
    // and "" gives one empty string.
    for (size_t e; (e = s.find(sep, b)) != std::string_view::npos; b = e + 1) out.emplace_back(s.substr(b, e - b));
    out.emplace_back(s.substr(b));
    return out;
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        out.emplace_back(text.substr(pos, end - pos));
        // A CR LF, a lone CR or a lone LF each ends a line. A final terminator adds no empty line,
        // so "a\r\nb\n" gives "a", "b", while "\n\n" gives two empty lines.
        pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    return out;
}

std::vector<std::string> Tokens(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (size_t b = 0; b < s.size();) {
        size_t e = std::min(s.find(sep, b), s.size());
        // Unlike Split, empty pieces are dropped: ",a,,b," gives "a", "b", and an empty string
        // gives none.
        if (e > b) out.emplace_back(s.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::string ReadQuoted(std::string_view s, size_t* pos) {
    std::string out;
    // s[*pos] must be the opening quote; reading starts after it.
    size_t i = *pos + 1;
    for (; i < s.size(); ++i) {
        if (s[i] != '"') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            ++i;
            break;
        }
    }
    *pos = i;
    // pos is left just past the closing quote, or at the end of s when no quote closes the text.
    return out;
}

std::string Unquoted(std::string_view s) {
    // Only a quote at each end is removed, as one pair; a lone quote stays.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
}

std::string EscapeQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string OneLine(std::string_view s) {
    std::string out(s);
    // Each CR and each LF becomes its own blank, so "a\r\nb" gives "a  b".
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace platform::text
