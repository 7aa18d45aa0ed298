// The digests of HASH (draft-bryan-ftp-hash): SHA-256, SHA-1 and MD5 through
// OpenSSL, CRC32 (the zlib / IEEE 802.3 one) here. Fed in pieces, as a file
// is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum QFTP_THashAlgo : uint8_t { QFTP_hashSHA256, QFTP_hashSHA1, QFTP_hashMD5, QFTP_hashCRC32, QFTP_hashCount };

// "SHA-256", "SHA-1", "MD5", "CRC32": the names of OPTS HASH and of the replies.
const char* QFTP_HashName(QFTP_THashAlgo algo);
// The algorithm a name stands for, in any case; false for none.
bool QFTP_HashByName(const std::string& name, QFTP_THashAlgo* algo);
// "HASH SHA-256*;SHA-1;MD5;CRC32": every algorithm, the selected one starred.
std::string QFTP_HashFeature(QFTP_THashAlgo selected);

// The zlib CRC32 of more data, continuing from crc (0 to begin).
uint32_t QFTP_Crc32(uint32_t crc, const void* data, size_t len);

class QFTP_TDigest {
public:
    explicit QFTP_TDigest(QFTP_THashAlgo algo);
    ~QFTP_TDigest();
    QFTP_TDigest(const QFTP_TDigest&) = delete;
    QFTP_TDigest& operator=(const QFTP_TDigest&) = delete;

    void Update(const void* data, size_t len);
    // Lower-case hex of the digest of everything fed; once.
    std::string HexFinal();

private:
    uint32_t crc_ = 0;
    struct Evp;
    std::unique_ptr<Evp> evp_;
};
