#include "accounts/QLFTypesCheckIPACL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TQLFStringList List(const std::vector<std::string>& entries) {
    TQLFStringList l;
    l.Items = entries;
    return l;
}

std::string Show(const std::vector<std::string>& entries) {
    std::string s;
    for (const std::string& e : entries) s += "[" + e + "]";
    return s;
}

TEST(TQLFCheckIPACL, MatchLevel) {
    struct Case {
        const char* pattern;
        const char* ip;
        int level;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 5},
        {"10.1.2.3", "10.1.2.4", -2},
        {" 10.1.2.3 ", "10.1.2.3", 5},
        {"10", "10.10.10.10", 5},  // the last part fills the missing octets
        {"10", "10.0.0.1", -2},
        {"10.0.0.[1-50]", "10.0.0.7", 5},
        {"10.0.0.[1-50]", "10.0.0.51", -2},
        {"10.0.0.[-50]", "10.0.0.0", 5},
        {"10.0.0.[0-999]", "10.0.0.300", -2},  // only octets up to 255 fall in a range
        {"10.0.0.[0-255]", "10.0.0.x", -2},
        {"10.1.2.1[0-4]", "10.1.2.12", 5},  // a digit set alone is no wildcard
        {"10.1.2.1[!0-4]", "10.1.2.12", -2},
        {"*", "1.2.3.4", 0},
        {"10.*", "10.1.2.3", 1},
        {"10.1.*", "10.1.2.3", 2},
        {"10.[0-5].*", "10.3.9.9", 2},
        {"10.1.2.?", "10.1.2.3", 3},
        {"10.1.2.1?", "10.1.2.150", -2},
        {"*.1.2.3", "9.1.2.3", 0},  // leading exact octets only
        {"10..2.3", "10.1.2.3", -2},
        {"10.0.0.[1-*]", "10.0.0.1", -2},
        // IPv6: exact addresses in any form; of the IPv4 patterns only "*" alone meets an IPv6 peer.
        {"::1", "::1", 5},
        {"0:0:0:0:0:0:0:1", "::1", 5},
        {"2001:DB8::7", "2001:db8::7", 5},
        {"2001:db8::7", "2001:db8::8", -2},
        {"::1", "127.0.0.1", -2},
        {"::ffff:10.1.2.3", "10.1.2.3", 5},  // an IPv4 address written mapped is that IPv4 address
        {"10.1.2.3", "::ffff:10.1.2.3", 5},
        {"10.*", "::ffff:10.1.2.3", 1},
        {"*", "2001:db8::7", 0},
        {"*.*.*.*", "::1", 0},
        {"2001", "2001:db8::7", -2},
        {"*.1", "::1", -2},
        {"1?", "::1", -2},
        {"2001:db8::zz", "2001:db8::7", -2},
    };
    for (const Case& c : cases) EXPECT_EQ(TQLFCheckIPACL::IPMatchLevel(c.pattern, c.ip), c.level) << c.pattern << " ~ " << c.ip;
}

TEST(TQLFCheckIPACL, IsOK) {
    struct Case {
        std::vector<std::string> rules;
        std::string ip, host;
        bool pass;
        size_t errors;
    } cases[] = {
        // No rule, or no matching one.
        {{}, "1.2.3.4", "", true, 0},
        {{"", "-10.0.0.1"}, "10.0.0.2", "", true, 0},
        {{"-10.0.0.1"}, "10.0.0.1", "", false, 0},
        {{"+192.168.*"}, "192.168.1.5", "", true, 0},
        {{"+192.168.*"}, "10.0.0.1", "", false, 0},
        {{"+*"}, "1.2.3.4", "", true, 0},
        // The narrowest address rule wins, whatever the order.
        {{"+10.*", "-10.1.*"}, "10.1.2.3", "", false, 0},
        {{"-10.1.*", "+10.*"}, "10.2.0.1", "", true, 0},
        {{"-10.*", "+10.1.*"}, "10.1.2.3", "", true, 0},
        {{"+*", "-10.*"}, "10.9.9.9", "", false, 0},
        {{"+10.1.2.3", "-10.1.2.*"}, "10.1.2.3", "", true, 0},
        {{"-10.1.2.*", "+10.1.2.3"}, "10.1.2.4", "", false, 0},
        {{"+10.0.0.[1-9]", "-10.0.0.*"}, "10.0.0.5", "", true, 0},
        // A tie goes to the deny rule.
        {{"+10.1.2.3", "-10.1.2.3"}, "10.1.2.3", "", false, 0},
        {{"-10.1.2.3", "+10.1.2.3"}, "10.1.2.3", "", false, 0},
        {{"+10.1.*", "-10.1.?.*"}, "10.1.5.5", "", false, 0},
        {{"+10.1.*", "-10.1.?.*"}, "10.1.55.5", "", true, 0},
        // Ranges and wildcards.
        {{"-10.0.0.[1-50]"}, "10.0.0.7", "", false, 0},
        {{"-10.0.0.[1-50]"}, "10.0.0.50", "", false, 0},
        {{"-10.0.0.[1-50]"}, "10.0.0.51", "", true, 0},
        {{"-10.0.0.[1-50]"}, "10.0.0.0", "", true, 0},
        {{"-*.*.*.1?"}, "1.2.3.15", "", false, 0},
        {{"-*.*.*.1?"}, "1.2.3.150", "", true, 0},
        {{"-10.0.0.1[!0-4]"}, "10.0.0.17", "", false, 0},
        {{"+10"}, "10.10.10.10", "", true, 0},
        {{"+10"}, "10.0.0.10", "", false, 0},
        {{"+ 10.0.0.1 "}, "10.0.0.1", "", true, 0},
        // Host rules: the first match decides, names compare without case.
        {{"-host*"}, "1.2.3.4", "", true, 0},
        {{"+host*"}, "1.2.3.4", "", false, 0},
        {{"+host*"}, "1.2.3.4", "hostA", true, 0},
        {{"-*.example.com"}, "1.2.3.4", "A.EXAMPLE.COM", false, 0},
        {{"+a.example.com", "-*.example.com"}, "1.2.3.4", "a.example.com", true, 0},
        {{"-*.example.com", "+a.example.com"}, "1.2.3.4", "a.example.com", false, 0},
        {{"+a.example.com", "-*.example.com"}, "1.2.3.4", "b.example.com", false, 0},
        {{"+10.*", "+*.example.com"}, "1.1.1.1", "x.example.com", true, 0},
        {{"+10.*", "+*.example.com"}, "1.1.1.1", "x.example.org", false, 0},
        {{"-10.*", "-*.bad.org"}, "1.1.1.1", "x.bad.org", false, 0},
        // A matching address rule beats any host rule.
        {{"+1.2.3.4", "-*.example.com"}, "1.2.3.4", "a.example.com", true, 0},
        {{"-1.2.3.4", "+*.example.com"}, "1.2.3.4", "a.example.com", false, 0},
        // Entries without "+" or "-": a block entry refuses nobody; a host mask after any other character denies.
        {{"!1.2.3.4"}, "1.2.3.4", "", true, 0},
        {{"!"}, "1.2.3.4", "", true, 0},
        {{"!host.bad.org"}, "1.2.3.4", "host.bad.org", false, 0},
        {{"1.2.3.4"}, "1.2.3.4", "", true, 1},
        // Broken rules match nobody; a broken allow rule keeps the list closed to everyone else.
        {{"-10.0.0.[1-*]"}, "10.0.0.1", "", true, 1},
        {{"+10.0.0.[1-*]"}, "10.0.0.1", "", false, 1},
        {{"+10.0.0.[1-*]", "+10.1.*"}, "10.1.0.1", "", true, 1},
        {{"+10.0.0.[1-*]", "+*.example.com"}, "10.0.0.1", "a.example.com", true, 1},
        {{"+"}, "1.2.3.4", "", false, 1},
        {{"-"}, "1.2.3.4", "", true, 1},
        {{"-10..0.1"}, "10.0.0.1", "", true, 1},
        {{"-300.0.0.1", "-010.0.0.1"}, "10.0.0.1", "", true, 2},
        {{"-10.0.0.[50-1]", "-10.0.0.[1-5", "-10.0.0.[7]"}, "10.0.0.7", "", true, 3},
        {{"-10.0.0.1-5"}, "10.0.0.1", "", true, 1},
        {{"-10.0.0.1[0-", "-10.0.0.1[]", "-10.0.0.!1"}, "10.0.0.1", "", true, 3},
        {{"-1.2.3.4.5"}, "1.2.3.4", "", true, 1},
        {{"+1.2.3.4.5"}, "1.2.3.4", "", false, 1},
        {{"-host[a"}, "1.2.3.4", "host[a", true, 1},
        {{"-" + std::string(256, 'h')}, "1.2.3.4", std::string(256, 'h'), true, 1},
        // IPv6 peers: exact rules match any form of the address; IPv4 rules never do, but for "*" alone.
        {{"-::1"}, "::1", "", false, 0},
        {{"-0:0::1"}, "::1", "", false, 0},
        {{"-::1"}, "::2", "", true, 0},
        {{"+2001:db8::7"}, "2001:DB8::7", "", true, 0},
        {{"+2001:db8::7"}, "2001:db8::8", "", false, 0},
        {{"-10.*", "-127.0.0.1"}, "::1", "", true, 0},
        {{"+10.*"}, "::1", "", false, 0},  // an allow rule exists and none matches
        {{"-*"}, "::1", "", false, 0},
        {{"+*", "-::1"}, "::1", "", false, 0},  // the exact rule beats "*"
        {{"-*", "+::1"}, "::1", "", true, 0},
        {{"+::1", "-::1"}, "::1", "", false, 0},
        {{"!::1"}, "::1", "", true, 0},  // an anti-hammering block refuses nobody by itself
        {{"::1"}, "::1", "", true, 1},
        {{"-::1::2", "+2001:db8::zz"}, "::1", "", false, 2},
        {{"-*.example.com"}, "::1", "a.example.com", false, 0},
        // An IPv4 client given in its mapped form is that IPv4 client.
        {{"-127.0.0.*"}, "::ffff:127.0.0.1", "", false, 0},
        {{"-::ffff:127.0.0.1"}, "127.0.0.1", "", false, 0},
    };
    for (const Case& c : cases) {
        TQLFCheckIPACL acl;
        EXPECT_EQ(acl.IsOK(c.ip, c.host, List(c.rules)), c.pass) << Show(c.rules) << " " << c.ip << " " << c.host;
        EXPECT_EQ(acl.Errors().size(), c.errors) << Show(c.rules);
        EXPECT_EQ(TQLFCheckIPACL::ListErrors(List(c.rules)), acl.Errors()) << Show(c.rules);
    }
}

TEST(TQLFCheckIPACL, ErrorsNameTheEntryAndTheOutcome) {
    TQLFCheckIPACL acl;
    acl.IsOK("10.0.0.1", "", List({"+10.0.0.[1-*]", "-10..1"}));
    ASSERT_EQ(acl.Errors().size(), 2u);
    EXPECT_NE(acl.Errors()[0].find("[+10.0.0.[1-*]]"), std::string::npos) << acl.Errors()[0];
    EXPECT_NE(acl.Errors()[0].find("allows nobody"), std::string::npos) << acl.Errors()[0];
    EXPECT_NE(acl.Errors()[1].find("refuses nobody"), std::string::npos) << acl.Errors()[1];
    acl.IsOK("10.0.0.1", "", List({"+10.*"}));
    EXPECT_TRUE(acl.Errors().empty());  // each check reports its own list
}

}  // namespace
