// The decisions about this machine's addresses, kept apart from the timers
// and sockets that act on them: the external address a lookup answered, the
// words for the listener's addresses, and what changed since the last check.
#pragma once

#include <string>
#include <vector>

// The address in a lookup's answer: status 200 and a body that is one dotted
// IPv4 address (blanks and one line end around it allowed); "0.0.0.0" otherwise.
std::string QLFParseExternalIPReply(long status, const std::string& body);

// "*.*.*.*" for every address, the one address, "%d IPs" (countOnly) or the
// addresses joined with ",".
std::string QLFListenerDescription(const std::vector<std::string>& addrList, bool countOnly);

struct TQLFListenerChanges {
    std::vector<std::string> release;  // listened on, no longer wanted: last first
    std::vector<std::string> add;      // wanted, not listened on: in order
};
TQLFListenerChanges QLFListenerChangesFor(const std::vector<std::string>& listening,
                                          const std::vector<std::string>& wanted);

// With every address served: whether the listener must start again, given the
// addresses seen at the last check (empty: none recorded) and now.
bool QLFMachineAddressesChanged(const std::vector<std::string>& lastSeen, const std::vector<std::string>& now);
