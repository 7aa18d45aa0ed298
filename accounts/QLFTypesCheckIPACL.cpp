/*
 * Evaluates ordered lists of signed entries against a client's address and host name. ReadRule
 * sorts each entry into an address pattern, a host mask or an ignored entry, and records a text
 * for any it cannot read. IsOK keeps the address rule with the highest Level, deny winning ties,
 * and separately the first matching host rule, then combines the two outcomes. Level splits an
 * IPv4 pattern into four parts and scores how many leading octets match exactly; IPv6 text on
 * either side goes to IPv6Level instead. Each IsOK call refills FErrors.
 */
#include "accounts/QLFTypesCheckIPACL.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "accounts/QLFFileMasks.h"
#include "platform/net_address.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// Below every real level (0 to 5) and below IsOK's starting best of -1, so a non-matching rule
// never counts as matched there.
constexpr int kNoMatch = -2;
// Above the at most four leading exact octets a wildcard pattern can score.
constexpr int kExactLevel = 5;
constexpr int kOctets = 4;
constexpr int kMaxOctet = 255;
// Nine digits reach at most 999999999, so std::stoll never overflows or throws here.
constexpr size_t kMaxNumberDigits = 9;  // keeps every bound inside int64_t
constexpr size_t kMaxHostMaskLength = 255;
const std::string kAddressChars = "0123456789!*-.?[]";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A colon never appears in a host name: such text can only be an IPv6 address.
bool IsIPv6Text(const std::string& s) { return s.find(':') != std::string::npos; }

// The dot limit makes "1.2.3.4.5" host text, which HostMaskError then reports as an address with
// too many parts.
bool IsAddressText(const std::string& s) {
    return IsIPv6Text(s) ||
           (s.find_first_not_of(kAddressChars) == std::string::npos && std::count(s.begin(), s.end(), '.') <= 3);
}

// One text per address, whatever form the caller had (an IPv4 client mapped into IPv6 included).
std::string PeerText(const std::string& IP) {
    // IPv4 text is used unchanged; an IPv6 text the platform cannot canonicalise falls back to the
    // original.
    if (!IsIPv6Text(IP)) return IP;
    const std::string canonical = platform::CanonicalAddress(IP);
    return canonical.empty() ? IP : canonical;
}

// A plain decimal number of 1 to 9 digits.
bool ReadNumber(const std::string& s, int64_t* v) {
    // Signs, spaces, empty text and ten or more digits are refused; leading zeros pass, so "007"
    // reads as 7.
    if (s.empty() || s.size() > kMaxNumberDigits || !std::all_of(s.begin(), s.end(), IsDigit)) return false;
    *v = std::stoll(s);
    return true;
}

// "[" lo "-" hi "]"; a missing low bound is 0. False for anything else, for
// lo > hi and for a range that starts above every octet.
bool ReadRange(const std::string& part, int64_t* lo, int64_t* hi) {
    // Only the first dash splits, so "[1-2-3]" fails on "2-3". "[-20]" gives 0 to 20; "[10-300]"
    // is accepted since only the low bound is capped, while "[300-400]" is refused.
    if (part.size() < 4 || part.front() != '[' || part.back() != ']') return false;
    size_t dash = part.find('-');
    if (dash == std::string::npos) return false;
    std::string sLo = part.substr(1, dash - 1), sHi = part.substr(dash + 1, part.size() - dash - 2);
    *lo = 0;
    if (!sLo.empty() && !ReadNumber(sLo, lo)) return false;
    return ReadNumber(sHi, hi) && *lo <= *hi && *lo <= kMaxOctet;
}

// End of a digit set "[...]" starting at part[i], or npos when malformed.
size_t SetEnd(const std::string& part, size_t i) {
    // Elements are single digits or ascending digit ranges after an optional "!"; for "[!0-4]" at
    // i = 0 the result is 5. "[]" and "[!]" give npos because no element was read.
    size_t j = i + 1;
    if (j < part.size() && part[j] == '!') ++j;
    bool any = false;
    while (j < part.size() && part[j] != ']') {
        if (!IsDigit(part[j])) return std::string::npos;
        if (j + 2 < part.size() && part[j + 1] == '-') {
            if (!IsDigit(part[j + 2]) || part[j + 2] < part[j]) return std::string::npos;
            j += 2;
        }
        ++j;
        any = true;
    }
    return any && j < part.size() ? j : std::string::npos;
}

// Why one dot-separated part can never match an octet; empty when it can.
std::string PartError(const std::string& part) {
    if (part.empty()) return "an empty part between dots";
    // A part starting with "[" is read whole as a range; digit sets elsewhere, as in "1[0-5]", go
    // through the loop below.
    if (part[0] == '[') {
        int64_t lo, hi;
        return ReadRange(part, &lo, &hi) ? "" : "range \"" + part + "\" is not [low-high] with low <= high and low <= 255";
    }
    bool wild = false;
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (IsDigit(c)) continue;
        if (c == '*' || c == '?') {
            wild = true;
        } else if (c == '[') {
            size_t end = SetEnd(part, i);
            if (end == std::string::npos) return "malformed digit set in \"" + part + "\"";
            wild = true;
            i = end;
        } else {
            return std::string("\"") + c + "\" outside a digit set in \"" + part + "\"";
        }
    }
    int64_t v;
    // A part with no wildcard must be a plain octet: "0" and "255" pass, while "01" and "256" are
    // refused.
    if (!wild && (!ReadNumber(part, &v) || v > kMaxOctet || (part.size() > 1 && part[0] == '0')))
        return "\"" + part + "\" is not an octet (0 to 255)";
    return "";
}

// Four parts; a shorter pattern repeats its last part ("10.*" is 10.*.*.*).
std::vector<std::string> PatternParts(const std::string& pattern) {
    std::vector<std::string> parts = text::Split(pattern, '.');
    // Filled with copies of the last part: "10.*" gives {"10","*","*","*"}, and "10" alone gives
    // four "10"s.
    parts.resize(kOctets, parts.back());
    return parts;
}

std::string PatternError(const std::string& pattern) {
    if (pattern.empty()) return "nothing after the sign";
    // An IPv6 pattern is checked only by NetAddress::Parse, never part by part.
    if (IsIPv6Text(pattern))
        return platform::NetAddress::Parse(pattern) ? "" : "\"" + pattern + "\" is not an IPv6 address";
    // IsAddressText has already limited the dots to three, so at most four parts are checked here.
    for (const std::string& part : text::Split(pattern, '.'))
        if (std::string e = PartError(part); !e.empty()) return e;
    return "";
}

bool InRange(const std::string& part, const std::string& octet) {
    int64_t lo, hi, v;
    // A missing octet, padded as empty text, fails ReadNumber, so a range never matches it.
    return ReadRange(part, &lo, &hi) && ReadNumber(octet, &v) && v <= kMaxOctet && lo <= v && v <= hi;
}

bool PartMatches(const std::string& part, const std::string& octet) {
    if (part == "*") return true;
    // part[0] exists because patterns reach here only after PatternError found no empty part.
    if (part[0] == '[') return InRange(part, octet);
    return QLFMatchesMask(octet, part);
}

// Wildcards off: equal text, or inside a range.
bool PartIsExact(const std::string& part, const std::string& octet) {
    return part[0] == '[' ? InRange(part, octet) : part == octet;
}

// IPv6 on either side: an IPv6 pattern is one exact address; of the IPv4 patterns
// only those of "*" alone, which mean every address, meet an IPv6 peer.
int IPv6Level(const std::string& pattern, const std::string& IP) {
    // This also receives an IPv6 pattern against an IPv4 peer; SameHostText alone decides between
    // 5 and no match.
    if (IsIPv6Text(pattern)) return platform::SameHostText(pattern, IP) ? kExactLevel : kNoMatch;
    const std::vector<std::string> parts = text::Split(pattern, '.');
    // "*" or "*.*" scores 0 against an IPv6 peer; "*.*.*.1" does not match it.
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "*"; }) ? 0 : kNoMatch;
}

int Level(const std::string& pattern, const std::string& IP) {
    if (IsIPv6Text(pattern) || IsIPv6Text(IP)) return IPv6Level(pattern, IP);
    std::vector<std::string> parts = PatternParts(pattern), octets = text::Split(IP, '.');
    // A peer of fewer than four parts is padded with empty texts.
    octets.resize(kOctets);
    for (int i = 0; i < kOctets; ++i)
        if (!PartMatches(parts[i], octets[i])) return kNoMatch;
    // Without "*" or "?" the pattern scores 5, even when a part holds a digit set.
    if (pattern.find_first_of("*?") == std::string::npos) return kExactLevel;
    int level = 0;
    while (level < kOctets && PartIsExact(parts[level], octets[level])) ++level;
    return level;
}

std::string HostMaskError(const std::string& mask) {
    if (mask.size() > kMaxHostMaskLength) return "host mask longer than 255 characters";
    // Text made only of address characters reaches this function only when it has more than three
    // dots.
    if (mask.find_first_not_of(kAddressChars) == std::string::npos && mask.find_first_of("0123456789") != std::string::npos)
        return "an address with more than four parts";
    // After each "[" and an optional "!", a "]" is looked for only from the following character
    // on, so "[]" and "[!]" are reported.
    for (size_t i = mask.find('['); i != std::string::npos; i = mask.find('[', i + 1)) {
        size_t j = i + 1;
        if (j < mask.size() && mask[j] == '!') ++j;
        if (mask.find(']', j + 1) == std::string::npos) return "\"[\" without \"]\" in the host mask";
    }
    return "";
}

enum class TRuleKind { Ignored, Address, Host };

struct TRule {
    TRuleKind Kind = TRuleKind::Ignored;
    bool bAllow = false;
    bool bBroken = false;
    std::string sPattern;
};

TRule ReadRule(const std::string& entry, std::vector<std::string>& errors) {
    TRule r;
    if (entry.empty()) return r;
    char sign = entry[0];
    r.sPattern = text::Trim(entry.substr(1));
    std::string why;
    // An address-like entry needs "+" or "-". Anti-hammering "!" entries and unsigned addresses
    // are ignored here and never refuse; host text takes any sign, and all but "+" make a deny
    // rule.
    if (IsAddressText(r.sPattern)) {
        if (sign != '+' && sign != '-') {
            // A block entry is expected; an address typed without its sign is a mistake worth showing.
            std::string whole = text::Trim(entry);
            if (sign != '!' && !whole.empty() && IsAddressText(whole))
                errors.push_back("[" + entry + "]: no \"+\" or \"-\" in front; ignored");
            return r;
        }
        r.Kind = TRuleKind::Address;
        why = PatternError(r.sPattern);
    } else {
        r.Kind = TRuleKind::Host;
        why = HostMaskError(r.sPattern);
    }
    r.bAllow = sign == '+';
    if (!why.empty()) {
        // A broken rule stays in the list: it matches nobody, but a broken "+" still counts as an
        // allow rule in IsOK.
        r.bBroken = true;
        errors.push_back("[" + entry + "]: " + why +
                         (r.bAllow ? "; it allows nobody, and clients no other rule allows stay refused"
                                   : "; it refuses nobody"));
    }
    return r;
}

std::vector<TRule> ReadRules(const TQLFStringList& list, std::vector<std::string>& errors) {
    std::vector<TRule> rules;
    rules.reserve(list.Items.size());
    for (const std::string& entry : list.Items) rules.push_back(ReadRule(entry, errors));
    return rules;
}

}  // namespace

int TQLFCheckIPACL::IPMatchLevel(const std::string& sPattern, const std::string& IP) {
    std::string pattern = text::Trim(sPattern);
    if (!IsAddressText(pattern) || !PatternError(pattern).empty()) return kNoMatch;
    return Level(pattern, PeerText(IP));
}

std::vector<std::string> TQLFCheckIPACL::ListErrors(const TQLFStringList& IPList) {
    std::vector<std::string> errors;
    ReadRules(IPList, errors);
    return errors;
}

bool TQLFCheckIPACL::IsOK(const std::string& IP, const std::string& HostName, const TQLFStringList& IPList,
                          const TQLFStringList* more) {
    FErrors.clear();
    const std::string peer = PeerText(IP);
    std::vector<TRule> rules = ReadRules(IPList, FErrors);
    // Entries from more follow IPList's, so IPList's first matching host rule comes first; address
    // ties go to deny whatever the order.
    if (more)
        for (const std::string& entry : more->Items) rules.push_back(ReadRule(entry, FErrors));

    bool bAnyAllowIP = false, bIPMatched = false, bBestAllow = false;
    int best = -1;
    for (const TRule& r : rules) {
        if (r.Kind != TRuleKind::Address) continue;
        // Counted before the broken check, so a broken "+" still makes an unmatched client fail.
        bAnyAllowIP = bAnyAllowIP || r.bAllow;
        if (r.bBroken) continue;
        int level = Level(r.sPattern, peer);
        if (level > best || (level == best && !r.bAllow)) {
            best = level;
            bBestAllow = r.bAllow;
            bIPMatched = true;
        }
        // No level exceeds 5 and a tie keeps a deny, so scanning further cannot change the result.
        if (bIPMatched && !bBestAllow && best == kExactLevel) break;  // nothing can beat it
    }
    // With no address match a client passes only when no address allow rule exists.
    const bool bIPResult = bIPMatched ? bBestAllow : !bAnyAllowIP;

    bool bAnyAllowHost = false, bHostMatched = false, bHostResult = true;
    for (const TRule& r : rules) {
        if (r.Kind != TRuleKind::Host) continue;
        bAnyAllowHost = bAnyAllowHost || r.bAllow;
        // Only the first matching host rule decides; later ones only add to bAnyAllowHost.
        if (!bHostMatched && !r.bBroken && QLFMatchesMask(HostName, r.sPattern)) {
            bHostMatched = true;
            bHostResult = r.bAllow;
        }
    }
    if (!bHostMatched) bHostResult = !bAnyAllowHost;

    // When a host rule matched but the address outcome is refusal, a real address deny refuses; a
    // refusal caused only by unmatched allow rules yields to the host rule, so "+10.*" plus an
    // allowing host mask admits a matching name from 192.168.1.1.
    if (bHostMatched && !bIPResult) return !bIPMatched && bHostResult;
    if (!bIPMatched && !bHostResult) return false;
    // Here a matched address allow passes even when a host deny matched.
    return bIPResult;
}
