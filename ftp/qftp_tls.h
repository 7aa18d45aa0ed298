// TLS for control and data connections (FTPS), driven from the engine's loop:
// every call is non-blocking and says what it waits for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

// Must a data connection resume its control connection's TLS session?
enum class QFTP_TTlsReuse { Disabled, Enabled, Enforced };

struct QFTP_TTlsSettings {
    std::string CertificateFile, PrivateKeyFile;  // PEM: the chain, leaf first, and its key
    std::string MinProtocol = "TLSv1.2";
    QFTP_TTlsReuse DataSessionReuse = QFTP_TTlsReuse::Enforced;
};

// "disabled" / "enabled" / "enforced"; false for anything else.
bool QFTP_ParseTlsReuse(const std::string& text, QFTP_TTlsReuse* out);

// The certificate, key and policy every connection's TLS starts from. A reload
// makes a new one: connections keep the one they started with.
class QFTP_TTlsContext {
public:
    // nullptr with *error set when a file is missing, unreadable, too open or does not match.
    static std::shared_ptr<QFTP_TTlsContext> Load(const QFTP_TTlsSettings& settings, std::string* error);
    ~QFTP_TTlsContext();
    QFTP_TTlsContext(const QFTP_TTlsContext&) = delete;
    QFTP_TTlsContext& operator=(const QFTP_TTlsContext&) = delete;

    SSL_CTX* Handle() const { return ctx_; }
    QFTP_TTlsReuse Reuse() const { return reuse_; }
    const std::string& Fingerprint() const { return fingerprint_; }  // SHA-256 of the leaf, hex with colons
    int64_t TicketLifetimeSec() const { return ticketLifetime_; }

private:
    QFTP_TTlsContext() = default;
    SSL_CTX* ctx_ = nullptr;
    QFTP_TTlsReuse reuse_ = QFTP_TTlsReuse::Enforced;
    std::string fingerprint_;
    int64_t ticketLifetime_ = 7200;
};

// One connection's TLS, server side. A control link gets a random token that
// its sessions carry; a data link accepts only sessions with its control's token.
class QFTP_TTlsLink {
public:
    enum Step { kDone, kWantRead, kWantWrite, kFailed };

    // control: the control connection's link for a data connection, else nullptr.
    QFTP_TTlsLink(std::shared_ptr<QFTP_TTlsContext> context, int fd, const QFTP_TTlsLink* control);
    ~QFTP_TTlsLink();
    QFTP_TTlsLink(const QFTP_TTlsLink&) = delete;
    QFTP_TTlsLink& operator=(const QFTP_TTlsLink&) = delete;

    Step Handshake();
    bool Established() const { return established_; }
    // After the handshake: the data connection's session is acceptable under the policy.
    bool SessionAcceptable(std::string* why) const;
    bool Resumed() const;

    // >0 bytes moved; 0 the peer ended TLS (close_notify) or the connection;
    // -1 with *step saying what to wait for (kFailed: broken).
    long Read(void* buf, long len, Step* step);
    long Write(const void* buf, long len, Step* step);
    // Decrypted or raw bytes wait inside the library: no readiness will tell of them.
    bool HasPending() const;
    // Once: close_notify goes out; the peer's is not waited for.
    void SendCloseNotify();
    // A data link gathers its records and writes them in large pieces: true once
    // all are with the system (false: wait until the socket can take more).
    bool FlushRecords();
    bool PeerClosed() const { return peerClosed_; }
    // The kernel encrypts what is written to the descriptor (sendfile works).
    bool KernelSend() const;
    // A control connection: a fresh ticket when the last one is old, so data connections keep resuming.
    void RenewTicketIfOld(int64_t nowSec);
    std::string Version() const;
    std::string Cipher() const;
    const std::string& Error() const { return error_; }

    struct Info;  // what the library's callbacks see of this link

private:
    Step Failed(int rc);
    std::shared_ptr<QFTP_TTlsContext> context_;
    SSL* ssl_ = nullptr;
    std::unique_ptr<Info> info_;
    bool established_ = false;
    bool closeSent_ = false;
    bool peerClosed_ = false;
    int64_t ticketAt_ = 0;
    std::string error_;
};

// SHA-256 of a certificate, hex bytes joined by colons as clients show it.
std::string QFTP_CertificateFingerprint(X509* cert);

// The key file may be read by its owner only; false with *error set otherwise.
bool QFTP_KeyFileIsPrivate(const std::string& path, std::string* error);
