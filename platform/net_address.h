// Socket addresses of either family, and their text.
//
// An IPv4 address that reaches us mapped into IPv6 (::ffff:a.b.c.d, as a
// dual-stack listener reports IPv4 peers) is held as plain IPv4: one client
// has one address text in every reply, log line, rule and comparison.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace platform {

class NetAddress {
public:
    NetAddress() = default;  // no address: Family() is AF_UNSPEC

    // Numeric text only, never a name lookup: dotted IPv4 or IPv6 text, the
    // latter with an optional "%interface" scope. nullopt for anything else.
    static std::optional<NetAddress> Parse(const std::string& text, int port = 0);
    // What the system wrote (accept, getsockname, getpeername, getaddrinfo).
    static NetAddress FromSystem(const sockaddr* sa, socklen_t len);

    int Family() const { return ss_.ss_family; }
    bool IsIPv6() const { return Family() == AF_INET6; }
    bool IsWildcard() const;  // 0.0.0.0 or ::
    bool IsLoopback() const;  // 127/8 or ::1
    int Port() const;
    void SetPort(int port);
    // Dotted IPv4, or IPv6 in its canonical form (RFC 5952) with a scope
    // when it has one; "" for no address.
    std::string Text() const;
    // The same host: family and address bytes, port and scope aside.
    bool SameHost(const NetAddress& o) const;

    const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
    socklen_t RawLength() const;

private:
    sockaddr_storage ss_{};
};

// The canonical text of a numeric address; "" when the text is not one.
std::string CanonicalAddress(const std::string& text);
bool IsLoopbackText(const std::string& text);
// Both texts name the same host (SameHost); false when either is no address.
bool SameHostText(const std::string& a, const std::string& b);
// "addr:port", brackets around an IPv6 address so its colons stay apart from the port's.
std::string AddressWithPort(const std::string& addr, const std::string& port);

}  // namespace platform
