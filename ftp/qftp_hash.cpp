/*
 * Maps HASH algorithms to and from their reply names, builds the FEAT line, and computes digests
 * in pieces: CRC32 with tables built here, the other three through an OpenSSL EVP context.
 * QFTP_TDigest picks its path once, in the constructor: with no evp_ context, Update folds bytes
 * into crc_ and HexFinal prints its four bytes; otherwise both go to the context. The CRC tables
 * are made on first use and shared afterwards.
 */
#include "ftp/qftp_hash.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "platform/text.h"

namespace {

constexpr const char* kNames[QFTP_hashCount] = {"SHA-256", "SHA-1", "MD5", "CRC32"};

// Eight tables of the reflected polynomial: eight bytes per step, so a large
// file's CRC costs about what reading it does.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Row 0 is the usual byte-at-a-time table; each later row k feeds row k-1's value through row 0
// once more, so it gives byte i's effect when k more bytes follow it, which lets QFTP_Crc32 take
// eight bytes per step.
CrcTables MakeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

const CrcTables& Tables() {
    // A function-local static is built exactly once, with thread-safe initialisation, so hash pool
    // threads may call this at the same time.
    static const CrcTables t = MakeCrcTables();
    return t;
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
    return s;
}

}  // namespace

// An out-of-range value, QFTP_hashCount included, gives "" instead of reading past kNames.
const char* QFTP_HashName(QFTP_THashAlgo algo) { return algo < QFTP_hashCount ? kNames[algo] : ""; }

bool QFTP_HashByName(const std::string& name, QFTP_THashAlgo* algo) {
    for (int a = 0; a < QFTP_hashCount; ++a)
        if (platform::text::SameText(name, kNames[a])) {
            *algo = QFTP_THashAlgo(a);
            return true;
        }
    return false;
}

// With QFTP_hashMD5 selected this yields "HASH SHA-256;SHA-1;MD5*;CRC32".
std::string QFTP_HashFeature(QFTP_THashAlgo selected) {
    std::string s = "HASH ";
    for (int a = 0; a < QFTP_hashCount; ++a) {
        if (a > 0) s += ';';
        s += kNames[a];
        if (a == selected) s += '*';
    }
    return s;
}

uint32_t QFTP_Crc32(uint32_t crc, const void* data, size_t len) {
    const CrcTables& t = Tables();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The inversion is undone on return, so chained calls over a and then b equal one call over a
    // and b together.
    uint32_t c = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        // Only the first four bytes meet the running CRC, read little-endian; the other four go
        // straight through their tables, since the CRC holds 32 bits.
        const uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // With len 0 this loop is skipped and crc comes back unchanged.
    for (; len > 0; --len, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return ~c;
}

struct QFTP_TDigest::Evp {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Evp() { EVP_MD_CTX_free(ctx); }
};

QFTP_TDigest::QFTP_TDigest(QFTP_THashAlgo algo) {
    // Leaving evp_ null is how Update and HexFinal tell CRC32 apart.
    if (algo == QFTP_hashCRC32) return;
    const EVP_MD* md = algo == QFTP_hashSHA256 ? EVP_sha256() : algo == QFTP_hashSHA1 ? EVP_sha1() : EVP_md5();
    evp_ = std::make_unique<Evp>();
    if (!evp_->ctx || EVP_DigestInit_ex(evp_->ctx, md, nullptr) != 1)
        throw std::runtime_error(std::string("no digest ") + QFTP_HashName(algo));
}

QFTP_TDigest::~QFTP_TDigest() = default;

void QFTP_TDigest::Update(const void* data, size_t len) {
    if (evp_)
        EVP_DigestUpdate(evp_->ctx, data, len);
    else
        crc_ = QFTP_Crc32(crc_, data, len);
}

std::string QFTP_TDigest::HexFinal() {
    if (!evp_) {
        // Most significant byte first: crc_ 0x1234ABCD prints "1234abcd".
        const unsigned char b[4] = {uint8_t(crc_ >> 24), uint8_t(crc_ >> 16), uint8_t(crc_ >> 8), uint8_t(crc_)};
        return Hex(b, 4);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(evp_->ctx, md, &n);
    return Hex(md, n);
}
