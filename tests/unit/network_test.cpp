/*
 * Checks the pure helpers behind the network layer: building and parsing NAT-PMP datagrams,
 * finding the default gateway in route-table text, and reading an external-IP reply. It also
 * covers the bookkeeping that decides which listeners to open or release. One test runs a NAT-PMP
 * client on an event loop to show that an unusable gateway leaves ports unmapped.
 */
#include <gtest/gtest.h>

#include "net/QLFAddressCheck.h"
#include "net/QLFTypesNATPMP.h"
#include "platform/netinfo.h"

namespace {

// char(b) keeps the low eight bits, so values up to 0xFF pass through unchanged.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

}  // namespace

// A map request holds version 0, the opcode, two reserved zero bytes, then the internal port, the
// external port and the lifetime, each written big-endian.
TEST(TQLFNATPMP, MapRequestIsTwelveBytesInNetworkOrder) {
    EXPECT_EQ(TQLFNATPMP::BuildMapRequest(TQLFNATPMP::kOpMapTCP, 2121, 2121, 3600),
              Bytes({0, 2, 0, 0, 0x08, 0x49, 0x08, 0x49, 0, 0, 0x0E, 0x10}));
    // A deletion: external port and lifetime 0.
    EXPECT_EQ(TQLFNATPMP::BuildMapRequest(TQLFNATPMP::kOpMapTCP, 65535, 0, 0),
              Bytes({0, 2, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(TQLFNATPMP::BuildMapRequest(TQLFNATPMP::kOpMapUDP, 1, 2, 0xDEADBEEF),
              Bytes({0, 1, 0, 0, 0, 1, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(TQLFNATPMP, ReplyFieldsAreReadAsFarAsTheDatagramGoes) {
    TQLFNATPMP::Reply r;
    // A datagram shorter than the header fails, and resultCode reads -1 afterwards.
    EXPECT_FALSE(TQLFNATPMP::ParseMapReply(Bytes({0, 130, 0}), &r));
    EXPECT_EQ(r.resultCode, -1);

    // A header-only reply parses, but full stays false and the port fields keep -1.
    ASSERT_TRUE(TQLFNATPMP::ParseMapReply(Bytes({0, 130, 0, 3, 0, 0, 0, 9}), &r));
    EXPECT_EQ(r.opcode, 130);
    EXPECT_EQ(r.resultCode, 3);
    EXPECT_FALSE(r.full);
    EXPECT_EQ(r.portWAN, -1);

    // Sixteen bytes make a full reply; the one extra byte at the end is ignored.
    const std::string full = Bytes({0, 130, 0, 0, 0, 0, 0x01, 0x00, 0x08, 0x49, 0x9C, 0x40, 0, 0, 0x07, 0x08, 0xAA});
    ASSERT_TRUE(TQLFNATPMP::ParseMapReply(full, &r));
    EXPECT_TRUE(r.full);
    EXPECT_EQ(r.resultCode, 0);
    EXPECT_EQ(r.secSinceInit, 256);
    EXPECT_EQ(r.portNAT, 2121);
    EXPECT_EQ(r.portWAN, 40000);
    EXPECT_EQ(r.lifetime, 1800);
}

TEST(TQLFNATPMP, NoGatewayMeansNothingIsSent) {
    platform::EventLoop loop;
    // None of these gives a usable IPv4 gateway: the wildcard, an empty text, a name and an IPv6
    // address.
    for (const char* gw : {"0.0.0.0", "", "not-an-address", "::1"}) {
        TQLFNATPMP nat(loop, gw);
        std::vector<std::string> lines;
        nat.FQLFOnInfoNATPMP = [&](const std::string& m) { lines.push_back(m); };
        nat.RequestTcpPort(2121, true);
        loop.RunOnce(0);
        // The request is taken in turn, but no datagram can go anywhere.
        EXPECT_EQ(nat.MappedPort(2121), -1) << gw;
    }
}

TEST(DefaultGateway, TheDefaultRouteWithTheLowestMetricWins) {
    // The text follows the layout of Linux's /proc/net/route, and the header line is skipped.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string rows, gateway;
    } cases[] = {
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "192.168.1.1"},
        {"wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t FE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.254"},
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "0.0.0.0"},
        // Down (no RTF_UP), or without a gateway flag: not a way out.
        {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0201A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         "0.0.0.0"},
        {"garbage line\n\t\t\n", "0.0.0.0"},
    };
    // In the second table the eth0 row wins on its metric of 100 over 600, even with a space
    // before its gateway field. A table with no usable default route gives 0.0.0.0.
    for (const Case& c : cases) EXPECT_EQ(platform::DefaultGatewayFromRouteTable(header + c.rows), c.gateway) << c.rows;
    EXPECT_EQ(platform::DefaultGatewayFromRouteTable(""), "0.0.0.0");
}

// A reply counts only with status 200 and a body that, once whitespace is trimmed, is exactly one
// dotted IPv4 address with octets up to 255. Any extra line, IPv6 or other text gives 0.0.0.0.
TEST(ExternalAddress, OnlyOneDottedAddressIsTaken) {
    struct Case {
        long status;
        std::string body, ip;
    } cases[] = {
        {200, "203.0.113.7\n", "203.0.113.7"},
        {200, " 203.0.113.7 \r\n", "203.0.113.7"},
        {200, "203.0.113.7", "203.0.113.7"},
        {404, "203.0.113.7\n", "0.0.0.0"},
        {200, "ERROR: Firewalled", "0.0.0.0"},
        {200, "1.2.3", "0.0.0.0"},
        {200, "1.2.3.4.5", "0.0.0.0"},
        {200, "256.1.1.1", "0.0.0.0"},
        {200, "1.2.3.4\r\n227 x", "0.0.0.0"},
        {200, "a.b.c.d", "0.0.0.0"},
        {200, "2001:db8::1", "0.0.0.0"},
        {200, "", "0.0.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFParseExternalIPReply(c.status, c.body), c.ip) << c.body;
}

// No addresses, or the lone wildcard, read as all interfaces. With the flag set, several addresses
// are counted; without it, they are joined by commas.
TEST(Listeners, DescriptionNamesOneAddressCountsOrListsSeveral) {
    using V = std::vector<std::string>;
    EXPECT_EQ(QLFListenerDescription(V{}, false), "*.*.*.*");
    EXPECT_EQ(QLFListenerDescription(V{"0.0.0.0"}, true), "*.*.*.*");
    EXPECT_EQ(QLFListenerDescription(V{"10.0.0.5"}, true), "10.0.0.5");
    const V three{"10.0.0.5", "127.0.0.1", "::1"};
    EXPECT_EQ(QLFListenerDescription(three, true), "3 IPs");
    EXPECT_EQ(QLFListenerDescription(three, false), "10.0.0.5,127.0.0.1,::1");
}

TEST(Listeners, ChangesReleaseWhatIsGoneAndAddWhatIsNew) {
    using V = std::vector<std::string>;
    // Release takes the old entries missing from the new list, latest first. Add takes the new
    // entries missing from the old list, each only once despite the doubled d.
    TQLFListenerChanges c = QLFListenerChangesFor(V{"a", "b", "c"}, V{"b", "d", "d"});
    EXPECT_EQ(c.release, (V{"c", "a"}));  // from the last to the first
    EXPECT_EQ(c.add, (V{"d"}));
    c = QLFListenerChangesFor(V{"a"}, V{"a"});
    EXPECT_TRUE(c.release.empty() && c.add.empty());

    EXPECT_FALSE(QLFMachineAddressesChanged(V{"a", "b"}, V{"b", "a"}));
    EXPECT_TRUE(QLFMachineAddressesChanged(V{"a", "b"}, V{"a"}));
    EXPECT_TRUE(QLFMachineAddressesChanged(V{"a", "b"}, V{"a", "c"}));
    EXPECT_TRUE(QLFMachineAddressesChanged(V{}, V{"a"}));
    EXPECT_FALSE(QLFMachineAddressesChanged(V{}, V{}));
}
