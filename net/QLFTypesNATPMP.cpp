/*
 * Asks the gateway router over NAT-PMP (UDP) to forward TCP ports to this machine, one request at
 * a time. RequestTcpPort queues ports, and SendNext moves the head into FCurrent for Transmit to
 * send. Transmit rearms a retry timer with a doubling delay until kWaitMs is spent.
 * HandleReadiness accepts only gateway datagrams that answer the request in flight. Answered
 * records the mapping, schedules a renewal at half its lifetime when it is kept, and starts the
 * next port. A wait with no answer silences the object for good, and DeleteAll asks for removal of
 * every recorded mapping.
 */
#include "net/QLFTypesNATPMP.h"

#include <algorithm>

#include "platform/socket_api.h"

namespace {

std::string PortText(int port) { return "tcp/ip port:[" + std::to_string(port) + "]"; }

// A big-endian read of four bytes. The caller must ensure they exist, as ParseMapReply does with
// its length checks.
uint32_t Be32(const std::string& d, size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint32_t(uint8_t(d[at + 3]));
}

int Be16(const std::string& d, size_t at) { return int(uint8_t(d[at])) << 8 | int(uint8_t(d[at + 1])); }

}  // namespace

std::string TQLFNATPMP::BuildMapRequest(Opcode op, uint16_t portNAT, uint16_t portWAN, uint32_t lifetime) {
    // The request is 12 bytes: byte 0 is version 0, byte 1 the opcode, bytes 2-3 stay zero, then
    // the internal port, the external port and the lifetime, all big-endian. Port 2121 is written
    // as 0x08 0x49.
    std::string d(12, '\0');
    d[1] = char(op);
    d[4] = char(portNAT >> 8);
    d[5] = char(portNAT & 0xFF);
    d[6] = char(portWAN >> 8);
    d[7] = char(portWAN & 0xFF);
    for (int i = 0; i < 4; ++i) d[size_t(8 + i)] = char((lifetime >> (24 - 8 * i)) & 0xFF);
    return d;
}

bool TQLFNATPMP::ParseMapReply(const std::string& d, Reply* r) {
    *r = Reply{};
    if (d.size() < 4) return false;
    r->version = uint8_t(d[0]);
    r->opcode = uint8_t(d[1]);
    r->resultCode = Be16(d, 2);
    if (d.size() < 16) return true;
    r->secSinceInit = Be32(d, 4);
    r->portNAT = Be16(d, 8);
    r->portWAN = Be16(d, 10);
    r->lifetime = Be32(d, 12);
    r->full = true;
    return true;
}

TQLFNATPMP::TQLFNATPMP(platform::EventLoop& loop, const std::string& gateway)
    : Endpoint(loop), FDefaultGateway(gateway.empty() ? "0.0.0.0" : gateway) {
    auto a = platform::NetAddress::Parse(FDefaultGateway, kServerPort);
    if (a && !a->IsIPv6() && !a->IsWildcard()) FTarget = *a;
}

TQLFNATPMP::~TQLFNATPMP() {
    // Removals are sent while the socket is still open, so this must come before it is closed.
    DeleteAll();
    if (FRetryTimer) Loop().KillTimer(FRetryTimer);
    if (FSocket >= 0) {
        Loop().UnwatchForClose(FSocket);
        platform::SockClose(FSocket);
    }
}

bool TQLFNATPMP::EnsureSocket() {
    if (FSocket >= 0) return true;
    if (!FTarget) return false;
    FSocket = platform::SockCreateUdp(AF_INET);
    if (FSocket < 0) return false;
    // The socket is watched for reads, which is how replies reach HandleReadiness.
    Loop().Watch(FSocket, this);
    Loop().SetInterest(FSocket, platform::kNoticeRead);
    return true;
}

int TQLFNATPMP::MappedPort(int port) const {
    auto it = FMapped.find(port);
    return it == FMapped.end() ? -1 : it->second.external;
}

bool TQLFNATPMP::Queued(int port) const {
    if (FCurrent && FCurrent->port == port) return true;
    return std::any_of(FQueue.begin(), FQueue.end(), [port](const Pending& p) { return p.port == port; });
}

void TQLFNATPMP::RequestTcpPort(int port, bool keep) {
    // Once one wait has timed out, every later request is dropped.
    if (FLastWaitTimedOut || port <= 0 || port > 65535) return;  // the router never answered: silence
    if (Queued(port)) {
        // A port already queued or in flight only merges the keep flag; no second request is made.
        for (Pending& p : FQueue)
            if (p.port == port) p.keep |= keep;
        if (FCurrent && FCurrent->port == port) FCurrent->keep |= keep;
        return;
    }
    auto it = FMapped.find(port);
    // A mapping younger than half its lifetime is still fresh: a 3600 s lifetime stays fresh for
    // 1800000 ms. The renewal timer sets grantedMs to 0, so its own request gets past this check.
    if (it != FMapped.end() &&
        platform::EventLoop::NowMs() - it->second.grantedMs < int64_t(it->second.lifetime) * 500) {
        it->second.keep |= keep;
        return;
    }
    FQueue.push_back(Pending{port, keep});
    // When a request is already in flight, Answered sends the next one.
    if (!FCurrent) SendNext();
}

void TQLFNATPMP::ReleaseTcpPort(int port) {
    auto it = FMapped.find(port);
    // Only kept mappings are removed here; the others stay until DeleteAll.
    if (it == FMapped.end() || !it->second.keep) return;
    if (it->second.renew) Loop().KillTimer(it->second.renew);
    FMapped.erase(it);
    SendRemoval(port);
}

void TQLFNATPMP::DeleteAll() {
    for (auto& [port, m] : FMapped) {
        if (m.renew) Loop().KillTimer(m.renew);
        SendRemoval(port);
    }
    FMapped.clear();
}

void TQLFNATPMP::SendRemoval(int port) {
    // RFC 6886 section 3.4: lifetime 0 and external port 0 delete the mapping.
    Send(BuildMapRequest(kOpMapTCP, uint16_t(port), 0, 0));
    if (FQLFOnInfoNATPMP)
        FQLFOnInfoNATPMP("NAT/Router was asked to remove the mapping of " + PortText(port) + " (on WAN).");
}

void TQLFNATPMP::Send(const std::string& datagram) {
    if (!EnsureSocket()) return;
    if (platform::SockSendTo(FSocket, datagram.data(), datagram.size(), *FTarget) < 0)
        Trace("TQLFNATPMP::send to " + FDefaultGateway + " failed: " +
              platform::WsaErrorDesc(platform::LastSocketError()));
}

void TQLFNATPMP::SendNext() {
    if (FCurrent || FQueue.empty()) return;
    FCurrent = FQueue.front();
    FQueue.pop_front();
    if (FQLFOnInfoNATPMP)
        FQLFOnInfoNATPMP("NAT/Router was sent a request to open " + PortText(FCurrent->port) + " (on WAN).");
    FStartedMs = platform::EventLoop::NowMs();
    FNextRetryMs = kFirstRetryMs;
    Transmit();
}

void TQLFNATPMP::Transmit() {
    Send(BuildMapRequest(kOpMapTCP, uint16_t(FCurrent->port), uint16_t(FCurrent->port), kLifetimeSeconds));
    // Datagrams get lost: the same request again after 250 ms, doubling, until the wait is over.
    const int64_t left = kWaitMs - (platform::EventLoop::NowMs() - FStartedMs);
    // The delay is the next doubling step, clipped to the time left in the wait and never below 1
    // ms. Starting from 250 ms, the steps are 250, 500 and 1000 ms, and so on.
    const unsigned delay = unsigned(std::clamp<int64_t>(std::min<int64_t>(FNextRetryMs, left), 1, kWaitMs));
    FNextRetryMs *= 2;
    FRetryTimer = Loop().SetTimer(delay, false, [this] {
        FRetryTimer = 0;
        RetryOrGiveUp();
    });
}

void TQLFNATPMP::RetryOrGiveUp() {
    if (!FCurrent) return;
    // While the wait lasts, the same request is sent again; after it ends, the request is
    // abandoned.
    if (platform::EventLoop::NowMs() - FStartedMs < kWaitMs) {
        Transmit();
        return;
    }
    const int port = FCurrent->port;
    // The queue goes with it, and the flag makes RequestTcpPort ignore every later port.
    FLastWaitTimedOut = true;
    FCurrent.reset();
    FQueue.clear();
    Trace("TQLFNATPMP::no answer from " + FDefaultGateway + " within " + std::to_string(kWaitMs) +
          " ms; no further requests");
    if (FQLFOnErrorNATPMPUnableToCreateRule)
        FQLFOnErrorNATPMPUnableToCreateRule("NAT/Router refused (or does not support NAT-PMP) to open the " +
                                            PortText(port) + " (on WAN).");
}

void TQLFNATPMP::HandleReadiness(int fd, uint32_t notices) {
    if (fd != FSocket || !(notices & platform::kNoticeRead)) return;
    // Every waiting datagram is drained until the receive call fails.
    for (;;) {
        char buf[1024];
        platform::NetAddress from;
        const long n = platform::SockRecvFrom(FSocket, buf, sizeof buf, &from);
        if (n < 0) break;
        Reply r;
        // The sender must be the gateway host, speaking from the NAT-PMP server port.
        const bool fromGateway = FTarget && from.SameHost(*FTarget) && from.Port() == kServerPort;
        // A reply must answer the request in flight: its opcode and internal port.
        const bool answers = fromGateway && ParseMapReply(std::string(buf, size_t(n)), &r) && r.full && FCurrent &&
                             r.opcode == 128 + kOpMapTCP && r.portNAT == FCurrent->port;
        if (!answers) {
            ++FIgnoredReplies;
            Trace("TQLFNATPMP::ignored datagram of " + std::to_string(n) + " bytes from " +
                  platform::AddressWithPort(from.Text(), std::to_string(from.Port())) + " (" +
                  std::to_string(FIgnoredReplies) + " so far)");
            continue;
        }
        Answered(r);
    }
    Loop().NoteReceive(FSocket, false);  // keeps the read notice armed
}

void TQLFNATPMP::Answered(const Reply& r) {
    // A copy is taken because Finish clears FCurrent.
    const Pending asked = *FCurrent;
    Finish();
    // A nonzero result code or no external port counts as a refusal.
    if (r.resultCode != 0 || r.portWAN <= 0) {
        if (FQLFOnErrorNATPMPUnableToCreateRule)
            FQLFOnErrorNATPMPUnableToCreateRule("NAT/Router refused (or does not support NAT-PMP) to open the " +
                                                PortText(asked.port) + " (on WAN).");
    } else if (r.portWAN != asked.port) {
        // Clients are told the port itself: a mapping of another one only opens a hole nobody uses.
        if (FQLFOnErrorNATPMPUnableToCreateRule)
            FQLFOnErrorNATPMPUnableToCreateRule("NAT/Router refused to open the " + PortText(asked.port) +
                                                " and suggested using tcp/ip port:[" + std::to_string(r.portWAN) +
                                                "] (on WAN).");
        // The mapping to the other port is removed at once.
        SendRemoval(asked.port);
    } else {
        Mapping& m = FMapped[asked.port];
        if (m.renew) Loop().KillTimer(m.renew);
        // The keep flag merges with any earlier record's, and a negative lifetime is stored as 0.
        m = Mapping{r.portWAN, platform::EventLoop::NowMs(), uint32_t(std::max<int64_t>(r.lifetime, 0)),
                    asked.keep || m.keep, 0};
        // Only kept mappings of at least 2 s are renewed, at half their lifetime capped at one
        // day: 3600 s gives 1800000 ms, and the cap is 43200000 ms.
        if (m.keep && m.lifetime >= 2) {
            const int port = asked.port;
            m.renew = Loop().SetTimer(unsigned(std::min<uint32_t>(m.lifetime, 86400u) * 500u), false, [this, port] {
                auto it = FMapped.find(port);
                if (it == FMapped.end()) return;
                it->second.renew = 0;
                it->second.grantedMs = 0;  // due now
                RequestTcpPort(port, true);
            });
        }
        if (FQLFOnInfoNATPMP)
            FQLFOnInfoNATPMP("NAT/Router successfully port-mapped " + PortText(asked.port) + " (on WAN).");
    }
    // The next queued port goes out after every answer, whatever its outcome.
    SendNext();
}

void TQLFNATPMP::Finish() {
    if (FRetryTimer) Loop().KillTimer(FRetryTimer);
    FRetryTimer = 0;
    FCurrent.reset();
}
