/*
 * Builds the server's TLS context from settings and wraps each control or data connection's socket
 * in an OpenSSL session. Each control link draws a random 16-byte token, and a data link copies
 * its control link's token and context. The token serves both as the session id context and as the
 * payload of every issued ticket. ReadTicket resumes a ticket only on a data link whose token
 * matches, so data connections resume only their own control connection's session. Callers drive
 * Handshake until kDone before Read and Write, which otherwise report kWantRead, kWantWrite or
 * kFailed.
 */
#include "ftp/qftp_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

struct QFTP_TTlsLink::Info {
    // The family's token: a control link's own, a data link's control's.
    std::array<unsigned char, 16> token{};
    bool data = false;
};

namespace {

// A batch of 256 KiB of data with its records' headers and tags: one write().
constexpr long kGatherBytes = 264 * 1024;

int InfoIndex() {
    // Allocated once on first use and shared by every SSL; the link constructor stores Info
    // pointers under it.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Null for an SSL that the link constructor never tagged.
QFTP_TTlsLink::Info* InfoOf(SSL* s) { return static_cast<QFTP_TTlsLink::Info*>(SSL_get_ex_data(s, InfoIndex())); }

std::string LibraryError(const char* what) {
    std::string out = what;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        // out equals what only before the first append, giving text such as "TLS error: first;
        // second".
        out += out == what ? ": " : "; ";
        out += buf;
    }
    return out;
}

// Tickets carry their control connection's token, so that a data connection
// resumes only a session of its own control connection.
int MakeTicket(SSL* s, void*) {
    QFTP_TTlsLink::Info* info = InfoOf(s);
    SSL_SESSION* session = SSL_get_session(s);
    // Returning 0 makes ticket creation fail for this handshake.
    if (!info || !session) return 0;
    // Stores the 16 token bytes in the session, so they travel inside the ticket and come back to
    // ReadTicket.
    return SSL_SESSION_set1_ticket_appdata(session, info->token.data(), info->token.size());
}

SSL_TICKET_RETURN ReadTicket(SSL* s, SSL_SESSION* session, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                             void*) {
    QFTP_TTlsLink::Info* info = InfoOf(s);
    const bool decrypted = status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW;
    // A new control connection starts its own family with a full handshake and a new ticket.
    if (!info || !info->data) return SSL_TICKET_RETURN_IGNORE_RENEW;
    // On a data link, a ticket that could not be decrypted falls back to a full handshake without
    // a renewed ticket.
    if (!decrypted) return SSL_TICKET_RETURN_IGNORE;
    void* data = nullptr;
    size_t len = 0;
    // Both the length and the bytes must match this link's family token, so a ticket from another
    // control connection is ignored.
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &len) && len == info->token.size() &&
        std::memcmp(data, info->token.data(), len) == 0)
        return SSL_TICKET_RETURN_USE;  // and no new ticket: data connections issue none
    return SSL_TICKET_RETURN_IGNORE;
}

}  // namespace

std::string QFTP_CertificateFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // SHA-256 of the certificate; an empty string when there is no certificate or the digest
    // fails.
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
    std::string out;
    char b[4];
    for (unsigned i = 0; i < len; ++i) {
        // Uppercase hex pairs joined by colons, 95 characters for 32 bytes; b holds a colon, two
        // digits and the terminator.
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        out += b;
    }
    return out;
}

bool QFTP_ParseTlsReuse(const std::string& text, QFTP_TTlsReuse* out) {
    static const struct {
        const char* name;
        QFTP_TTlsReuse value;
    } kNames[] = {{"disabled", QFTP_TTlsReuse::Disabled},
                  {"enabled", QFTP_TTlsReuse::Enabled},
                  {"enforced", QFTP_TTlsReuse::Enforced}};
    // Case-insensitive, so "Enforced" and "ENFORCED" both match; on no match out is left
    // untouched.
    for (const auto& n : kNames)
        if (strcasecmp(text.c_str(), n.name) == 0) {
            *out = n.value;
            return true;
        }
    return false;
}

bool QFTP_KeyFileIsPrivate(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "key file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other permission bit refuses the key: mode 0640 yields the message with "0640",
    // while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        *error = "key file " + path + " is open to group or others (mode " + mode + "); chmod 600 it";
        return false;
    }
    return true;
}

// --- context -------------------------------------------------------------------------------

std::shared_ptr<QFTP_TTlsContext> QFTP_TTlsContext::Load(const QFTP_TTlsSettings& settings, std::string* error) {
    if (settings.CertificateFile.empty() || settings.PrivateKeyFile.empty()) {
        *error = "no certificate or key file is set";
        return nullptr;
    }
    if (!QFTP_KeyFileIsPrivate(settings.PrivateKeyFile, error)) return nullptr;
    static const struct {
        const char* name;
        int version;
    } kVersions[] = {{"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION}};
    int minVersion = 0;
    for (const auto& v : kVersions)
        if (strcasecmp(settings.MinProtocol.c_str(), v.name) == 0) minVersion = v.version;
    if (minVersion == 0) {
        *error = "MinProtocol " + settings.MinProtocol + " is not one of TLSv1.2, TLSv1.3";
        return nullptr;
    }
    std::shared_ptr<QFTP_TTlsContext> c(new QFTP_TTlsContext);
    // Clears stale errors so that LibraryError reports only what this setup produces.
    ERR_clear_error();
    c->ctx_ = SSL_CTX_new(TLS_server_method());
    // Here and on the later failures, ctx_ is freed through the shared_ptr and the destructor.
    if (!c->ctx_) {
        *error = LibraryError("cannot make a TLS context");
        return nullptr;
    }
    c->reuse_ = settings.DataSessionReuse;
    SSL_CTX* ctx = c->ctx_;
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    // Ciphers come from the system's policy; renegotiation, compression and
    // the client's cipher order are out.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets a write retried after kWantWrite pass a different buffer address holding the same data.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.CertificateFile.c_str()) != 1) {
        *error = LibraryError(("certificate file " + settings.CertificateFile).c_str());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = LibraryError(("key file " + settings.PrivateKeyFile).c_str());
        return nullptr;
    }
    // The mismatch message is built by hand, so the library's queued errors are cleared instead of
    // appended.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "key file " + settings.PrivateKeyFile + " does not match certificate " + settings.CertificateFile;
        ERR_clear_error();
        return nullptr;
    }
    // Session ids are cached on the server side, up to 20000 of them, beside tickets; both expire
    // after ticketLifetime_ seconds.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, 20000);
    SSL_CTX_set_timeout(ctx, long(c->ticketLifetime_));
    SSL_CTX_set_session_ticket_cb(ctx, MakeTicket, ReadTicket, nullptr);
    c->fingerprint_ = QFTP_CertificateFingerprint(SSL_CTX_get0_certificate(ctx));
    return c;
}

QFTP_TTlsContext::~QFTP_TTlsContext() { SSL_CTX_free(ctx_); }

// --- link ----------------------------------------------------------------------------------

QFTP_TTlsLink::QFTP_TTlsLink(std::shared_ptr<QFTP_TTlsContext> context, int fd, const QFTP_TTlsLink* control)
    : context_(std::move(context)), info_(std::make_unique<Info>()) {
    // A data connection shares its control connection's context: a reload
    // meanwhile must not make its tickets unreadable.
    if (control) context_ = control->context_;
    // On failure ssl_ stays null, so Handshake, Read and Write then report kFailed.
    ssl_ = SSL_new(context_->Handle());
    if (!ssl_) {
        error_ = LibraryError("cannot start TLS");
        return;
    }
    // A control link's fresh random token starts a new family; a data link joins its control
    // link's family.
    info_->data = control != nullptr;
    if (control)
        info_->token = control->info_->token;
    else
        RAND_bytes(info_->token.data(), int(info_->token.size()));
    // Lets the ticket callbacks, which receive only the SSL, find this link's token and kind.
    SSL_set_ex_data(ssl_, InfoIndex(), info_.get());
    // Sessions resume only within their family, for session ids as for tickets.
    SSL_set_session_id_context(ssl_, info_->token.data(), unsigned(info_->token.size()));
    if (info_->data) {
        SSL_set_num_tickets(ssl_, 0);  // tickets sent on a data connection reset uploads in some clients
        // Read-ahead lets one socket read take in several records.
        SSL_set_read_ahead(ssl_, 1);
        // Records pass through a 256 KiB buffer: one write() per batch instead of one per 16 KiB record.
        BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
        BIO* gather = BIO_new(BIO_f_buffer());
        // sock becomes both the read BIO and the end of the write chain, so it takes a second
        // reference before the SSL owns both.
        if (sock && gather && BIO_set_write_buffer_size(gather, kGatherBytes) == 1 && BIO_up_ref(sock) == 1) {
            BIO_push(gather, sock);
            // Reads go straight to the socket; writes collect in the buffer BIO until FlushRecords
            // or a full buffer sends them.
            SSL_set_bio(ssl_, sock, gather);
        } else {
            BIO_free(sock);
            BIO_free(gather);
            // Any failure falls back to the plain socket with no gathering; freeing a null BIO
            // does nothing.
            SSL_set_fd(ssl_, fd);
        }
    } else {
        SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);  // an idle session holds no record buffers
        SSL_set_fd(ssl_, fd);
    }
    // Server role: the first Handshake waits for the client's hello.
    SSL_set_accept_state(ssl_);
}

QFTP_TTlsLink::~QFTP_TTlsLink() { SSL_free(ssl_); }

QFTP_TTlsLink::Step QFTP_TTlsLink::Failed(int rc) {
    // WANT_READ and WANT_WRITE mean retry once the socket is ready; any other result fails the
    // link.
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) return kWantWrite;
    // Only the first failure's text is kept.
    if (error_.empty()) {
        error_ = LibraryError(e == SSL_ERROR_SYSCALL ? "connection lost" : "TLS error");
        if (e == SSL_ERROR_SYSCALL && errno != 0) error_ += std::string(" (") + std::strerror(errno) + ")";
    }
    ERR_clear_error();
    return kFailed;
}

QFTP_TTlsLink::Step QFTP_TTlsLink::Handshake() {
    if (!ssl_) return kFailed;
    if (established_) return kDone;
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) return Failed(rc);
    established_ = true;
    // The handshake time is the ticket age that RenewTicketIfOld compares against.
    ticketAt_ = int64_t(time(nullptr));
    return kDone;
}

bool QFTP_TTlsLink::Resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

bool QFTP_TTlsLink::SessionAcceptable(std::string* why) const {
    // Only data links under Enforced must resume; control links and the other modes always pass.
    if (!info_->data || context_->Reuse() != QFTP_TTlsReuse::Enforced || Resumed()) return true;
    *why = "the data connection did not resume the control connection's TLS session";
    return false;
}

long QFTP_TTlsLink::Read(void* buf, long len, Step* step) {
    *step = kDone;
    if (!ssl_ || !established_) {
        *step = ssl_ ? kWantRead : kFailed;
        return -1;
    }
    char* p = static_cast<char*>(buf);
    long got = 0;
    // Records are at most 16 KiB: a large buffer takes several.
    while (got < len) {
        size_t n = 0;
        ERR_clear_error();
        // A 64 KiB buffer fed by 16 KiB records takes four calls; the loop ends early once no more
        // data is ready.
        const int rc = SSL_read_ex(ssl_, p + got, size_t(len - got), &n);
        if (rc == 1) {
            got += long(n);
            continue;
        }
        // close_notify: whatever was already read is returned, possibly 0 bytes, with step kDone.
        if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) {
            peerClosed_ = true;
            SendCloseNotify();  // a client that waits for ours (ftplib's unwrap) gets it at once
            break;
        }
        const Step s = Failed(rc);
        // Data already read is returned with kDone even though the next record would block.
        if (got > 0 && s != kFailed) break;
        if (got > 0) {
            error_.clear();
            break;  // the error shows at the next read
        }
        *step = s;
        return -1;
    }
    return got;
}

long QFTP_TTlsLink::Write(const void* buf, long len, Step* step) {
    *step = kDone;
    if (!ssl_ || !established_) {
        *step = ssl_ ? kWantWrite : kFailed;
        return -1;
    }
    if (len <= 0) return 0;
    size_t n = 0;
    ERR_clear_error();
    // Partial-write mode is not enabled, so a success means all len bytes were taken into records.
    const int rc = SSL_write_ex(ssl_, buf, size_t(len), &n);
    if (rc == 1) {
        FlushRecords();  // what the system does not take now goes with the next call
        return long(n);
    }
    *step = Failed(rc);
    return -1;
}

bool QFTP_TTlsLink::FlushRecords() {
    if (!ssl_) return true;
    BIO* w = SSL_get_wbio(ssl_);
    // Without the gather BIO the write BIO is the socket itself, which holds nothing pending.
    if (!w || BIO_wpending(w) == 0) return true;
    ERR_clear_error();
    // True only if the whole buffer reached the socket; otherwise the rest stays buffered for the
    // next call.
    return BIO_flush(w) == 1 && BIO_wpending(w) == 0;
}

bool QFTP_TTlsLink::HasPending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

void QFTP_TTlsLink::SendCloseNotify() {
    if (!ssl_ || !established_ || closeSent_) return;
    // Set before the attempt, so a close_notify is tried at most once even if SSL_shutdown cannot
    // finish.
    closeSent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    // On data links this pushes the alert out of the gather buffer.
    FlushRecords();
    ERR_clear_error();
}

bool QFTP_TTlsLink::KernelSend() const { return ssl_ && established_ && BIO_get_ktls_send(SSL_get_wbio(ssl_)); }

void QFTP_TTlsLink::RenewTicketIfOld(int64_t nowSec) {
    // Only established TLS 1.3 control links renew tickets; data links issue none.
    if (!ssl_ || !established_ || info_->data || SSL_version(ssl_) < TLS1_3_VERSION) return;
    // Renews once half the lifetime has passed: if the lifetime were 7200 s, a ticket older than
    // 3600 s would be replaced.
    if (nowSec - ticketAt_ < context_->TicketLifetimeSec() / 2) return;
    ticketAt_ = nowSec;
    SSL_new_session_ticket(ssl_);  // sent with the next reply
}

std::string QFTP_TTlsLink::Version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string QFTP_TTlsLink::Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }
