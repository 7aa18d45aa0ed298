// Text helpers for every layer: trimming, ASCII case, splitting, quotes.
//
// Bytes, not characters: only 'A'-'Z' and 'a'-'z' change case, the locale
// plays no part, and bytes from 0x80 up (UTF-8 or any other encoding) are
// left exactly as they are.
//
// Whitespace is every byte from 0x00 to 0x20: the space and all the ASCII
// control characters (tab, LF, VT, FF and CR among them), the way commands,
// settings files and account files have always been trimmed. DEL (0x7F) is
// not whitespace. TrimBlanks is the one narrower rule, space and tab only,
// for FTP parameters and the few values where any other control byte is
// part of the text, kept so that it still shows (or fails a parse).
//
// Functions named ...Text ignore ASCII case. Prefix and suffix tests that
// respect case are std::string_view's starts_with and ends_with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

constexpr bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A view into s: keep s alive while the result is used.
constexpr std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}
inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }
std::string TrimBlanks(std::string_view s);

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

constexpr bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLower(a[i]) != ToLower(b[i])) return false;
    return true;
}
// Byte order of the lower-cased texts, so "_" sorts before "a" (and before "A").
bool LessText(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view s, std::string_view prefix);
bool EndsWithText(std::string_view s, std::string_view suffix);
// Every occurrence of what, left to right and not overlapping; the inserted
// text is not searched again. An empty what changes nothing.
std::string ReplaceText(std::string_view s, std::string_view what, std::string_view with);

// The pieces between the separators, empty ones included: "a,,b" is
// {"a", "", "b"} and "" is {""}. Never empty.
std::vector<std::string> Split(std::string_view s, char sep);
// Lines split at CR LF, lone CR and lone LF; empty lines kept, a final line end opens no new line.
std::vector<std::string> Lines(std::string_view text);
// The non-empty pieces: runs of separators count as one, and leading or
// trailing ones give nothing. "" is {}.
std::vector<std::string> Tokens(std::string_view s, char sep = ' ');

// s[*pos] is an opening double quote. Returns the text up to the closing
// one, "" inside standing for one quote, and moves *pos past the closing
// quote; an unclosed quote runs to the end of s.
std::string ReadQuoted(std::string_view s, size_t* pos);
// s without one pair of enclosing double quotes, when it has them.
std::string Unquoted(std::string_view s);
// Every double quote preceded by a backslash.
std::string EscapeQuotes(std::string_view s);
// CR and LF become spaces: text from a client never starts another reply line.
std::string OneLine(std::string_view s);

}  // namespace platform::text
