/*
 * Covers the console's administrator login and session keeping, built on OpenSSL. A password is
 * stored as "pbkdf2-sha256$rounds$salt$key" and a token only as its SHA-256 hex, both in one INI
 * file with an Admins and a Tokens section. Refresh reloads both maps only when the file's version
 * string has changed. Save rewrites the whole file atomically with mode 0600 from the in-memory
 * maps. SetStoredHash and NewToken call Refresh before they change a map, so entries another
 * process wrote since the last look are kept. Sessions live only in memory, keyed by a
 * 64-character hex cookie, and expire after an idle time measured against the caller's nowMs.
 */
#include "console/QLFConsoleAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "config/QLFTypesINIStorage.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace {

constexpr const char* kAdmins = "Admins";
constexpr const char* kTokens = "Tokens";
constexpr const char* kScheme = "pbkdf2-sha256";

std::string Base64(const unsigned char* p, size_t n) {
    // EVP_EncodeBlock writes 4 characters per 3-byte group plus a NUL. For 16 salt bytes that is
    // 4*6+1 = 25, and the resize keeps the 24 encoded characters.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
    out.resize(size_t(len > 0 ? len : 0));
    return out;
}

bool Unbase64(const std::string& in, std::string* out) {
    // EVP_DecodeBlock only takes whole 4-character groups, so empty or ragged text is refused
    // before decoding.
    if (in.empty() || in.size() % 4 != 0) return false;
    std::string buf(in.size() / 4 * 3 + 1, '\0');
    const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                    reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    if (len < 0) return false;
    size_t n = size_t(len);
    // A 32-byte key encodes to 44 characters ending in one "=". It decodes to 33 bytes, and the
    // loop trims that back to 32.
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --n;  // the padding decodes as zero bytes
    buf.resize(n);
    *out = std::move(buf);
    return true;
}

// Derives a 32-byte key with HMAC-SHA256. On failure it returns "", and that can never match the
// 32-byte stored key in VerifyPassword.
std::string Pbkdf2(const std::string& password, const std::string& salt, int rounds) {
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                          int(salt.size()), rounds, EVP_sha256(), sizeof key, key) != 1)
        return "";
    return std::string(reinterpret_cast<char*>(key), sizeof key);
}

}  // namespace

bool TQLFConsoleAuth::ValidName(const std::string& name) {
    // Names become INI keys, so the characters that would end a key, open or close a section, or
    // start a comment are refused.
    if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c < 32 || c == 127 || c == '=' || c == '[' || c == ']' || c == ';') return false;
    return true;
}

std::string TQLFConsoleAuth::RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    // Returns twice as many lowercase hex characters as bytes, or "" if the random source fails.
    // 32 bytes give the 64 characters that Sessions::Find insists on.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string TQLFConsoleAuth::GeneratePassword() {
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr unsigned kLetters = sizeof kAlphabet - 1;
    std::string out;
    while (out.size() < 16) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) return "";
        // The alphabet has 57 letters, and 256 % 57 = 28, so bytes 228 to 255 are drawn again.
        // Each letter then gets exactly 4 of the 228 accepted byte values.
        if (b >= 256 - 256 % kLetters) continue;  // no bias toward the first letters
        out += kAlphabet[b % kLetters];
    }
    return out;
}

std::string TQLFConsoleAuth::Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // For SHA-256 len becomes 32, so the result is 64 hex characters, the length Refresh requires
    // of stored token hashes.
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

bool TQLFConsoleAuth::SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string TQLFConsoleAuth::HashPassword(const std::string& password, int rounds) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    const std::string s(reinterpret_cast<char*>(salt), sizeof salt);
    const std::string key = Pbkdf2(password, s, rounds);
    if (key.empty()) return "";
    return std::string(kScheme) + "$" + std::to_string(rounds) + "$" + Base64(salt, sizeof salt) + "$" +
           Base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

bool TQLFConsoleAuth::VerifyPassword(const std::string& stored, const std::string& password) {
    const std::vector<std::string> f = platform::text::Split(stored, '$');
    // All four fields must be there and the scheme must match. Any other format fails, never
    // throws.
    if (f.size() != 4 || f[0] != kScheme) return false;
    char* end = nullptr;
    const long rounds = std::strtol(f[1].c_str(), &end, 10);
    // The whole rounds field must be digits and lie in 1..100,000,000, which keeps the int cast
    // below in range.
    if (!end || *end || rounds < 1 || rounds > 100000000) return false;
    std::string salt, want;
    // The stored key must be 32 bytes, the size Pbkdf2 produces.
    if (!Unbase64(f[2], &salt) || !Unbase64(f[3], &want) || want.size() != 32) return false;
    return SameSecret(Pbkdf2(password, salt, int(rounds)), want);
}

bool TQLFConsoleAuth::Refresh(std::string* error) {
    const std::string version = platform::FileVersion(FFileName);
    // An empty version means the file does not exist: no administrators and no tokens, and this is
    // not an error.
    if (version.empty()) {
        FAdmins.clear();
        FTokens.clear();
        FLoadedVersion.clear();
        return true;
    }
    // A password set by another process seconds ago has the same size: the inode tells.
    if (version == FLoadedVersion) return true;
    std::string raw;
    int err = 0;
    if (!platform::ReadWholeFile(FFileName, &raw, &err)) {
        if (error) *error = FFileName + " (" + platform::FileErrorText(err) + ")";
        return false;
    }
    TQLFINIFile ini("");
    ini.LoadFromText(raw);
    FAdmins.clear();
    FTokens.clear();
    // Keys that fail ValidName are skipped, so a hand-edited file cannot bring in a name the
    // console would refuse.
    for (const std::string& k : ini.SectionKeys(kAdmins)) {
        std::string v;
        if (ValidName(k) && ini.ReadValue(kAdmins, k, &v)) FAdmins[k] = v;
    }
    for (const std::string& k : ini.SectionKeys(kTokens)) {
        std::string v;
        // Only 64-character values are kept as tokens, the length of a Sha256Hex digest.
        if (ini.ReadValue(kTokens, k, &v) && v.size() == 64) FTokens[k] = v;
    }
    FLoadedVersion = version;
    return true;
}

std::vector<std::string> TQLFConsoleAuth::AdminNames() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : FAdmins) out.push_back(k);
    return out;
}

std::string TQLFConsoleAuth::StoredHash(const std::string& name) const {
    auto it = FAdmins.find(name);
    return it == FAdmins.end() ? "" : it->second;
}

bool TQLFConsoleAuth::Save(std::string* error) {
    TQLFINIFile ini("");
    for (const auto& [k, v] : FAdmins) ini.WriteValue(kAdmins, k, v);
    for (const auto& [k, v] : FTokens) ini.WriteValue(kTokens, k, v);
    int err = 0;
    if (!platform::WriteFileAtomic(FFileName, ini.SaveToText(), 0600, &err)) {
        if (error) *error = FFileName + " (" + platform::FileErrorText(err) + ")";
        return false;
    }
    FLoadedVersion.clear();  // read back at the next look
    return true;
}

bool TQLFConsoleAuth::SetStoredHash(const std::string& name, const std::string& hash, std::string* error) {
    Refresh();
    if (!ValidName(name) || hash.empty()) {
        if (error) *error = "not a valid administrator name";
        return false;
    }
    FAdmins[name] = hash;
    return Save(error);
}

std::string TQLFConsoleAuth::NewToken(const std::string& label, std::string* error) {
    Refresh();
    if (!ValidName(label)) {
        if (error) *error = "not a valid token label";
        return "";
    }
    // The token is "qft_" plus 64 hex characters, 68 in all, within CheckToken's 16..256. Only its
    // hash is kept.
    const std::string token = "qft_" + RandomHex(32);
    FTokens[label] = Sha256Hex(token);
    if (!Save(error)) return "";
    return token;
}

bool TQLFConsoleAuth::CheckToken(const std::string& token) const {
    if (token.size() < 16 || token.size() > 256) return false;
    const std::string h = Sha256Hex(token);
    bool found = false;
    // The loop compares against every stored token and does not stop at a match.
    for (const auto& [label, stored] : FTokens) found |= SameSecret(stored, h);
    return found;
}

// --- sessions ------------------------------------------------------------------------

const TQLFConsoleSession& TQLFConsoleSessions::Create(const std::string& admin, std::string* cookie, int64_t nowMs) {
    // Old ones go first: a session list never grows without bound.
    for (auto it = FSessions.begin(); it != FSessions.end();)
        it = nowMs - it->second.lastUsedMs > FIdleMs ? FSessions.erase(it) : std::next(it);
    *cookie = TQLFConsoleAuth::RandomHex(32);
    // operator[] inserts the new cookie. A duplicate would overwrite an existing session, but 32
    // random bytes make one unlikely.
    TQLFConsoleSession& s = FSessions[*cookie];
    s = TQLFConsoleSession{admin, TQLFConsoleAuth::RandomHex(32), nowMs};
    return s;
}

TQLFConsoleSession* TQLFConsoleSessions::Find(const std::string& cookie, int64_t nowMs) {
    // Cookies are always RandomHex(32), so any other length cannot name a session.
    if (cookie.size() != 64) return nullptr;
    auto it = FSessions.find(cookie);
    if (it == FSessions.end()) return nullptr;
    // An expired session is removed as soon as it is looked up, not only when the next one is
    // created.
    if (nowMs - it->second.lastUsedMs > FIdleMs) {
        FSessions.erase(it);
        return nullptr;
    }
    it->second.lastUsedMs = nowMs;
    return &it->second;
}

void TQLFConsoleSessions::Remove(const std::string& cookie) { FSessions.erase(cookie); }

void TQLFConsoleSessions::RemoveAdmin(const std::string& admin) {
    for (auto it = FSessions.begin(); it != FSessions.end();)
        it = it->second.admin == admin ? FSessions.erase(it) : std::next(it);
}
