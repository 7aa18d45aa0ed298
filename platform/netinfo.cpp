#include "platform/netinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/net_address.h"

namespace platform {

std::vector<std::string> LocalIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
        out.push_back(NetAddress::FromSystem(p->ifa_addr, sizeof(sockaddr_in)).Text());
    }
    freeifaddrs(list);
    return out;
}

}  // namespace platform
