// TLS links against an OpenSSL client over socket pairs: which data connections
// resume their control connection's session, under TLS 1.2 (ids and tickets) and 1.3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/QLFSelfSigned.h"
#include "engine_fixture.h"
#include "ftp/qftp_tls.h"

namespace {

namespace fs = std::filesystem;

// Two connected local stream sockets, both made non-blocking so one thread can step the client and
// server handshakes in turn without either call waiting on the other. Each test declares its Pair
// before the links and clients that use its descriptors, so those are destroyed before the
// destructor closes both ends.
struct Pair {
    int server = -1, client = -1;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        for (int fd : sv) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        server = sv[0];
        client = sv[1];
    }
    ~Pair() {
        close(server);
        close(client);
    }
};

class Tls : public ::testing::Test {
protected:
    // Each test process writes a fresh self-signed certificate and key into a folder named by its
    // pid, which TearDown removes, so the server contexts built from them never share files with
    // another run.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qf-tls-" + std::to_string(getpid()));
        fs::create_directories(dir);
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        std::string fp, err;
        ASSERT_TRUE(QLFMakeSelfSignedCertificate(cert, key, &fp, &err)) << err;
        clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_session_cache_mode(clientCtx.get(), SSL_SESS_CACHE_CLIENT);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Loads a server context from the fixture's certificate and key, with only the data-session
    // reuse policy varied; a failed load is reported with its message, and the empty pointer is
    // returned as it is.
    std::shared_ptr<QFTP_TTlsContext> Context(QFTP_TTlsReuse reuse) {
        QFTP_TTlsSettings s;
        s.CertificateFile = cert;
        s.PrivateKeyFile = key;
        s.DataSessionReuse = reuse;
        std::string err;
        auto c = QFTP_TTlsContext::Load(s, &err);
        EXPECT_TRUE(c) << err;
        return c;
    }

    // A client over pair.client, offering session; both handshakes driven to their end.
    using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
    // Neither socket blocks, so each round calls one step on every side that is not yet done, and
    // a step that cannot go on returns and is retried after the peer's next step. The 200-round
    // cap ends a handshake that never completes, and the failure then shows the server link's
    // error.
    Ssl Handshake(QFTP_TTlsLink& link, const Pair& pair, int maxVersion, SSL_SESSION* session, bool noTickets) {
        Ssl c(SSL_new(clientCtx.get()), SSL_free);
        SSL_set_max_proto_version(c.get(), maxVersion);
        if (noTickets) SSL_set_options(c.get(), SSL_OP_NO_TICKET);
        if (session) SSL_set_session(c.get(), session);
        SSL_set_fd(c.get(), pair.client);
        SSL_set_connect_state(c.get());
        bool clientDone = false, serverDone = false;
        for (int i = 0; i < 200 && !(clientDone && serverDone); ++i) {
            if (!clientDone) clientDone = SSL_do_handshake(c.get()) == 1;
            if (!serverDone) serverDone = link.Handshake() == QFTP_TTlsLink::kDone;
        }
        EXPECT_TRUE(clientDone && serverDone) << link.Error();
        return c;
    }

    // The client reads what the server wrote: under TLS 1.3 its tickets come along.
    static SSL_SESSION* SessionAfterReply(QFTP_TTlsLink& link, SSL* client) {
        QFTP_TTlsLink::Step step;
        EXPECT_EQ(link.Write("220 ok\r\n", 8, &step), 8);
        char buf[64];
        size_t n = 0;
        // Under TLS 1.3 the server's tickets are sent after the handshake, so the client only
        // holds a resumable session once it has read past them; up to 50 reads are tried on the
        // non-blocking socket until the 8-byte reply arrives. SSL_get1_session adds a reference,
        // so the caller frees each returned session.
        for (int i = 0; i < 50 && n == 0; ++i) SSL_read_ex(client, buf, sizeof buf, &n);
        EXPECT_EQ(std::string(buf, n), "220 ok\r\n");
        return SSL_get1_session(client);
    }

    fs::path dir;
    std::string cert, key;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx{nullptr, SSL_CTX_free};
};

struct Version {
    int max;
    bool noTickets;  // TLS 1.2 by session id instead of ticket
    const char* name;
};
const Version kVersions[] = {
    {TLS1_3_VERSION, false, "TLS 1.3 tickets"},
    {TLS1_2_VERSION, false, "TLS 1.2 tickets"},
    {TLS1_2_VERSION, true, "TLS 1.2 session ids"},
};

}  // namespace

// Both control links share one server context, so B's session is a genuine session of that
// context; the data link tied to controlA must still accept only A's. Each version pass uses fresh
// socket pairs and links.
TEST_F(Tls, DataConnectionsResumeOnlyTheirOwnControlConnectionsSession) {
    auto ctx = Context(QFTP_TTlsReuse::Enforced);
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        Pair ca, cb;
        // A null third argument makes a control link; a data link passes the control link it
        // belongs to.
        QFTP_TTlsLink controlA(ctx, ca.server, nullptr), controlB(ctx, cb.server, nullptr);
        auto clientA = Handshake(controlA, ca, v.max, nullptr, v.noTickets);
        auto clientB = Handshake(controlB, cb, v.max, nullptr, v.noTickets);
        SSL_SESSION* sessionA = SessionAfterReply(controlA, clientA.get());
        SSL_SESSION* sessionB = SessionAfterReply(controlB, clientB.get());
        ASSERT_TRUE(sessionA && sessionB);

        struct Case {
            const char* what;
            SSL_SESSION* offered;
            bool resumed;
        } cases[] = {{"its own control's session", sessionA, true},
                     {"another control's session", sessionB, false},
                     {"no session", nullptr, false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Pair d;
            QFTP_TTlsLink data(ctx, d.server, &controlA);
            auto client = Handshake(data, d, v.max, c.offered, v.noTickets);
            std::string why;
            // Resumed reports what the handshake did and SessionAcceptable applies the Enforced
            // policy; why is filled only on refusal, so all three checks agree in each case.
            EXPECT_EQ(data.Resumed(), c.resumed);
            EXPECT_EQ(data.SessionAcceptable(&why), c.resumed);
            EXPECT_EQ(why.empty(), c.resumed);
        }
        SSL_SESSION_free(sessionA);
        SSL_SESSION_free(sessionB);
    }
}

// The data handshake offers no session, so it is always a full one; only Enforced refuses it,
// while Enabled and Disabled both accept it.
TEST_F(Tls, PolicyDecidesWhetherAFullHandshakeOnDataIsAccepted) {
    for (auto [reuse, accepted] : {std::pair{QFTP_TTlsReuse::Enforced, false}, {QFTP_TTlsReuse::Enabled, true},
                                   {QFTP_TTlsReuse::Disabled, true}}) {
        auto ctx = Context(reuse);
        Pair c, d;
        QFTP_TTlsLink control(ctx, c.server, nullptr);
        auto client = Handshake(control, c, TLS1_3_VERSION, nullptr, false);
        QFTP_TTlsLink data(ctx, d.server, &control);
        auto dataClient = Handshake(data, d, TLS1_3_VERSION, nullptr, false);
        std::string why;
        EXPECT_EQ(data.SessionAcceptable(&why), accepted);
    }
}

TEST_F(Tls, BytesBothWaysAndTheEndOfTheStream) {
    auto ctx = Context(QFTP_TTlsReuse::Enforced);
    Pair p;
    QFTP_TTlsLink link(ctx, p.server, nullptr);
    auto client = Handshake(link, p, TLS1_3_VERSION, nullptr, false);
    // Several records arrive in one Read of a large buffer.
    std::string sent(100000, 'x');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
    size_t n = 0;
    // The 100000 bytes exceed the 16384-byte TLS record limit, so they travel as seven records:
    // six full ones and one of 1696 bytes.
    ASSERT_EQ(SSL_write_ex(client.get(), sent.data(), sent.size(), &n), 1);
    std::string got(sent.size(), 0);
    long total = 0;
    QFTP_TTlsLink::Step step;
    // Each Read appends at total; up to 100 tries allow for the socket handing the records over in
    // pieces.
    for (int i = 0; i < 100 && total < long(sent.size()); ++i) {
        const long r = link.Read(got.data() + total, long(got.size()) - total, &step);
        if (r > 0) total += r;
    }
    EXPECT_EQ(got, sent);
    // With everything read and no close yet, Read returns -1 and sets kWantRead: no data at the
    // moment is not the end of the stream.
    EXPECT_EQ(link.Read(got.data(), 10, &step), -1);
    EXPECT_EQ(step, QFTP_TTlsLink::kWantRead);
    // The client's close_notify ends the stream and is answered at once.
    SSL_shutdown(client.get());
    // After close_notify, Read returns 0 rather than -1, and PeerClosed turns true.
    EXPECT_EQ(link.Read(got.data(), 10, &step), 0);
    EXPECT_TRUE(link.PeerClosed());
    char c;
    // The server's answering close_notify makes the client's own read end with
    // SSL_ERROR_ZERO_RETURN.
    EXPECT_EQ(SSL_read_ex(client.get(), &c, 1, &n), 0);
    EXPECT_EQ(SSL_get_error(client.get(), 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(Tls, LoadRefusesWhatCannotServe) {
    QFTP_TTlsSettings s;
    s.CertificateFile = cert;
    s.PrivateKeyFile = key;
    std::string err;
    // Group read access on the key makes Load refuse and name the mode; the key goes back to 0600
    // so each case below fails for its own reason only.
    chmod(key.c_str(), 0640);
    EXPECT_FALSE(QFTP_TTlsContext::Load(s, &err));
    EXPECT_NE(err.find("open to group or others (mode 0640)"), std::string::npos) << err;
    chmod(key.c_str(), 0600);
    struct Case {
        std::string cert, key, min, expect;
    } cases[] = {
        {cert, key, "TLSv1.1", "MinProtocol TLSv1.1"},
        {cert, (dir / "missing.pem").string(), "TLSv1.2", "No such file"},
        {key, key, "TLSv1.2", "certificate file"},
        {"", key, "TLSv1.2", "no certificate"},
    };
    // All cases share s, so each one sets all three fields, and err is cleared so that an earlier
    // message cannot satisfy the search.
    for (const Case& c : cases) {
        s.CertificateFile = c.cert;
        s.PrivateKeyFile = c.key;
        s.MinProtocol = c.min;
        err.clear();
        EXPECT_FALSE(QFTP_TTlsContext::Load(s, &err)) << c.expect;
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    }
    // Another key than the certificate's.
    std::string fp;
    const std::string otherCert = (dir / "other-cert.pem").string(), otherKey = (dir / "other-key.pem").string();
    ASSERT_TRUE(QLFMakeSelfSignedCertificate(otherCert, otherKey, &fp, &err));
    s.CertificateFile = cert;
    s.PrivateKeyFile = otherKey;
    s.MinProtocol = "TLSv1.3";
    EXPECT_FALSE(QFTP_TTlsContext::Load(s, &err));
    EXPECT_TRUE(err.find("mismatch") != std::string::npos || err.find("does not match") != std::string::npos) << err;
    QFTP_TTlsReuse r;
    EXPECT_TRUE(QFTP_ParseTlsReuse("Enforced", &r));
    EXPECT_EQ(r, QFTP_TTlsReuse::Enforced);
    EXPECT_FALSE(QFTP_ParseTlsReuse("sometimes", &r));
}

// Clients that start TLS and never finish: a bound on how many may wait, and a time-out for each.
TEST_F(Tls, StalledHandshakesAreBoundedAndTimedOut) {
    // The limits are static members shared by every socket, so the originals are saved here and
    // put back after the block. With 200 ms and 2, the third AUTH hits the bound and the waiting
    // connections time out quickly.
    const unsigned timeout = QFTP_TCustomWSocket::TlsHandshakeTimeoutMs;
    const int most = QFTP_TCustomWSocket::TlsMaxPendingHandshakes;
    QFTP_TCustomWSocket::TlsHandshakeTimeoutMs = 200;
    QFTP_TCustomWSocket::TlsMaxPendingHandshakes = 2;
    {
        testengine::Engine e;
        e.srv.FTls = Context(QFTP_TTlsReuse::Enforced);
        const int a = e.Connect(), b = e.Connect(), c = e.Connect();
        EXPECT_EQ(e.Ask(a, "AUTH TLS"), "234 AUTH TLS successful.");
        EXPECT_EQ(e.Ask(b, "AUTH SSL"), "234 AUTH SSL successful.");
        // a and b have started TLS but never send a handshake, so both count as pending and the
        // bound of 2 is reached.
        EXPECT_EQ(QFTP_TCustomWSocket::TlsPendingHandshakes(), 2);
        EXPECT_EQ(e.Ask(c, "AUTH TLS"), "421 Too many TLS handshakes in progress, try again later.");
        // All three connections end up closed by the server: c after its refusal, and a and b
        // after their time-out, which brings the pending count back to 0.
        for (int fd : {a, b, c}) EXPECT_TRUE(e.Closed(fd));
        EXPECT_EQ(QFTP_TCustomWSocket::TlsPendingHandshakes(), 0);
        for (int fd : {a, b, c}) close(fd);
    }
    QFTP_TCustomWSocket::TlsHandshakeTimeoutMs = timeout;
    QFTP_TCustomWSocket::TlsMaxPendingHandshakes = most;
}
