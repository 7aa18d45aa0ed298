// Addresses of this machine.
#pragma once

#include <string>
#include <vector>

namespace platform {

// IPv4 addresses of the interfaces that are up, in the order the system lists them.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace platform
