/*
 * Checks NetAddress parsing and the text helpers built on it, then drives real loopback sockets
 * through the socket wrappers. Each parsed address has one canonical text: an IPv4-mapped IPv6
 * address turns into plain IPv4, IPv6 is lower-cased and compressed, and a scope is shown by
 * interface name. Host comparison ignores the scope and the text form. A dual-stack wildcard
 * listener reports its IPv4 clients unmapped. The scoped cases assume a loopback interface named
 * lo.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/socket_api.h"

using platform::NetAddress;

TEST(NetAddress, ParseGivesOneCanonicalTextPerAddress) {
    // Each row gives the input, the family Parse must report, the canonical text, and the loopback
    // and wildcard flags; rejected rows expect an empty canonical text.
    struct Case {
        std::string text;
        int family;  // AF_UNSPEC: not an address
        std::string shown;
        bool loopback, wildcard;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", true, false},
        {"127.8.9.10", AF_INET, "127.8.9.10", true, false},
        {"0.0.0.0", AF_INET, "0.0.0.0", false, true},
        {"203.0.113.9", AF_INET, "203.0.113.9", false, false},
        {"::1", AF_INET6, "::1", true, false},
        {"0:0:0:0:0:0:0:1", AF_INET6, "::1", true, false},
        {"::", AF_INET6, "::", false, true},
        {"2001:DB8:0:0:0:0:0:1", AF_INET6, "2001:db8::1", false, false},
        {"2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1", false, false},  // the first longest run of zeros
        {"2001:db8:0:0:1:0:0:0", AF_INET6, "2001:db8:0:0:1::", false, false},
        // An IPv4 client on a dual-stack listener: plain IPv4.
        {"::ffff:127.0.0.1", AF_INET, "127.0.0.1", true, false},
        {"::FFFF:203.0.113.9", AF_INET, "203.0.113.9", false, false},
        {"0:0:0:0:0:ffff:cb00:7109", AF_INET, "203.0.113.9", false, false},
        {"::127.0.0.1", AF_INET6, "::127.0.0.1", false, false},  // IPv4-compatible is no mapping
        // A scope names an interface by name or number and is shown by name.
        {"fe80::1%lo", AF_INET6, "fe80::1%lo", false, false},
        {"fe80::1%" + std::to_string(if_nametoindex("lo")), AF_INET6, "fe80::1%lo", false, false},
        // Not numeric addresses.
        {"", AF_UNSPEC, "", false, false},
        {"localhost", AF_UNSPEC, "", false, false},
        {"1.2.3", AF_UNSPEC, "", false, false},
        {"1.2.3.4.5", AF_UNSPEC, "", false, false},
        {"256.1.1.1", AF_UNSPEC, "", false, false},
        {" 1.2.3.4", AF_UNSPEC, "", false, false},
        {"1.2.3.4%lo", AF_UNSPEC, "", false, false},
        {"::1::", AF_UNSPEC, "", false, false},
        {"1:2:3:4:5:6:7:8:9", AF_UNSPEC, "", false, false},
        {"[::1]", AF_UNSPEC, "", false, false},
        {"::g", AF_UNSPEC, "", false, false},
        {"fe80::1%", AF_UNSPEC, "", false, false},
        {"fe80::1%nosuchif0", AF_UNSPEC, "", false, false},
        {"fe80::1%12345678901", AF_UNSPEC, "", false, false},
    };
    for (const Case& c : cases) {
        const auto a = NetAddress::Parse(c.text);
        // ASSERT ends the whole test on the first row with the wrong validity, because the checks
        // below would dereference an empty optional.
        ASSERT_EQ(a.has_value(), c.family != AF_UNSPEC) << c.text;
        // CanonicalAddress is checked on every row, rejected ones included, where it must return
        // an empty string.
        EXPECT_EQ(platform::CanonicalAddress(c.text), c.shown) << c.text;
        // A rejected text has no family or flags to compare, so only the canonical-text check
        // above applies to it.
        if (!a) continue;
        EXPECT_EQ(a->Family(), c.family) << c.text;
        EXPECT_EQ(a->Text(), c.shown) << c.text;
        EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
        EXPECT_EQ(platform::IsLoopbackText(c.text), c.loopback) << c.text;
        EXPECT_EQ(a->IsWildcard(), c.wildcard) << c.text;
        // Canonical output is a fixed point: 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1, which
        // parses back to 2001:db8::1.
        EXPECT_EQ(NetAddress::Parse(c.shown)->Text(), c.shown) << c.text;  // the shown text reads back as itself
    }
}

TEST(NetAddress, PortsSurviveUnmappingAndTheSystemsForm) {
    EXPECT_EQ(NetAddress::Parse("::1", 2121)->Port(), 2121);
    EXPECT_EQ(NetAddress::Parse("::ffff:10.0.0.1", 21)->Port(), 21);
    NetAddress a = *NetAddress::Parse("10.0.0.1");
    a.SetPort(65535);
    EXPECT_EQ(a.Port(), 65535);
    EXPECT_EQ(a.RawLength(), socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(NetAddress::Parse("::1")->RawLength(), socklen_t(sizeof(sockaddr_in6)));
    // What accept() on a dual-stack socket writes for an IPv4 peer.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40000);
    inet_pton(AF_INET6, "::ffff:192.0.2.5", &mapped.sin6_addr);
    // FromSystem unmaps a raw IPv4-mapped sockaddr_in6 in the same way Parse unmaps the text. The
    // port survives, and the length passed is that of the full sockaddr_in6.
    const NetAddress got = NetAddress::FromSystem(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    EXPECT_EQ(got.Family(), AF_INET);
    EXPECT_EQ(got.Text(), "192.0.2.5");
    EXPECT_EQ(got.Port(), 40000);
    EXPECT_EQ(NetAddress().Family(), AF_UNSPEC);
    EXPECT_EQ(NetAddress().Text(), "");
}

TEST(NetAddress, SameHostComparesAddressesNotTheirTexts) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"0:0::1", "::1", true},
        {"fe80::1%lo", "fe80::1", true},  // the scope says how to reach it, not who it is
        {"::1", "127.0.0.1", false},
        {"::127.0.0.1", "127.0.0.1", false},
        {"::1", "::2", false},
        {"", "", false},
        {"x", "x", false},
    };
    // A text that does not parse is never the same host, not even when both strings are identical,
    // as with x and x.
    for (const Case& c : cases) EXPECT_EQ(platform::SameHostText(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

// Only IPv6 text, scoped or not, is wrapped in brackets before the colon and port, because its own
// colons would otherwise run into the port separator.
TEST(NetAddress, AddressWithPortBracketsIPv6Only) {
    EXPECT_EQ(platform::AddressWithPort("127.0.0.1", "21"), "127.0.0.1:21");
    EXPECT_EQ(platform::AddressWithPort("::1", "21"), "[::1]:21");
    EXPECT_EQ(platform::AddressWithPort("fe80::1%lo", "2121"), "[fe80::1%lo]:2121");
}

// A listener on "::" takes IPv4 clients whatever the system's default, and
// reports them unmapped; one on "::1" takes IPv6 only.
TEST(SocketApi, ListenAcceptAndAddressesSpeakBothFamilies) {
    for (const char* listenOn : {"::", "::1", "127.0.0.1"}) {
        NetAddress where = *NetAddress::Parse(listenOn);
        const int lst = platform::SockCreateTcp(where.Family());
        ASSERT_GE(lst, 0);
        // For IPv6 the option is always set explicitly, off only for the wildcard, so the outcome
        // never depends on the system default; an IPv4 socket skips it.
        if (where.IsIPv6()) platform::SockSetV6Only(lst, !where.IsWildcard());
        ASSERT_EQ(platform::SockBind(lst, where), 0) << listenOn;
        ASSERT_EQ(platform::SockListen(lst, 4), 0);
        NetAddress bound;
        ASSERT_EQ(platform::SockGetName(lst, &bound), 0);
        EXPECT_EQ(bound.Text(), listenOn);
        for (const char* from : {"127.0.0.1", "::1"}) {
            NetAddress to = *NetAddress::Parse(from, bound.Port());
            const int c = socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);  // blocking: loopback answers at once
            const bool served = where.IsWildcard() || where.SameHost(to);
            ASSERT_EQ(connect(c, to.Raw(), to.RawLength()) == 0, served) << listenOn << " <- " << from;
            if (served) {
                pollfd ready{lst, POLLIN, 0};
                ASSERT_EQ(poll(&ready, 1, 5000), 1);  // a hang guard: loopback has it queued already
                NetAddress peer;
                const int fd = platform::SockAccept(lst, &peer);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(peer.Text(), from) << listenOn;
                NetAddress local, remote;
                ASSERT_EQ(platform::SockGetName(fd, &local), 0);
                ASSERT_EQ(platform::SockGetPeer(fd, &remote), 0);
                EXPECT_EQ(local.Text(), from);
                EXPECT_TRUE(remote.SameHost(peer));
                EXPECT_EQ(remote.Port(), peer.Port());
                platform::SockClose(fd);
            }
            close(c);
        }
        platform::SockClose(lst);
    }
}
