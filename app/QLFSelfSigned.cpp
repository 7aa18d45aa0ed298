/*
 * Creates a fresh P-256 key and a self-signed X.509 v3 certificate, stores both as PEM files and
 * reports the certificate's fingerprint. The anonymous helpers keep every OpenSSL object in a
 * unique_ptr with its matching free function, serialise objects through a memory BIO, and attach
 * extensions. The certificate is filled in and extended before it is signed, because the signature
 * covers everything added before it. The key file is written before the certificate file, and the
 * fingerprint is set only when both writes succeed.
 */
#include "app/QLFSelfSigned.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "ftp/qftp_tls.h"
#include "platform/file_io.h"

namespace {

// Adapts an OpenSSL free function into a deleter type, so each unique_ptr alias below releases its
// object on every return path.
template <typename T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Runs the given PEM writer into a memory buffer and copies the result out. Any failure yields an
// empty string, which the caller treats as an error.
std::string PemOf(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return "";
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, size_t(n)) : "";
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both issuer and subject of the extension context, as fits a
    // self-signed certificate, and no config database is used.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

bool QLFMakeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath, std::string* fingerprint,
                                  std::string* error) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) {
        *error = "cannot make a key";
        return false;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Sixteen random bytes form the serial, and clearing the top bit keeps the DER integer
    // non-negative.
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Version value 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    // The certificate is valid from an hour before now, so a peer whose clock runs a little behind
    // still accepts it, until 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quillfort FTP Server (self-signed)"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Every extension must be added before X509_sign, since extensions added after signing would
    // not be covered by the signature.
    if (!AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        *error = "cannot sign the certificate";
        return false;
    }
    const std::string keyPem = PemOf([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string certPem = PemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    if (keyPem.empty() || certPem.empty()) {
        *error = "cannot write the certificate";
        return false;
    }
    // The key is written owner-only (0600) and the certificate world-readable (0644).
    if (!platform::WriteFileAtomic(keyPath, keyPem, 0600) || !platform::WriteFileAtomic(certPath, certPem, 0644)) {
        *error = "cannot write " + keyPath + " or " + certPath;
        return false;
    }
    *fingerprint = QFTP_CertificateFingerprint(cert.get());
    return true;
}
