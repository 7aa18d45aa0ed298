// Addresses of this machine.
#pragma once

#include <string>
#include <vector>

namespace platform {

// IPv4 addresses of the interfaces that are up, in the order the system lists them.
std::vector<std::string> LocalIPv4Addresses();

// The IPv4 default gateway of a routing table in the form of /proc/net/route:
// the default route with the lowest metric; "0.0.0.0" when there is none.
std::string DefaultGatewayFromRouteTable(const std::string& table);
// The same, read from /proc/net/route.
std::string DefaultGatewayIPv4();

}  // namespace platform
