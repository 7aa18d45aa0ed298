/*
 * Table test of QLFMatchesMask: * matches any run, even an empty one, and ? exactly one character.
 * Letters compare without case, [a-c] and [!a-c] match or exclude a range, and a lone [ or ] is
 * literal. Many stars with no possible match must still fail.
 */
#include "accounts/QLFFileMasks.h"

#include <gtest/gtest.h>

namespace {

TEST(QLFMatchesMask, Table) {
    struct Case {
        const char* text;
        const char* mask;
        bool match;
    } cases[] = {
        {"10.0.0.7", "10.0.0.*", true},     {"10.0.0.7", "10.0.0.?", true},    {"10.0.0.77", "10.0.0.?", false},
        {"10.0.1.7", "10.0.0.*", false},    {"file.TXT", "*.txt", true},       {"a", "*", true},
        {"", "*", true},                    {"", "?", false},                  {"abc", "a*c", true},
        {"abxc", "a*c", true},              {"ab", "a*c", false},              {"b", "[a-c]", true},
        {"d", "[a-c]", false},              {"d", "[!a-c]", true},             {"b", "[!a-c]", false},
        {"x]", "x]", true},                 {"[", "[", true},                  {"a*b*c", "a*b*c", true},
        {"aaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFMatchesMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

}  // namespace
