/*
 * Lists this machine's IPv4 interface addresses through getifaddrs and picks the default gateway
 * from /proc/net/route text. DefaultGatewayIPv4 only reads the file; all parsing happens in
 * DefaultGatewayFromRouteTable, which can be given any table text.
 */
#include "platform/netinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/net_address.h"
#include "platform/text.h"

namespace platform {

std::vector<std::string> LocalIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
        // Interfaces that are down, and entries without an address, are skipped.
        out.push_back(NetAddress::FromSystem(p->ifa_addr, sizeof(sockaddr_in)).Text());
    }
    freeifaddrs(list);
    return out;
}

std::string DefaultGatewayFromRouteTable(const std::string& table) {
    constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;
    std::string best = "0.0.0.0";
    long bestMetric = LONG_MAX;
    bool header = true;
    for (const std::string& line : text::Lines(table)) {
        if (header) {  // column titles
            header = false;
            continue;
        }
        std::vector<std::string> f;
        for (const std::string& part : text::Split(line, '\t')) {
            std::string t = text::Trim(part);
            if (!t.empty()) f.push_back(t);
        }
        // Pieces that are empty after trimming are dropped, so runs of tabs do not shift columns.
        // The columns used are 1 destination, 2 gateway, 3 flags, 6 metric and 7 mask.
        if (f.size() < 8) continue;
        auto hex = [](const std::string& t, unsigned long* v) {
            char* end = nullptr;
            *v = std::strtoul(t.c_str(), &end, 16);
            return end && *end == '\0' && !t.empty();
        };
        unsigned long dest = 0, gw = 0, flags = 0, mask = 0;
        if (!hex(f[1], &dest) || !hex(f[2], &gw) || !hex(f[3], &flags) || !hex(f[7], &mask)) continue;
        // A candidate must be a default route (destination and mask 0) that is up, goes through a
        // gateway and has a nonzero gateway.
        if (dest != 0 || mask != 0 || gw == 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
            continue;
        const long metric = std::strtol(f[6].c_str(), nullptr, 10);
        // Only a strictly lower metric replaces the choice, so among equal metrics the first one
        // listed wins. A metric that is not a number reads as 0.
        if (metric >= bestMetric) continue;
        // The kernel prints the address as the number it keeps, in host order.
        in_addr a{};
        // On a little-endian machine, the field "0102A8C0" is 0xC0A80201, whose bytes in memory
        // read as 192.168.2.1.
        a.s_addr = uint32_t(gw);
        char buf[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) continue;
        best = buf;
        bestMetric = metric;
    }
    return best;
}

std::string DefaultGatewayIPv4() {
    std::string table;
    if (!ReadWholeFile("/proc/net/route", &table)) return "0.0.0.0";
    return DefaultGatewayFromRouteTable(table);
}

}  // namespace platform
