#include "config/QLFTypesEncrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/file_io.h"

namespace {

constexpr size_t kEntropyLen = 16;
constexpr size_t kSaltLen = 8;
constexpr size_t kBlock = 8;       // Triple DES block and IV size
constexpr size_t kDes3KeyLen = 24;
constexpr size_t kMachineKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Ties protected data to its kind, as a data description would.
constexpr char kDescription[] = "STRING";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipes a key buffer when it goes out of scope, whatever the return path.
template <size_t N>
struct SecretBuf {
    uint8_t b[N] = {};
    ~SecretBuf() { OPENSSL_cleanse(b, N); }
};

struct SecretString {
    std::string s;
    ~SecretString() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One "[0xAB]" piece; anything else is byte 0 rather than an error, so one
// damaged byte does not make the whole value unreadable.
uint8_t PieceToByte(const std::string& piece) {
    if (piece.size() != 6 || piece.compare(0, 3, "[0x") != 0) return 0;
    unsigned v = 0;
    for (size_t i = 3; i < 5; ++i) {
        char c = piece[i];
        if (c < '0') continue;
        int d = HexDigit(c);
        if (d < 0) break;
        v = v * 16 + unsigned(d);
    }
    return uint8_t(v);
}

// Triple DES (three keys, EDE) one block at a time; the chaining is done
// here because the tail rule is not one OpenSSL's CBC mode offers.
class Des3 {
public:
    bool Init(const uint8_t key[kDes3KeyLen]) {
        enc_.reset(EVP_CIPHER_CTX_new());
        dec_.reset(EVP_CIPHER_CTX_new());
        if (!enc_ || !dec_) return false;
        if (EVP_EncryptInit_ex(enc_.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1) return false;
        if (EVP_DecryptInit_ex(dec_.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1) return false;
        return EVP_CIPHER_CTX_set_padding(enc_.get(), 0) == 1 && EVP_CIPHER_CTX_set_padding(dec_.get(), 0) == 1;
    }
    bool Encrypt(const uint8_t in[kBlock], uint8_t out[kBlock]) {
        int n = 0;
        return EVP_EncryptUpdate(enc_.get(), out, &n, in, int(kBlock)) == 1 && n == int(kBlock);
    }
    bool Decrypt(const uint8_t in[kBlock], uint8_t out[kBlock]) {
        int n = 0;
        return EVP_DecryptUpdate(dec_.get(), out, &n, in, int(kBlock)) == 1 && n == int(kBlock);
    }

private:
    CtxPtr enc_, dec_;
};

// Cipher key = first 24 bytes of SHA-512(salt || entropy key): a new salt per
// value gives each value its own key.
bool DeriveDes3Key(const uint8_t salt[kSaltLen], const uint8_t key[kEntropyLen], uint8_t out[kDes3KeyLen]) {
    SecretBuf<kSaltLen + kEntropyLen> in;
    std::memcpy(in.b, salt, kSaltLen);
    std::memcpy(in.b + kSaltLen, key, kEntropyLen);
    SecretBuf<EVP_MAX_MD_SIZE> md;
    unsigned mdLen = 0;
    if (EVP_Digest(in.b, sizeof in.b, md.b, &mdLen, EVP_sha512(), nullptr) != 1 || mdLen < kDes3KeyLen) return false;
    std::memcpy(out, md.b, kDes3KeyLen);
    return true;
}

// CBC; a short last block is XORed with the encrypted chaining block so the
// ciphertext is exactly as long as the input.
bool Des3CbcEncrypt(Des3& c, const uint8_t iv[kBlock], const uint8_t* in, size_t len, uint8_t* out) {
    SecretBuf<kBlock> cv, x;
    std::memcpy(cv.b, iv, kBlock);
    size_t pos = 0;
    for (; pos + kBlock <= len; pos += kBlock) {
        for (size_t i = 0; i < kBlock; ++i) x.b[i] = in[pos + i] ^ cv.b[i];
        if (!c.Encrypt(x.b, out + pos)) return false;
        std::memcpy(cv.b, out + pos, kBlock);
    }
    if (pos < len) {
        if (!c.Encrypt(cv.b, x.b)) return false;
        for (size_t i = 0; pos + i < len; ++i) out[pos + i] = in[pos + i] ^ x.b[i];
    }
    return true;
}

bool Des3CbcDecrypt(Des3& c, const uint8_t iv[kBlock], const uint8_t* in, size_t len, uint8_t* out) {
    SecretBuf<kBlock> cv, x;
    std::memcpy(cv.b, iv, kBlock);
    size_t pos = 0;
    for (; pos + kBlock <= len; pos += kBlock) {
        if (!c.Decrypt(in + pos, x.b)) return false;
        for (size_t i = 0; i < kBlock; ++i) out[pos + i] = x.b[i] ^ cv.b[i];
        std::memcpy(cv.b, in + pos, kBlock);
    }
    if (pos < len) {
        if (!c.Encrypt(cv.b, x.b)) return false;
        for (size_t i = 0; pos + i < len; ++i) out[pos + i] = in[pos + i] ^ x.b[i];
    }
    return true;
}

// ---- machine key for qlfencryptWINCRYPT ----

std::mutex g_machineKeyMutex;  // guards g_machineKeyPath and key file creation
std::string g_machineKeyPath;

// 1: read; 0: no such file; -1: error (including a file of the wrong size).
int ReadKeyFile(const std::string& path, uint8_t key[kMachineKeyLen]) {
    return platform::ReadExactFile(path, key, kMachineKeyLen);
}

// Never replaces a key another process made meanwhile: data may already be
// protected under it.
int CreateKeyFile(const std::string& path, uint8_t key[kMachineKeyLen]) {
    if (RAND_bytes(key, int(kMachineKeyLen)) != 1) return -1;
    return platform::CreateFileNoReplace(path, key, kMachineKeyLen, 0600);
}

bool MachineKey(uint8_t key[kMachineKeyLen]) {
    std::lock_guard<std::mutex> lock(g_machineKeyMutex);
    if (g_machineKeyPath.empty()) return false;
    int r = ReadKeyFile(g_machineKeyPath, key);
    if (r != 0) return r == 1;
    r = CreateKeyFile(g_machineKeyPath, key);
    if (r == 0) r = ReadKeyFile(g_machineKeyPath, key);  // lost the race: use the winner's key
    if (r != 1) OPENSSL_cleanse(key, kMachineKeyLen);
    return r == 1;
}

void MakeAad(const uint8_t entropy[kEntropyLen], uint8_t aad[sizeof kDescription - 1 + kEntropyLen]) {
    std::memcpy(aad, kDescription, sizeof kDescription - 1);
    std::memcpy(aad + sizeof kDescription - 1, entropy, kEntropyLen);
}

constexpr size_t kAadLen = sizeof kDescription - 1 + kEntropyLen;

bool GcmEncrypt(const uint8_t entropy[kEntropyLen], const std::string& plain, std::string& stored) {
    SecretBuf<kMachineKeyLen> key;
    if (!MachineKey(key.b)) return false;
    uint8_t aad[kAadLen];
    MakeAad(entropy, aad);
    std::string out(kNonceLen + plain.size() + kTagLen, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    if (RAND_bytes(o, int(kNonceLen)) != 1) return false;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.b, o) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, int(kAadLen)) != 1)
        return false;
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), o + kNonceLen, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                          int(plain.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), o + kNonceLen + plain.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), o + kNonceLen + plain.size()) != 1)
        return false;
    stored = TQLFEncrypt::BinToHexStr(out);
    return true;
}

bool GcmDecrypt(const uint8_t entropy[kEntropyLen], const std::string& stored, std::string& plain) {
    std::string data;
    if (!TQLFEncrypt::HexStrToBin(stored, data) || data.size() < kNonceLen + kTagLen) return false;
    SecretBuf<kMachineKeyLen> key;
    if (!MachineKey(key.b)) return false;
    uint8_t aad[kAadLen];
    MakeAad(entropy, aad);
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    size_t ctLen = data.size() - kNonceLen - kTagLen;
    uint8_t tag[kTagLen];
    std::memcpy(tag, d + kNonceLen + ctLen, kTagLen);
    SecretString out;
    out.s.assign(ctLen, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.s.data());
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.b, d) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, int(kAadLen)) != 1)
        return false;
    if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), o, &n, d + kNonceLen, int(ctLen)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + ctLen, &n) != 1)
        return false;  // wrong machine key, entropy or damaged data
    plain = out.s;
    return true;
}

}  // namespace

// ---- text form ----

std::string TQLFEncrypt::BinToHexStr(const uint8_t* data, size_t len) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(len * 6);
    for (size_t i = 0; i < len; ++i) {
        s += "[0x";
        s += kHex[data[i] >> 4];
        s += kHex[data[i] & 0x0F];
        s += ']';
    }
    return s;
}

std::string TQLFEncrypt::BinToHexStr(const std::string& data) {
    return BinToHexStr(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

bool TQLFEncrypt::HexStrToBin(const std::string& text, std::string& data) {
    data.clear();
    if (text.empty()) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(']', start);
        // A text not ending in "]" still yields its last piece.
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "]";
        data += char(PieceToByte(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// ---- the object ----

TQLFEncrypt::TQLFEncrypt(TQLFEncryptMethod method, const std::string& keyText) : EncryptMethod(method) {
    std::memset(EntropyKeyData, 0, sizeof EntropyKeyData);
    SecretString parsed;
    if (HexStrToBin(keyText, parsed.s)) {
        // A key text of another length is taken as far as it goes: its first 16
        // bytes, zero-padded when shorter, so an odd stored key still works
        // instead of silently becoming a new random key.
        std::memcpy(EntropyKeyData, parsed.s.data(), std::min(parsed.s.size(), sizeof EntropyKeyData));
        return;
    }
    // No usable entropy source is not something to paper over with a weak key.
    if (RAND_bytes(EntropyKeyData, int(sizeof EntropyKeyData)) != 1)
        throw std::runtime_error("TQLFEncrypt: no random source");
    // Bytes 0..254 only, as keys made elsewhere are.
    for (uint8_t& b : EntropyKeyData) b = uint8_t(b % 255);
}

TQLFEncrypt::~TQLFEncrypt() { OPENSSL_cleanse(EntropyKeyData, sizeof EntropyKeyData); }

std::string TQLFEncrypt::EntropyKeyAsHEXSTR() const { return BinToHexStr(EntropyKeyData, sizeof EntropyKeyData); }

void TQLFEncrypt::SetMachineKeyPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_machineKeyMutex);
    g_machineKeyPath = path;
}

std::string TQLFEncrypt::MachineKeyPath() {
    std::lock_guard<std::mutex> lock(g_machineKeyMutex);
    return g_machineKeyPath;
}

bool TQLFEncrypt::EncryptWithSaltAndIV(const uint8_t key[16], const uint8_t salt[8], const uint8_t iv[8],
                                       const std::string& plain, std::string& textForm) {
    SecretBuf<kDes3KeyLen> k;
    Des3 c;
    if (!DeriveDes3Key(salt, key, k.b) || !c.Init(k.b)) return false;
    // The terminating zero is enciphered too; decryption stops at it.
    SecretString in;
    in.s.assign(plain.data(), plain.size());
    in.s.push_back('\0');
    std::string out(kSaltLen + kBlock + in.s.size(), '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(o, salt, kSaltLen);
    std::memcpy(o + kSaltLen, iv, kBlock);
    if (!Des3CbcEncrypt(c, iv, reinterpret_cast<const uint8_t*>(in.s.data()), in.s.size(),
                        o + kSaltLen + kBlock))
        return false;
    textForm = BinToHexStr(out);
    return true;
}

bool TQLFEncrypt::DecryptWithKey(const uint8_t key[16], const std::string& textForm, std::string& plain) {
    std::string data;
    if (!HexStrToBin(textForm, data) || data.size() < kSaltLen + kBlock) return false;
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    SecretBuf<kDes3KeyLen> k;
    Des3 c;
    if (!DeriveDes3Key(d, key, k.b) || !c.Init(k.b)) return false;
    size_t len = data.size() - kSaltLen - kBlock;
    SecretString out;
    out.s.assign(len, '\0');
    if (!Des3CbcDecrypt(c, d + kSaltLen, d + kSaltLen + kBlock, len, reinterpret_cast<uint8_t*>(out.s.data())))
        return false;
    plain.assign(out.s.c_str());  // up to the first zero byte
    return true;
}

bool TQLFEncrypt::EncryptString(const std::string& sPlainText, std::string& sEncryptedDataAsString) {
    switch (EncryptMethod) {
    case qlfencryptDCP: {
        uint8_t salt[kSaltLen], iv[kBlock];
        if (RAND_bytes(salt, int(kSaltLen)) != 1 || RAND_bytes(iv, int(kBlock)) != 1) return false;
        return EncryptWithSaltAndIV(EntropyKeyData, salt, iv, sPlainText, sEncryptedDataAsString);
    }
    case qlfencryptWINCRYPT:
        return GcmEncrypt(EntropyKeyData, sPlainText, sEncryptedDataAsString);
    }
    return false;
}

bool TQLFEncrypt::DecryptString(const std::string& sEncryptedDataAsStr, std::string& sUnencryptedText) {
    switch (EncryptMethod) {
    case qlfencryptDCP:
        return DecryptWithKey(EntropyKeyData, sEncryptedDataAsStr, sUnencryptedText);
    case qlfencryptWINCRYPT:
        return GcmDecrypt(EntropyKeyData, sEncryptedDataAsStr, sUnencryptedText);
    }
    return false;
}
