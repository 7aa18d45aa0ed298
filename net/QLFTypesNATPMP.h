// TQLFNATPMP: asks the router in front of this machine to forward TCP ports
// to it with NAT-PMP (RFC 6886).
//
// Nothing here ever waits: a request is a datagram, its reply arrives on the
// loop, and the time-out is a timer. Requests go one at a time (a reply names
// only its ports), the rest queue behind. Once a request goes unanswered the
// router is taken to have no NAT-PMP and nothing more is sent. Replies count
// only from the gateway's port 5351 and only when they answer the request in
// flight; anything else is dropped and counted.
//
// Granted mappings are remembered: a port mapped less than half its lifetime
// ago is not asked for again, listener mappings are renewed at half their
// lifetime, and every mapping is deleted (lifetime 0) when the object goes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ftp/qftp_hooks.h"
#include "platform/event_loop.h"
#include "platform/net_address.h"

class TQLFNATPMP : public platform::Endpoint, public QFTP_INatPortMapper {
public:
    static constexpr int kServerPort = 5351;
    static constexpr uint32_t kLifetimeSeconds = 3600;
    static constexpr int kWaitMs = 10000;
    static constexpr int kFirstRetryMs = 250;  // then doubled, within the wait

    enum Opcode : uint8_t { kOpPublicAddress = 0, kOpMapUDP = 1, kOpMapTCP = 2 };

    struct Reply {
        int version = -1, opcode = -1, resultCode = -1;
        int64_t secSinceInit = -1;
        int portNAT = -1, portWAN = -1;
        int64_t lifetime = -1;
        bool full = false;  // all 16 bytes of a mapping reply
    };

    // The 12-byte mapping request, multi-byte fields in network order.
    static std::string BuildMapRequest(Opcode op, uint16_t portNAT, uint16_t portWAN, uint32_t lifetime);
    // False for fewer than 4 bytes; 4 to 15 bytes fill version, opcode and result code only.
    static bool ParseMapReply(const std::string& data, Reply* r);

    // gateway: the router's IPv4 address; "0.0.0.0" or anything unparsable sends nothing.
    TQLFNATPMP(platform::EventLoop& loop, const std::string& gateway);
    ~TQLFNATPMP() override;

    // The engine's requests: keep = a listener's port, renewed while it stays.
    void RequestTcpPort(int port, bool keep) override;
    void ReleaseTcpPort(int port) override;
    // Deletes every granted mapping (lifetime 0), without waiting for answers.
    void DeleteAll();

    const std::string& DefaultGateway() const { return FDefaultGateway; }
    bool LastWaitTimedOut() const { return FLastWaitTimedOut; }
    uint64_t IgnoredReplies() const { return FIgnoredReplies; }
    // External port of a granted mapping, or -1.
    int MappedPort(int port) const;

    // The notices (log lines); trace: the debug trace.
    std::function<void(const std::string&)> FQLFOnInfoNATPMP, FQLFOnErrorNATPMPUnableToCreateRule, OnTrace;

private:
    struct Pending {
        int port = 0;
        bool keep = false;
    };
    struct Mapping {
        int external = 0;
        int64_t grantedMs = 0;
        uint32_t lifetime = 0;
        bool keep = false;
        platform::EventLoop::TimerId renew = 0;
    };

    void HandleMessage(const platform::Message&) override {}
    void HandleReadiness(int fd, uint32_t notices) override;
    bool EnsureSocket();
    void SendNext();
    void Transmit();
    void RetryOrGiveUp();
    void Answered(const Reply& r);
    void Finish();
    bool Queued(int port) const;
    void Send(const std::string& datagram);
    void SendRemoval(int port);
    void Trace(const std::string& m) const {
        if (OnTrace) OnTrace(m);
    }

    std::string FDefaultGateway;
    std::optional<platform::NetAddress> FTarget;
    int FSocket = -1;
    bool FLastWaitTimedOut = false;
    uint64_t FIgnoredReplies = 0;
    std::deque<Pending> FQueue;
    std::optional<Pending> FCurrent;
    int64_t FStartedMs = 0;
    int FNextRetryMs = kFirstRetryMs;
    platform::EventLoop::TimerId FRetryTimer = 0;
    std::map<int, Mapping> FMapped;
};
