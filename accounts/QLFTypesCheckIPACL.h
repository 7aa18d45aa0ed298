// The evaluator of address and host rules, used for the server-wide banned
// list at connect, the account's and group's lists at login, and the
// listen-address masks (with no host name).
//
// An entry's first character is its sign: "+" allows, "-" denies, "!" marks
// a block written by anti-hammering (never refuses by itself). The rest,
// trimmed, is an address pattern when it holds only digits and "!*-.?[]"
// with at most three dots, or a colon (an exact IPv6 address), else a
// host-name mask. IPv4 patterns never match an IPv6 peer, but for those of
// "*" alone: "-*" still refuses everybody. Among matching address
// rules the narrowest wins (exact or range-only beats wildcards, more
// leading exact octets beats fewer, deny beats allow at a tie); else the
// first matching host rule decides; else a client passes only when the list
// holds no allow rule of either kind.
//
// A rule that cannot be read matches nobody and is reported. A broken "+"
// rule still counts as an allow rule, so a list that was meant to admit only
// some clients never turns into one that admits everybody.
#pragma once

#include <string>
#include <vector>

#include "config/QLFTypesINIStorage.h"

class TQLFCheckIPACL {
public:
    // True when the client may pass the list. IP is the peer's address text
    // (an IPv4-mapped IPv6 one counts as IPv4); an empty HostName means the name is unknown.
    // more: rules read after IPList's own (a group's after its account's), without a merged copy.
    bool IsOK(const std::string& IP, const std::string& HostName, const TQLFStringList& IPList,
              const TQLFStringList* more = nullptr);

    // One text per unreadable entry seen by the last IsOK.
    const std::vector<std::string>& Errors() const { return FErrors; }

    // The same texts for a whole list, so a host can report them once when a
    // list is loaded or edited rather than on every connection.
    static std::vector<std::string> ListErrors(const TQLFStringList& IPList);

    // How narrowly an address pattern (without its sign) matches IP:
    // 5 exact (an IPv6 pattern: the same address) or range-only, 0 to 4 leading exact octets of a wildcard
    // pattern, -2 no match (also for a pattern that cannot be read).
    static int IPMatchLevel(const std::string& sPattern, const std::string& IP);

private:
    std::vector<std::string> FErrors;
};
