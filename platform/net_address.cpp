/*
 * Holds one socket address of either family in a sockaddr_storage, read through the V4 or V6 casts
 * according to ss_family. Parse and FromSystem both pass through Unmap, so an IPv4-mapped IPv6
 * address is stored as AF_INET and every later accessor sees plain IPv4. A default value has
 * family AF_UNSPEC: Port gives 0, SetPort does nothing and Text gives "".
 */
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

sockaddr_in* V4(sockaddr_storage& ss) { return reinterpret_cast<sockaddr_in*>(&ss); }
const sockaddr_in* V4(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr_in*>(&ss); }
sockaddr_in6* V6(sockaddr_storage& ss) { return reinterpret_cast<sockaddr_in6*>(&ss); }
const sockaddr_in6* V6(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr_in6*>(&ss); }

// An interface name or number; 0 for neither.
unsigned ScopeIndex(const std::string& scope) {
    // Text that is all digits is taken as a number, up to nine digits so that stoul stays within
    // unsigned range; "12345678901" gives 0. Anything else is looked up as an interface name, and
    // an unknown name gives 0.
    if (scope.empty()) return 0;
    if (scope.find_first_not_of("0123456789") == std::string::npos)
        return scope.size() <= 9 ? unsigned(std::stoul(scope)) : 0;
    return if_nametoindex(scope.c_str());
}

// ::ffff:a.b.c.d becomes a.b.c.d, port kept.
void Unmap(sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&V6(ss)->sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = V6(ss)->sin6_port;
    std::memcpy(&v4.sin_addr, V6(ss)->sin6_addr.s6_addr + 12, 4);
    ss = sockaddr_storage{};
    std::memcpy(&ss, &v4, sizeof v4);
}

}  // namespace

std::optional<NetAddress> NetAddress::Parse(const std::string& text, int port) {
    NetAddress a;
    // Text without a colon can only be IPv4. The family is set only after inet_pton succeeds.
    if (text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), &V4(a.ss_)->sin_addr) != 1) return std::nullopt;
        a.ss_.ss_family = AF_INET;
    } else {
        const size_t pct = text.find('%');
        sockaddr_in6* v6 = V6(a.ss_);
        if (inet_pton(AF_INET6, text.substr(0, pct).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        if (pct != std::string::npos) {
            v6->sin6_scope_id = ScopeIndex(text.substr(pct + 1));
            // A scope that names no interface, or "%0", makes the whole text invalid.
            if (v6->sin6_scope_id == 0) return std::nullopt;
        }
        a.ss_.ss_family = AF_INET6;
        Unmap(a.ss_);
    }
    a.SetPort(port);
    return a;
}

NetAddress NetAddress::FromSystem(const sockaddr* sa, socklen_t len) {
    NetAddress a;
    if (!sa || len <= 0) return a;
    // At most sizeof ss_ bytes are copied. A null pointer or a len of zero or less leaves
    // AF_UNSPEC.
    std::memcpy(&a.ss_, sa, std::min<size_t>(size_t(len), sizeof a.ss_));
    Unmap(a.ss_);
    return a;
}

bool NetAddress::IsWildcard() const {
    if (Family() == AF_INET) return V4(ss_)->sin_addr.s_addr == htonl(INADDR_ANY);
    return IsIPv6() && IN6_IS_ADDR_UNSPECIFIED(&V6(ss_)->sin6_addr);
}

bool NetAddress::IsLoopback() const {
    if (Family() == AF_INET) return (ntohl(V4(ss_)->sin_addr.s_addr) >> 24) == 127;
    return IsIPv6() && IN6_IS_ADDR_LOOPBACK(&V6(ss_)->sin6_addr);
}

int NetAddress::Port() const {
    if (Family() == AF_INET) return ntohs(V4(ss_)->sin_port);
    return IsIPv6() ? ntohs(V6(ss_)->sin6_port) : 0;
}

void NetAddress::SetPort(int port) {
    // The port is cut to 16 bits, so 65536 is stored as 0.
    if (Family() == AF_INET) V4(ss_)->sin_port = htons(uint16_t(port));
    if (IsIPv6()) V6(ss_)->sin6_port = htons(uint16_t(port));
}

std::string NetAddress::Text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET) return inet_ntop(AF_INET, &V4(ss_)->sin_addr, buf, sizeof buf) ? buf : "";
    if (!IsIPv6() || !inet_ntop(AF_INET6, &V6(ss_)->sin6_addr, buf, sizeof buf)) return "";
    const unsigned scope = V6(ss_)->sin6_scope_id;
    if (scope == 0) return buf;
    char name[IF_NAMESIZE] = {};
    // The scope is shown as an interface name when the index has one, otherwise as its number.
    return std::string(buf) + "%" + (if_indextoname(scope, name) ? name : std::to_string(scope).c_str());
}

bool NetAddress::SameHost(const NetAddress& o) const {
    if (Family() != o.Family()) return false;
    if (Family() == AF_INET) return V4(ss_)->sin_addr.s_addr == V4(o.ss_)->sin_addr.s_addr;
    return IsIPv6() && std::memcmp(&V6(ss_)->sin6_addr, &V6(o.ss_)->sin6_addr, sizeof(in6_addr)) == 0;
}

socklen_t NetAddress::RawLength() const {
    // Anything that is not IPv6, AF_UNSPEC included, reports the sockaddr_in size.
    return IsIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string CanonicalAddress(const std::string& text) {
    const auto a = NetAddress::Parse(text);
    return a ? a->Text() : "";
}

bool IsLoopbackText(const std::string& text) {
    const auto a = NetAddress::Parse(text);
    return a && a->IsLoopback();
}

bool SameHostText(const std::string& a, const std::string& b) {
    const auto x = NetAddress::Parse(a), y = NetAddress::Parse(b);
    return x && y && x->SameHost(*y);
}

std::string AddressWithPort(const std::string& addr, const std::string& port) {
    return (addr.find(':') == std::string::npos ? addr : "[" + addr + "]") + ":" + port;
}

}  // namespace platform
