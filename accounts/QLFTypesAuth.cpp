/*
 * Stores and checks account passwords, and matches a login against the user accounts.
 * QLFPasswordHashNew writes a salted PBKDF2-SHA256 text. QLFPasswordFormOf classifies a stored
 * value as salted, MD5 hex or plain from its prefix and the MD5 option, and
 * TQLFPasswordVerifier::Verify compares accordingly. Verify remembers each salted pair that passed
 * as an HMAC under a random per-instance key. LoginCheckUSER walks the list's login candidates,
 * resolves each one's group and filters by home IP on multi-homed setups before classifying the
 * match; QLFFindAccountForUser picks an account by name from the end of the list.
 */
#include "accounts/QLFTypesAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "accounts/QLFTypesAccountsMerge.h"
#include "config/QLFTypesSettings.h"
#include "platform/text.h"

namespace {

// QLFPasswordFormOf recognises a salted value by this prefix alone, and VerifySalted skips exactly
// its length before reading the fields.
constexpr const char* kSaltedPrefix = "$pbkdf2-sha256$";
// Slow enough to make guessing costly, fast enough for the loop (the verifier's
// cache takes repeated logins off it).
constexpr int kIterations = 20000;
// On reaching this size the whole cache is cleared rather than one entry dropped, so later logins
// pay the slow hash again until it refills.
constexpr size_t kMaxRemembered = 4096;
// A TweakHomeIP with exactly this text passes the home-IP filter in LoginCheckUSER for any local
// address.
constexpr const char* kAllIPHomes = "-= All IP Homes =-";

// Two upper-case digits per byte, high nibble first: the byte 0x3A gives "3A".
std::string Hex(const unsigned char* p, size_t n) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Either letter case is read: "AB0f" gives {171, 15}. Odd length or a non-hex character returns
// false, possibly leaving out partly filled; an empty string gives true and an empty vector.
bool FromHex(const std::string& s, std::vector<unsigned char>* out) {
    if (s.size() % 2) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = val(s[i]), lo = val(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((unsigned char)(hi * 16 + lo));
    }
    return true;
}

// The output length is fixed at 32 bytes, the SHA-256 size, which VerifySalted requires of a
// stored hash.
bool Pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, int iterations, unsigned char out[32]) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), iterations,
                             EVP_sha256(), 32, out) == 1;
}

// Unequal lengths return false at once; for equal lengths CRYPTO_memcmp's time does not depend on
// where the first differing byte lies.
bool SameBytes(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "$pbkdf2-sha256$iterations$salt$hash" checked against a password.
bool VerifySalted(const std::string& stored, const std::string& password) {
    // Only the Salted case of Verify calls this, and that case is chosen by the prefix, so the
    // substr start lies within the string.
    const std::string rest = stored.substr(std::strlen(kSaltedPrefix));
    // d1 ends the iteration count, d2 ends the salt; for "20000$AB…$CD…" the fields are "20000",
    // the salt hex and the hash hex.
    size_t d1 = rest.find('$'), d2 = rest.find('$', d1 == std::string::npos ? 0 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos) return false;
    // atoi reads leading digits; text without them gives 0, which the range check below rejects.
    const int iterations = std::atoi(rest.substr(0, d1).c_str());
    std::vector<unsigned char> salt, hash;
    // The cap keeps a stored value from demanding an unbounded hash; the salt may be any length,
    // even empty, but the hash must decode to exactly 32 bytes.
    if (iterations < 1 || iterations > 10000000 || !FromHex(rest.substr(d1 + 1, d2 - d1 - 1), &salt) ||
        !FromHex(rest.substr(d2 + 1), &hash) || hash.size() != 32)
        return false;
    unsigned char got[32];
    if (!Pbkdf2(password, salt, iterations, got)) return false;
    return CRYPTO_memcmp(got, hash.data(), 32) == 0;
}

}  // namespace

std::string QLFFoldCase(const std::string& s) { return platform::text::ToUpper(s); }

// Unsalted MD5 of the raw bytes; EVP_Digest sets n to 16, so the text is 32 upper-case digits.
std::string QLFPasswordMD5(const std::string& password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), md, &n, EVP_md5(), nullptr);
    return Hex(md, n);
}

// 16 random salt bytes. The result is the prefix, "20000", "$", 32 salt digits, "$" and 64 hash
// digits; failure throws rather than returning an unsalted value.
std::string QLFPasswordHashNew(const std::string& password) {
    std::vector<unsigned char> salt(16);
    if (RAND_bytes(salt.data(), int(salt.size())) != 1) throw std::runtime_error("no random source for a password salt");
    unsigned char hash[32];
    if (!Pbkdf2(password, salt, kIterations, hash)) throw std::runtime_error("password hashing failed");
    return std::string(kSaltedPrefix) + std::to_string(kIterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
           Hex(hash, sizeof hash);
}

// The prefix wins over the option: a salted value is verified as salted even with MD5 on, and the
// option only chooses between MD5 hex and plain.
TQLFPasswordForm QLFPasswordFormOf(const std::string& stored, bool md5Option) {
    if (stored.starts_with(kSaltedPrefix)) return TQLFPasswordForm::Salted;
    return md5Option ? TQLFPasswordForm::MD5 : TQLFPasswordForm::Plain;
}

// --- the verifier ----------------------------------------------------------------------

TQLFPasswordVerifier::TQLFPasswordVerifier() {
    // A fresh random key per verifier means its cached digests cannot be computed from stored
    // values alone; without randomness construction throws.
    if (RAND_bytes(FKey, sizeof FKey) != 1) throw std::runtime_error("no random source for the password cache key");
}

// The NUL between the two inputs keeps ("ab","c") and ("a","bc") apart. Because the stored value
// is part of the message, a changed password never hits an old entry; the message holding the
// plaintext is wiped after use.
std::string TQLFPasswordVerifier::Digest(const std::string& stored, const std::string& supplied) const {
    std::string msg = stored;
    msg += '\0';
    msg += supplied;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), FKey, int(sizeof FKey), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n);
    OPENSSL_cleanse(msg.data(), msg.size());
    return std::string(reinterpret_cast<char*>(md), n);
}

bool TQLFPasswordVerifier::Verify(const std::string& stored, const std::string& supplied, bool md5Option,
                                  bool caseInsensitive) {
    // Folded once here for the Plain and Salted cases; the MD5 case hashes supplied as typed.
    const std::string typed = caseInsensitive ? QLFFoldCase(supplied) : supplied;
    switch (QLFPasswordFormOf(stored, md5Option)) {
        case TQLFPasswordForm::Plain:
            return SameBytes(caseInsensitive ? QLFFoldCase(stored) : stored, typed);
        // The stored hex is folded upper so that lower-case digits in it still equal
        // QLFPasswordMD5's upper-case output.
        case TQLFPasswordForm::MD5:
            // The hash text compares exactly, whatever the case option says.
            return SameBytes(QLFFoldCase(stored), QLFPasswordMD5(supplied));
        case TQLFPasswordForm::Salted: {
            // A hit means this exact stored and typed pair passed before on this verifier, so
            // PBKDF2 is skipped; failures are not recorded, so each wrong password costs a full
            // hash.
            const std::string d = Digest(stored, typed);
            if (FVerified.count(d)) return true;
            if (!VerifySalted(stored, typed)) return false;
            if (FVerified.size() >= kMaxRemembered) FVerified.clear();
            FVerified.insert(d);
            return true;
        }
    }
    return false;
}

// --- matching ------------------------------------------------------------------------------

bool LoginCheckUSER(TQLFUserAcctList& users, const TQLFGroupAcctList& groups, TQLFSettings& settings,
                    const std::string& ClientLocalIP, const std::string& sUserFromProtocol,
                    const std::string& sPassFromProtocol, TQLFPasswordVerifier& verifier, TQLFLoginMatch& out) {
    // Reset first, so a failed call leaves Account null and Index -1 and sets only ErrorCode.
    out = TQLFLoginMatch{};
    const bool md5 = settings.OptionsEncryptAccountPasswds();
    // With the MD5 option on, ciPass is false, so a salted value is also checked against the
    // password exactly as typed.
    const bool ciPass = settings.OptionsCaseInsensitivePasswd() && !md5;
    const bool ciLogin = settings.OptionsCaseInsensitiveLogin();
    // Only when the MultiIP mask list has entries does the home-IP filter below apply.
    const bool multiHomed = settings.MultiIP_IPMaskList().Count() > 0;
    const std::string user = ciLogin ? QLFFoldCase(sUserFromProtocol) : sUserFromProtocol;
    TQLFUserAcct* match = nullptr;
    // The accounts left out have a login name that differs from user: none of them could match.
    for (TQLFUserAcct* a : users.GetLoginCandidates(sUserFromProtocol)) {
        TQLFGroupAcct* named = nullptr;  // one lookup a candidate
        if (!a->GroupMemberValue.empty()) groups.GetAcctByAcctName(a->GroupMemberValue, named);
        // An account whose group name is empty or unresolved has its membership switched off in
        // the list itself, which is why users is not const.
        if (!named) a->GroupMemberEnabled = false;
        std::string stored;
        const bool needPass = QLFGetLoginPassword(*a, a->GroupMemberEnabled ? named : nullptr, &stored);
        const bool needLogin = a->LoginNameEnabled;
        const std::string login = ciLogin ? QLFFoldCase(a->LoginNameValue) : a->LoginNameValue;
        if (multiHomed && !a->TweakHomeIP.empty() && a->TweakHomeIP != kAllIPHomes && a->TweakHomeIP != ClientLocalIP &&
            a->TweakHomeIP != "+" + ClientLocalIP)
            continue;
        // Deferred, so the slow hash runs only where needed; in the first branch && runs it only
        // after the login name already matched.
        auto passOk = [&] { return verifier.Verify(stored, sPassFromProtocol, md5, ciPass); };
        if (needLogin && needPass) {
            // A full match ends the scan; each partial match below overwrites the previous one, so
            // the last partial wins unless a full match comes later.
            if (user == login && passOk()) {
                out.Kind = cumtMATCHED;
                match = a;
                break;
            }
        } else if (needLogin) {
            if (user == login) {
                out.Kind = cumtLOGINONLY;
                match = a;
            }
        } else if (needPass) {
            if (passOk()) {
                out.Kind = cumtPASSWDONLY;
                match = a;
            }
        } else {
            // An account needing neither login name nor password matches any user, but a later
            // partial match replaces it.
            out.Kind = cumtANONYMOUS;
            match = a;
        }
    }
    // No candidate set a kind, including when the candidate list is empty.
    if (out.Kind == cumtUNDEFINED || out.Kind == cumtNOMATCH) {
        out.ErrorCode = 1;
        return false;
    }
    out.Account = match;
    // The group is looked up again from the name alone, so out.Group may be set even when
    // membership was switched off above.
    if (!match->GroupMemberValue.empty()) groups.GetAcctByAcctName(match->GroupMemberValue, out.Group);
    out.Index = users.IndexOfAcct(match);
    return true;
}

TQLFUserAcct* QLFFindAccountForUser(const TQLFUserAcctList& users, const std::string& sUser) {
    const std::vector<TQLFUserAcct*> candidates = users.GetLoginCandidates(sUser);
    // Scanning backwards, the first hit is the last account in list order whose login name equals
    // sUser byte for byte, or that needs neither login name nor password.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        TQLFUserAcct* a = *it;
        if (a->LoginNameValue == sUser || (!a->LoginNameEnabled && !a->LoginPasswdEnabled)) return a;
    }
    return nullptr;
}
