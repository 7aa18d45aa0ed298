/*
 * Tests the byte-level text helpers: trimming, ASCII-only case mapping and case-insensitive
 * comparison, prefix and suffix tests, case-insensitive replacement, splitting, reading and
 * stripping quotes, and flattening client text onto one line. Most tests run tables of cases
 * through each function, with Shown turning control and high bytes into \xHH so failure messages
 * stay readable. Together the cases pin down that only ASCII letters fold, that every byte
 * including NUL counts, and that bytes compare unsigned.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
namespace text = platform::text;

// Printable form for failure messages: control and high bytes as \xHH.
std::string Shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Space through '~' print as themselves; DEL and everything above it do not.
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            // Four characters of '\xHH' plus the terminating NUL fill the five bytes.
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

TEST(Text, TrimAndTrimBlanks) {
    struct Case {
        std::string_view in, trimmed, blanksTrimmed;
    } cases[] = {
        {""sv, ""sv, ""sv},
        {"   "sv, ""sv, ""sv},
        {"x"sv, "x"sv, "x"sv},
        {"  a  b  "sv, "a  b"sv, "a  b"sv},
        {"\ta b\t"sv, "a b"sv, "a b"sv},
        // Every control byte is whitespace to Trim, none but tab to TrimBlanks.
        {" \t\r\n\v\f"sv, ""sv, "\r\n\v\f"sv},
        {"\r\nline\r\n"sv, "line"sv, "\r\nline\r\n"sv},
        {"\0\x01 a\0b \x1F"sv, "a\0b"sv, "\0\x01 a\0b \x1F"sv},
        {" \x01" "dir"sv, "dir"sv, "\x01" "dir"sv},
        // DEL and high bytes (a Latin-1 or UTF-8 no-break space) are text.
        {"\x7F"sv, "\x7F"sv, "\x7F"sv},
        {"\xA0x\xA0"sv, "\xA0x\xA0"sv, "\xA0x\xA0"sv},
        {" \xC2\xA0x\xC2\xA0 "sv, "\xC2\xA0x\xC2\xA0"sv, "\xC2\xA0x\xC2\xA0"sv},
    };
    // Trim drops every byte up to and including space from both ends, TrimBlanks only spaces and
    // tabs; bytes from DEL up count as text, so a UTF-8 no-break space survives both.
    for (const Case& c : cases) {
        EXPECT_EQ(text::Trim(c.in), c.trimmed) << Shown(c.in);
        EXPECT_EQ(text::TrimView(c.in), c.trimmed) << Shown(c.in);
        EXPECT_EQ(text::TrimBlanks(c.in), c.blanksTrimmed) << Shown(c.in);
    }
}

TEST(Text, TrimViewPointsIntoItsArgument) {
    const std::string s = "  abc  ";
    const std::string_view v = text::TrimView(s);
    // The view starts two bytes into s, so it is valid only while s lives and stays unchanged.
    EXPECT_EQ(v.data(), s.data() + 2);
    EXPECT_EQ(v.size(), 3u);
}

TEST(Text, LowerAndUpper) {
    struct Case {
        std::string_view in, lower, upper;
    } cases[] = {
        {""sv, ""sv, ""sv},
        {"MiXeD 123_[]"sv, "mixed 123_[]"sv, "MIXED 123_[]"sv},
        // The bytes next to the letters, where an off-by-one or a 0x20 trick would show.
        {"@AZ[`az{"sv, "@az[`az{"sv, "@AZ[`AZ{"sv},
        {"a\0B"sv, "a\0b"sv, "A\0B"sv},
        // Latin-1 and UTF-8 letters stay as they are.
        {"\xC4\xE4"sv, "\xC4\xE4"sv, "\xC4\xE4"sv},
        {"\xC3\x84\xC3\xA4"sv, "\xC3\x84\xC3\xA4"sv, "\xC3\x84\xC3\xA4"sv},
    };
    // '@' and '[' next to 'A'..'Z', and '`' and '{' next to 'a'..'z', must stay as they are.
    for (const Case& c : cases) {
        EXPECT_EQ(text::ToLower(c.in), c.lower) << Shown(c.in);
        EXPECT_EQ(text::ToUpper(c.in), c.upper) << Shown(c.in);
    }
}

TEST(Text, OnlyTheAsciiLettersChangeCase) {
    int lowered = 0, raised = 0;
    // Across all 256 byte values exactly 26 change each way, each one an ASCII letter, and each
    // change reverses.
    for (int b = 0; b < 256; ++b) {
        const char c = char(b);
        if (text::ToLower(c) != c) {
            ++lowered;
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << b;
            EXPECT_EQ(text::ToUpper(text::ToLower(c)), c) << b;
        }
        if (text::ToUpper(c) != c) {
            ++raised;
            EXPECT_TRUE(c >= 'a' && c <= 'z') << b;
            EXPECT_EQ(text::ToLower(text::ToUpper(c)), c) << b;
        }
    }
    EXPECT_EQ(lowered, 26);
    EXPECT_EQ(raised, 26);
}

TEST(Text, SameText) {
    struct Case {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {""sv, ""sv, true},
        {"abc"sv, "ABC"sv, true},
        {"PassWord"sv, "pASSwORD"sv, true},
        {"abc"sv, "abd"sv, false},
        {"abc"sv, "abcd"sv, false},
        {"abc"sv, ""sv, false},
        // 0x40/0x60 and 0x5B/0x7B differ only in the case bit but are no letters.
        {"@"sv, "`"sv, false},
        {"["sv, "{"sv, false},
        {"\xC4"sv, "\xE4"sv, false},
        {"Stra\xC3\x9F" "e"sv, "STRASSE"sv, false},
        // The whole text counts, past an embedded NUL too.
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
        {"a\0b"sv, "a"sv, false},
    };
    // Each pair is checked both ways round, so the comparison must be symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(text::SameText(c.a, c.b), c.same) << Shown(c.a) << " / " << Shown(c.b);
        EXPECT_EQ(text::SameText(c.b, c.a), c.same) << Shown(c.b) << " / " << Shown(c.a);
    }
}

TEST(Text, LessText) {
    struct Case {
        std::string_view a, b;
        bool less;
    } cases[] = {
        {""sv, ""sv, false},     {""sv, "a"sv, true},     {"a"sv, ""sv, false},
        {"a"sv, "B"sv, true},    {"B"sv, "a"sv, false},   {"a"sv, "A"sv, false},
        {"A"sv, "a"sv, false},   {"abc"sv, "ABCD"sv, true}, {"ABCD"sv, "abc"sv, false},
        // Folded to lower case: "_" (0x5F) sorts before every letter.
        {"_"sv, "a"sv, true},    {"_"sv, "A"sv, true},    {"A"sv, "_"sv, false},
        // Bytes compare unsigned.
        {"z"sv, "\x80"sv, true}, {"\x80"sv, "z"sv, false},
    };
    // Both sides are folded to lower case before comparing, so '_' (0x5F) sorts before 'A' (0x41
    // becomes 0x61); a shorter prefix sorts first, and 0x80 sorts after 'z' because bytes compare
    // unsigned.
    for (const Case& c : cases) EXPECT_EQ(text::LessText(c.a, c.b), c.less) << Shown(c.a) << " < " << Shown(c.b);
}

TEST(Text, StartsAndEndsWithText) {
    struct Case {
        std::string_view s, affix;
        bool starts, ends;
    } cases[] = {
        {""sv, ""sv, true, true},
        {"abc"sv, ""sv, true, true},
        {"ab"sv, "abc"sv, false, false},
        {"abc"sv, "ABC"sv, true, true},
        {"MailTo:someone"sv, "mailto:"sv, true, false},
        {"setup.EXE"sv, ".exe"sv, false, true},
        {"x.exe.txt"sv, ".EXE"sv, false, false},
        {"\xC4x\xC4"sv, "\xE4"sv, false, false},
    };
    // The affix is matched without regard to case at the start or end only; an empty affix
    // matches, and one longer than the text does not.
    for (const Case& c : cases) {
        EXPECT_EQ(text::StartsWithText(c.s, c.affix), c.starts) << Shown(c.s) << " / " << Shown(c.affix);
        EXPECT_EQ(text::EndsWithText(c.s, c.affix), c.ends) << Shown(c.s) << " / " << Shown(c.affix);
    }
}

TEST(Text, ReplaceText) {
    struct Case {
        std::string_view s, what, with, out;
    } cases[] = {
        {"/home/%uname/x"sv, "%UNAME"sv, "bob"sv, "/home/bob/x"sv},
        {"%UNAME%uName"sv, "%UNAME"sv, "a"sv, "aa"sv},
        {"Mixed CASE kept"sv, "case"sv, "Case"sv, "Mixed Case kept"sv},
        // What was put in is not searched again, and matches do not overlap.
        {"%UNAME"sv, "%UNAME"sv, "<%uname>"sv, "<%uname>"sv},
        {"aaa"sv, "aa"sv, "b"sv, "ba"sv},
        {"abc"sv, "x"sv, "y"sv, "abc"sv},
        {""sv, "x"sv, "y"sv, ""sv},
        {"abc"sv, ""sv, "x"sv, "abc"sv},
        {"\xC4" "b"sv, "\xE4" "B"sv, "x"sv, "\xC4" "b"sv},
    };
    // Matches are found without regard to case, left to right and without overlap: 'aaa' with 'aa'
    // replaced by 'b' gives 'ba'. The inserted text is not searched again, and an empty search
    // text leaves the input unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(text::ReplaceText(c.s, c.what, c.with), c.out) << Shown(c.s) << " / " << Shown(c.what);
}

TEST(Text, SplitKeepsEmptyPiecesTokensDropThem) {
    using V = std::vector<std::string>;
    struct Case {
        std::string_view s;
        char sep;
        V split, tokens;
    } cases[] = {
        {""sv, ',', {""}, {}},
        {","sv, ',', {"", ""}, {}},
        {"abc"sv, ',', {"abc"}, {"abc"}},
        {"a,,b"sv, ',', {"a", "", "b"}, {"a", "b"}},
        {",a,"sv, ',', {"", "a", ""}, {"a"}},
        {"10.0.0.1"sv, '.', {"10", "0", "0", "1"}, {"10", "0", "0", "1"}},
        {" a  b "sv, ' ', {"", "a", "", "b", ""}, {"a", "b"}},
        // Only the separator separates: a tab stays inside its piece.
        {"L\t8 x"sv, ' ', {"L\t8", "x"}, {"L\t8", "x"}},
        {"//usr//lib/"sv, '/', {"", "", "usr", "", "lib", ""}, {"usr", "lib"}},
        {"a\0b\0"sv, '\0', {"a", "b", ""}, {"a", "b"}},
    };
    // Split returns one piece more than there are separators, so empty input gives one empty
    // piece; Tokens drops the empty ones.
    for (const Case& c : cases) {
        EXPECT_EQ(text::Split(c.s, c.sep), c.split) << Shown(c.s);
        EXPECT_EQ(text::Tokens(c.s, c.sep), c.tokens) << Shown(c.s);
    }
    // Without a separator argument Tokens splits on spaces.
    EXPECT_EQ(text::Tokens("  TYPE  L 8 "), (V{"TYPE", "L", "8"}));
}

TEST(Text, ReadQuoted) {
    struct Case {
        std::string_view s;
        size_t from;
        std::string_view read;
        size_t after;
    } cases[] = {
        {"\"ab\"c"sv, 0, "ab"sv, 4},
        {"\"\""sv, 0, ""sv, 2},
        {"\"a;b c\";d"sv, 0, "a;b c"sv, 7},
        // "" inside is one quote, also next to the closing one.
        {"\"a\"\"b\";"sv, 0, "a\"b"sv, 6},
        {"\"\"\"\""sv, 0, "\""sv, 4},
        {"\"a\"\"\""sv, 0, "a\""sv, 5},
        // Unclosed: the rest, and the position at the end.
        {"\"open"sv, 0, "open"sv, 5},
        {"\"a\"\""sv, 0, "a\""sv, 4},
        {"x;\"y\""sv, 2, "y"sv, 5},
    };
    // pos starts at the opening quote and ends just past the closing one, or at the end of the
    // text when none closes; a doubled quote inside reads as one quote, so "a""b"; gives a"b with
    // pos 6, just before the ';'.
    for (const Case& c : cases) {
        size_t pos = c.from;
        EXPECT_EQ(text::ReadQuoted(c.s, &pos), c.read) << Shown(c.s);
        EXPECT_EQ(pos, c.after) << Shown(c.s);
    }
}

TEST(Text, UnquotedAndEscapeQuotes) {
    struct Case {
        std::string_view in, out;
    } unquoted[] = {
        {""sv, ""sv},
        {"x"sv, "x"sv},
        {"\"a b\""sv, "a b"sv},
        {"\"\""sv, ""sv},
        {"\""sv, "\""sv},
        {"\"a"sv, "\"a"sv},
        {"a\""sv, "a\""sv},
        {"\"\"x\"\""sv, "\"x\""sv},  // one pair only
    },
      escaped[] = {
          {""sv, ""sv},
          {"no quotes"sv, "no quotes"sv},
          {"a\"b"sv, "a\\\"b"sv},
          {"\"\""sv, "\\\"\\\""sv},
          {"back\\slash"sv, "back\\slash"sv},  // a backslash itself is left alone
      };
    // Unquoted strips one pair of quotes only when the text both starts and ends with one and is
    // at least two long, so a lone quote stays.
    for (const Case& c : unquoted) EXPECT_EQ(text::Unquoted(c.in), c.out) << Shown(c.in);
    // EscapeQuotes puts a backslash before each double quote and leaves existing backslashes as
    // they are.
    for (const Case& c : escaped) EXPECT_EQ(text::EscapeQuotes(c.in), c.out) << Shown(c.in);
}

TEST(Text, OneLineKeepsAClientsTextOnOneReplyLine) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {""sv, ""sv},
        {"hi there"sv, "hi there"sv},
        {"a\r\n214 forged"sv, "a  214 forged"sv},
        {"\n"sv, " "sv},
        {"tab\tand\x01 stay"sv, "tab\tand\x01 stay"sv},
    };
    // CR and LF each become one space, so client text cannot begin a reply line of its own; tabs
    // and other control bytes pass through.
    for (const Case& c : cases) EXPECT_EQ(text::OneLine(c.in), c.out) << Shown(c.in);
}

}  // namespace
