/*
 * Pure functions over address strings: no sockets or timers, so each result depends only on its
 * arguments. A lookup reply is narrowed to a strict dotted IPv4 address, and the listener helpers
 * compare lists by exact string equality, so duplicates collapse in their outputs.
 */
#include "net/QLFAddressCheck.h"

#include <algorithm>

#include "platform/net_address.h"
#include "platform/text.h"

namespace {

bool Holds(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string QLFParseExternalIPReply(long status, const std::string& body) {
    // A non-200 status or a body over 64 characters is refused before any parsing.
    if (status != 200 || body.size() > 64) return "0.0.0.0";
    const std::string t = platform::text::Trim(body);
    // Only a plain dotted address may reach a passive reply: nothing else is
    // sent to clients as ours.
    const std::vector<std::string> parts = platform::text::Split(t, '.');
    if (parts.size() != 4) return "0.0.0.0";
    for (const std::string& p : parts)
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(p) > 255)
            return "0.0.0.0";
    auto a = platform::NetAddress::Parse(t);
    return a && !a->IsIPv6() ? a->Text() : "0.0.0.0";
}

std::string QLFListenerDescription(const std::vector<std::string>& addrList, bool countOnly) {
    // An empty list, or one holding only the wildcard, means every address.
    if (addrList.empty() || (addrList.size() == 1 && addrList[0] == "0.0.0.0")) return "*.*.*.*";
    if (addrList.size() == 1) return addrList[0];
    if (countOnly) return std::to_string(addrList.size()) + " IPs";
    std::string out;
    for (const std::string& a : addrList) out += (out.empty() ? "" : ",") + a;
    return out;
}

TQLFListenerChanges QLFListenerChangesFor(const std::vector<std::string>& listening,
                                          const std::vector<std::string>& wanted) {
    TQLFListenerChanges c;
    // The list is walked from its end, so release comes out newest first. Listening {a,b,c} with
    // wanted {b} gives release {c,a} and add {}.
    for (size_t i = listening.size(); i-- > 0;)
        if (!Holds(wanted, listening[i]) && !Holds(c.release, listening[i])) c.release.push_back(listening[i]);
    for (const std::string& w : wanted)
        if (!Holds(listening, w) && !Holds(c.add, w)) c.add.push_back(w);
    return c;
}

bool QLFMachineAddressesChanged(const std::vector<std::string>& lastSeen, const std::vector<std::string>& now) {
    // A difference in count only matters when something was recorded; with no record, any address
    // now counts as a change.
    if (!lastSeen.empty() && lastSeen.size() != now.size()) return true;
    return std::any_of(now.begin(), now.end(), [&](const std::string& a) { return !Holds(lastSeen, a); });
}
