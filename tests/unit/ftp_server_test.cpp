/*
 * Tests QFTP_TFtpServer through a test Engine that runs it on an event loop and talks to it over
 * real local sockets, sending command lines and checking the reply text. Most tests install an
 * FOnAuthenticate hook that names the account and writes result 0, so that USER then PASS logs in.
 * Other host hooks (listing, path building, validation, command interception) are replaced by
 * lambdas to steer or observe dispatch. Case tables run in order on one connection, so earlier
 * cases set up state that later ones depend on, such as EPSV ALL or a pending RANG.
 */
#include "ftp/qftp_ftpsrv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "ftp/qftp_hash.h"
#include "test_files.h"
#include "test_net.h"

using testengine::Engine;

// LastCmd must equal kMaxCommands, so the table is full. The entry at kDesignedCommands - 1 must
// be FEAT, and everything after it counts as an extension, which makes kMaxCommands equal to
// kDesignedCommands plus the thirteen names listed below.
TEST(QFTP_TFtpServer, CommandTableHoldsTheDesignedFortyFourInOrderThenTheExtensions) {
    platform::EventLoop loop;
    QFTP_TFtpServer s(loop);
    ASSERT_EQ(s.LastCmd(), QFTP_TFtpServer::kMaxCommands);
    const auto& t = s.CmdTable();
    EXPECT_EQ(t[0].KeyWord, "USER");
    EXPECT_EQ(t[22].KeyWord, "P@SW");
    EXPECT_EQ(t[QFTP_TFtpServer::kDesignedCommands - 1].KeyWord, "FEAT");
    EXPECT_EQ(t[37].KeyWord, "ACCT");
    EXPECT_EQ(t[37].Proc, t[30].Proc);  // ACCT shares SMNT's handler
    std::vector<std::string> open, extensions;
    // One pass fills two lists: the commands usable without a login, in table order, and the
    // commands at or past kDesignedCommands.
    for (int i = 0; i < s.LastCmd(); ++i) {
        if (!t[size_t(i)].NeedsLogin) open.push_back(t[size_t(i)].KeyWord);
        if (i >= QFTP_TFtpServer::kDesignedCommands) extensions.push_back(t[size_t(i)].KeyWord);
    }
    // The open list interleaves designed commands (USER through QUIT) with the extensions OPTS,
    // LANG, AUTH, PBSZ, PROT and CCC, because it follows table order.
    EXPECT_EQ(open, (std::vector<std::string>{"USER", "PASS", "SYST", "NOOP", "QUIT", "OPTS", "LANG", "AUTH", "PBSZ",
                                              "PROT", "CCC"}));
    EXPECT_EQ(extensions, (std::vector<std::string>{"EPSV", "EPRT", "OPTS", "LANG", "MFMT", "AUTH", "PBSZ", "PROT",
                                                    "CCC", "MLSD", "MLST", "HASH", "RANG"}));
}

// RFC 2428 and RFC 2640 on a logged-in session: replies, the FXP rules for EPRT, EPSV ALL.
TEST(QFTP_TFtpServer, ExtendedDataCommandsAndLanguageOptions) {
    Engine e;
    // Any user and password passes. The hook sets FAccount, which the 230 reply echoes, and result
    // 0 means success.
    e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                               int32_t& r) {
        c->FAccount = "acct";
        r = 0;
    };
    int fd = e.Connect();
    EXPECT_EQ(e.Ask(fd, "OPTS UTF8 ON"), "200 UTF8 set to on.");  // before USER, as lftp sends it
    EXPECT_EQ(e.Ask(fd, "LANG"), "200 Responses in English.");
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User acct logged in.");
    // blockFxp is written to the server before each line. With FXP allowed, any well-formed family
    // 1 EPRT passes, with any delimiter character. With FXP blocked, the address must be the
    // client's own, and a low port such as 80 is refused.
    struct Case {
        bool blockFxp;
        std::string line, reply;
    } cases[] = {
        {false, "EPSV 2", "522 Network protocol not supported, use (1)"},
        {false, "EPRT |1|127.0.0.1|2000|", "200 EPRT command successful."},
        {false, "EPRT x1x127.0.0.1x2000x", "200 EPRT command successful."},
        {false, "EPRT |2|::1|2000|", "522 Network protocol not supported, use (1)"},
        {false, "EPRT", "501 Syntax error in parameters."},
        {false, "EPRT |1|300.1.1.1|2000|", "501 Syntax error in parameters."},
        {false, "EPRT |1|127.0.0.1|0|", "501 Syntax error in parameters."},
        {false, "EPRT |1|127.0.0.1|70000|", "501 Syntax error in parameters."},
        {false, "EPRT |1|127.0.0.1|2000", "501 Syntax error in parameters."},
        {true, "EPRT |1|127.0.0.1|2000|", "200 EPRT command successful."},
        {true, "EPRT |1|127.0.0.1|80|", "501 Invalid EPRT command."},
        {true, "EPRT |1|10.1.2.3|2000|",
         "530 EPRT command only accepts client IP address (127.0.0.1). The FTP-CLIENT is coming from IP:127.0.0.1, "
         "but asked for the EPRT command to connect to 10.1.2.3. (FXP is BLOCKED in Management -> Settings -> "
         "Security)"},
        {false, "OPTS UTF8 OFF", "200 UTF8 set to off."},
        {false, "OPTS UTF8 MAYBE", "501 Bad or missing parameters."},
        {false, "OPTS MODE Z", "501 Option not understood."},
        {false, "OPTS MLST type;Size;bogus;UNIX.mode;", "200 MLST OPTS type;size;unix.mode;"},
        {false, "OPTS MLST", "200 MLST OPTS"},
        {false, "LANG fr", "504 Language not supported."},
        {false, "EPSV ALL", "200 EPSV ALL command successful."},
        {false, "PASV", "503 EPSV ALL was given: use EPSV."},
        {false, "PORT 127,0,0,1,7,208", "503 EPSV ALL was given: use EPSV."},
        {false, "EPRT |1|127.0.0.1|2000|", "503 EPSV ALL was given: use EPSV."},
    };
    // The cases share one session, so the closing EPSV ALL locks out PASV, PORT and EPRT for the
    // rest of it.
    for (const Case& c : cases) {
        // The flag is changed between commands on a live session, so the reply shows it is read
        // when EPRT is handled.
        e.srv.FBlockFXP = c.blockFxp;
        EXPECT_EQ(e.Ask(fd, c.line), c.reply) << c.line;
    }
    // EPSV still opens a listener after EPSV ALL, and a client reaches it.
    const std::string r = e.Ask(fd, "EPSV");
    int port = 0;
    // sscanf returns 1 only if the reply has the 229 form up to the port number; the extended
    // reply carries a port and no address.
    ASSERT_EQ(std::sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &port), 1) << r;
    // Only the connect is checked, and the socket is closed again without a transfer.
    int data = testnet::ConnectTo(port);
    EXPECT_GE(data, 0);
    if (data >= 0) close(data);
    close(fd);
}

namespace {

// Logs a raw client in on e (any password passes); the control connection's descriptor.
int LoggedIn(Engine& e, const std::string& host) {
    e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                               int32_t& r) {
        c->FAccount = "acct";
        r = 0;
    };
    // host chooses the local address the raw client dials, so the session's peer family follows
    // it.
    int fd = e.Connect(host);
    e.Ask(fd, "USER bob");
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(e.Ask(fd, "PASS x"), "230 User acct logged in.");
    return fd;
}

// Returns -1 when the reply is not in the 229 form, so callers can assert the port is positive.
int EpsvPort(const std::string& reply) {
    int port = 0;
    return std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &port) == 1 ? port : -1;
}

}  // namespace

// RFC 2428 on an IPv6 control connection: the extended forms take protocol 2,
// PASV and PORT cannot carry the address, EPRT keeps the FXP rules.
TEST(QFTP_TFtpServer, DataCommandsOnAnIPv6Connection) {
    // The Engine is built with the address list {"::1"}, so the logged-in session has an IPv6
    // peer.
    Engine e({"::1"});
    int fd = LoggedIn(e, "::1");
    ASSERT_EQ(e.srv.ClientCount(), 1);
    EXPECT_EQ(e.srv.Client(0)->GetPeerAddr(), "::1");
    // use2 is the refusal that names family 2 as the one this connection takes; bad is the reply
    // for every malformed EPRT.
    const std::string use2 = "522 Network protocol not supported, use (2)", bad = "501 Syntax error in parameters.";
    // Family 1 and unknown families are refused with use2. A family 2 address must be a bare IPv6
    // literal: not dotted IPv4, not bracketed, with at most one "::", no unknown zone, and not
    // empty. The port must be plain decimal from 1 to 65535, and the closing delimiter is
    // required.
    struct Case {
        bool blockFxp;
        std::string line, reply;
    } cases[] = {
        {false, "PASV", "522 PASV is IPv4 only: use EPSV."},
        {false, "PORT 127,0,0,1,7,208", "522 PORT is IPv4 only: use EPRT."},
        {false, "EPSV 1", use2},
        {false, "EPSV 3", use2},
        {false, "EPRT |1|127.0.0.1|2000|", use2},
        {false, "EPRT |3|::1|2000|", use2},
        {false, "EPRT |2|::1|2000|", "200 EPRT command successful."},
        {false, "EPRT x2x::1x2000x", "200 EPRT command successful."},
        {false, "EPRT |2|2001:db8::7|2000|", "200 EPRT command successful."},  // FXP allowed
        {false, "EPRT |2|::1|0|", bad},
        {false, "EPRT |2|::1|65536|", bad},
        {false, "EPRT |2|::1|-5|", bad},
        {false, "EPRT |2|::1|20x0|", bad},
        {false, "EPRT |2|::1|2000", bad},
        {false, "EPRT :2:::1:2000:", bad},  // the delimiter may not appear in the address
        {false, "EPRT |2|127.0.0.1|2000|", bad},
        {false, "EPRT |2|::1::2|2000|", bad},
        {false, "EPRT |2|[::1]|2000|", bad},
        {false, "EPRT |2|::1%nosuchif0|2000|", bad},
        {false, "EPRT |2||2000|", bad},
        {true, "EPRT |2|0:0:0:0:0:0:0:1|2000|", "200 EPRT command successful."},  // the same address, another form
        {true, "EPRT |2|::1|80|", "501 Invalid EPRT command."},
        {true, "EPRT |2|::2|2000|",
         "530 EPRT command only accepts client IP address (::1). The FTP-CLIENT is coming from IP:::1, but asked for "
         "the EPRT command to connect to ::2. (FXP is BLOCKED in Management -> Settings -> Security)"},
        {true, "EPRT |2|::ffff:127.0.0.1|2000|",
         "530 EPRT command only accepts client IP address (::1). The FTP-CLIENT is coming from IP:::1, but asked for "
         "the EPRT command to connect to 127.0.0.1. (FXP is BLOCKED in Management -> Settings -> Security)"},
    };
    // With FXP blocked, addresses are compared by value (the full zero form equals ::1), and a
    // v4-mapped address is reported in dotted form and refused.
    for (const Case& c : cases) {
        e.srv.FBlockFXP = c.blockFxp;
        EXPECT_EQ(e.Ask(fd, c.line), c.reply) << c.line;
    }
    // EPSV listens on the connection's own IPv6 address; the data connection comes from there too.
    for (const char* line : {"EPSV", "EPSV 2"}) {
        const int port = EpsvPort(e.Ask(fd, line));
        ASSERT_GT(port, 0) << line;
        int data = testnet::ConnectTo(port, "::1");
        ASSERT_GE(data, 0) << line;
        // The loop runs until the server has accepted the data connection and set
        // PassiveConnected; the ASSERT ends the test if that never happens.
        ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.Client(0)->PassiveConnected; })) << line;
        // The accepted data socket's peer is ::1, the same family as the control connection.
        EXPECT_EQ(e.srv.Client(0)->FDataSocket->GetPeerAddr(), "::1");
        close(data);
    }
    close(fd);
}

// "::" takes both families; an IPv4 client is plain IPv4 to everything above the socket.
TEST(QFTP_TFtpServer, DualStackListenerShowsIPv4ClientsAsIPv4) {
    Engine e({"::"});
    int v4 = LoggedIn(e, "127.0.0.1");
    int v6 = LoggedIn(e, "::1");
    ASSERT_EQ(e.srv.ClientCount(), 2);
    // The IPv4 client's peer and local addresses read as plain dotted IPv4, not the v4-mapped
    // form.
    EXPECT_EQ(e.srv.Client(0)->GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(e.srv.Client(0)->LocalIP(), "127.0.0.1");
    EXPECT_EQ(e.srv.Client(1)->GetPeerAddr(), "::1");
    EXPECT_EQ(e.srv.Client(1)->LocalIP(), "::1");
    // With FXP blocked, each session is checked against its own family and address. The IPv4 one
    // still refuses family 2 and accepts EPRT and PORT to its own address.
    e.srv.FBlockFXP = true;
    EXPECT_EQ(e.Ask(v4, "EPSV 2"), "522 Network protocol not supported, use (1)");
    EXPECT_EQ(e.Ask(v4, "EPRT |1|127.0.0.1|2000|"), "200 EPRT command successful.");
    EXPECT_EQ(e.Ask(v4, "PORT 127,0,0,1,7,208"), "200 Port command successful.");
    EXPECT_EQ(e.Ask(v6, "EPRT |2|::1|2000|"), "200 EPRT command successful.");
    const std::string pasv = e.Ask(v4, "PASV");
    EXPECT_TRUE(pasv.starts_with("227 Entering Passive Mode (127,0,0,1,")) << pasv;
    close(v4);
    close(v6);
}

TEST(QFTP_TFtpServer, DispatchesLinesToReplies) {
    Engine e;
    int fd = e.Connect();
    // Keywords match without regard to case, but leading blanks make the line unknown. The four
    // bytes before the second NOOP are dropped before the keyword is read. FEAT and RETR need a
    // login, PASS needs a USER first, and USER trims its blanks.
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"NOOP", "200 NOOP command successful."},
        {"noop", "200 NOOP command successful."},
        {"  NOOP", "500 Unknown command."},
        {"\xFF\xF4\xFF\xF2NOOP", "200 NOOP command successful."},
        {"SYST", "215 UNIX Type: L8"},
        {"FEAT", "530 Please login with USER and PASS first."},
        {"RETR x", "530 Please login with USER and PASS first."},
        {"FROB x", "500 Unknown command."},
        {"PASS x", "503 Login with USER first."},
        {"USER  bob ", "331 Password required for bob."},
    };
    for (const Case& c : cases) EXPECT_EQ(e.Ask(fd, c.line), c.reply) << c.line;
    close(fd);
}

TEST(QFTP_TFtpServer, HostHookSeesEveryLineAndMayAnswerIt) {
    Engine e;
    std::string seenKeyword, seenParams;
    // keyword, params and answer arrive by reference. A non-empty answer is sent instead of
    // dispatching, a rewritten keyword is dispatched in its new form, and a thrown exception's
    // message becomes a 501 reply.
    e.srv.FOnClientCommand = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, std::string& k, std::string& p,
                                 std::string& a) {
        seenKeyword = k;
        seenParams = p;
        if (k == "SITE" && p == "HELLO") a = "200 from host";
        if (k == "ALIAS") k = "NOOP";  // dispatch goes on with what the hook left
        if (k == "BOOM") throw std::runtime_error("went wrong");
    };
    int fd = e.Connect();
    EXPECT_EQ(e.Ask(fd, "SITE HELLO"), "200 from host");
    EXPECT_EQ(e.Ask(fd, "ALIAS"), "200 NOOP command successful.");
    EXPECT_EQ(e.Ask(fd, "BOOM"), "501 went wrong");
    // The RETR reply is not checked; the line is sent only to observe the hook's arguments.
    e.Ask(fd, "retr My File.txt ");
    // The hook sees the keyword uppercased and the params with the trailing blank removed and the
    // inner blank kept.
    EXPECT_EQ(seenKeyword, "RETR");
    EXPECT_EQ(seenParams, "My File.txt");
    close(fd);
}

TEST(QFTP_TFtpServer, PasswordResultCodesChooseTheOutcome) {
    // code is what the auth hook writes to r. reply is the first line expected after PASS. closes
    // tells whether the server drops the connection. attempts is QLF_LoginAttempts afterwards,
    // checked only while the connection stays open.
    struct Case {
        int code;
        std::string reply;  // empty: none expected before the next probe
        bool closes;
        int attempts;
    } cases[] = {
        {0, "230 User acct logged in.", false, 1},
        {1, "530 Login or Password incorrect.", false, 2},
        {2, "530 INFO: ftp-client connection failed. Invalid or Non-Existent Home-Directory defined for the "
            "ftp-account.", false, 2},
        {3, "530 Not logged in, access denied.", true, 1},
        {4, "", true, 1},
        {5, "530 Too many USER/PASS attempts. Disconnecting.", true, 2},
        {6, "530 No more connection allowed for this IP.", false, 2},
        {7, "", false, 2},
        {42, "530 Login or Password incorrect.", false, 2},
    };
    // A fresh Engine per code, so no login state, attempt count or notice carries over between
    // cases.
    for (const Case& c : cases) {
        Engine e;
        QFTP_TFtpCtrlSocket* client = nullptr;
        std::vector<std::string> notices;
        auto note = [&](QFTP_TFtpServer*, const std::string& m) { notices.push_back(m); };
        // Both notice hooks feed one collector; only codes 1 and 3 have their message checked.
        e.srv.FQLFOnErrorNoAccountMatch = note;
        e.srv.FQLFOnErrorUnauthorizedIP = note;
        e.srv.FOnAuthenticate = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* cl, const std::string&,
                                    const std::string&, int32_t& r) {
            client = cl;
            // Preset to 1, so a count of 2 shows that the outcome added an attempt: codes 1, 2, 6,
            // 7 and the unknown 42 do, code 0 does not.
            cl->QLF_LoginAttempts = 1;
            cl->FAccount = "acct";
            r = c.code;
        };
        int fd = e.Connect();
        e.Ask(fd, "USER bob");
        // Sent raw rather than through Ask, because codes 4 and 7 answer nothing.
        testnet::SendAll(fd, "PASS secret\r\n");
        if (!c.reply.empty()) {
            EXPECT_EQ(e.ReadLine(fd), c.reply) << c.code;
        }
        if (c.closes) {
            EXPECT_TRUE(e.Closed(fd)) << c.code;
        } else {
            // The connection stays usable, and an unanswered refusal sent nothing.
            EXPECT_EQ(e.Ask(fd, "NOOP"), "200 NOOP command successful.") << c.code;
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->QLF_LoginAttempts, c.attempts) << c.code;
            // Only code 0 reaches the ready state; every other code that keeps the connection open
            // falls back to waiting for USER.
            EXPECT_EQ(client->FtpState(), c.code == 0 ? QFTP_ftpcReady : QFTP_ftpcWaitingUserCode) << c.code;
        }
        if (c.code == 1) {
            ASSERT_EQ(notices.size(), 1u);
            // The notice masks the password with asterisks.
            EXPECT_EQ(notices[0], "No-Account matches for username:[bob] with password:[*****].");
        }
        if (c.code == 3) {
            EXPECT_EQ(notices.at(0), "Account is not authorized to login from this IP, username:[bob] with "
                                     "IP:[127.0.0.1].");
        }
        close(fd);
    }
}

TEST(QFTP_TFtpServer, RefusedUserStepLeavesTheSessionUnauthenticated) {
    // The check runs twice: on a fresh session, and on one that has already logged in.
    for (bool loggedInFirst : {false, true}) {
        Engine e;
        bool refuse = false;
        // allowed is left untouched until refuse is set, so the first login still succeeds.
        e.srv.FOnCheckAccount = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, bool& allowed) {
            if (refuse) allowed = false;
        };
        e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&,
                                   const std::string&, int32_t& r) {
            c->FAccount = "acct";
            r = 0;
        };
        int fd = e.Connect();
        if (loggedInFirst) {
            e.Ask(fd, "USER bob");
            ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User acct logged in.");
        }
        refuse = true;
        // Sent raw, because the refused USER writes no reply for Ask to wait on.
        testnet::SendAll(fd, "USER mallory\r\n");
        // The refusal sends nothing; whatever follows needs a login again.
        EXPECT_EQ(e.Ask(fd, "PWD"), "530 Please login with USER and PASS first.") << loggedInFirst;
        EXPECT_EQ(e.Ask(fd, "PASS x"), "503 Login with USER first.") << loggedInFirst;
        EXPECT_EQ(e.Ask(fd, "PWD"), "530 Please login with USER and PASS first.") << loggedInFirst;
        close(fd);
    }
}

TEST(QFTP_TFtpServer, ACommandReadsTheLookOfWhoeverMappedItsPath) {
    Engine e;
    char tmpl[] = "/tmp/qf-target-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl and returns it. The five-byte file gives SIZE something
    // real to measure.
    const std::string dir = mkdtemp(tmpl);
    const std::string real = dir + "/real.bin";
    FILE* f = fopen(real.c_str(), "w");
    fputs("12345", f);
    fclose(f);
    e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                               int32_t& r) {
        c->FAccount = "bob";
        r = 0;
    };
    // Listing validation always allows.
    e.srv.FOnValidateListing = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, std::string&, bool& a) { a = true; };
    // The mapping claims a size for "claimed" that no file has: the reply can only come from its look.
    int looks = 0;
    // Every name is mapped into dir. Only the first request for "claimed" also attaches a look
    // through SetTarget (kind File, size 777); looks counts calls so that later requests get none.
    e.srv.FOnBuildFilePath = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&,
                                 const std::string& name, std::string& result, bool&) {
        result = dir + "/" + name;
        if (name == "claimed" && looks++ == 0) c->SetTarget(result, {platform::PathKind::File, 777, 0});
    };
    int fd = e.Connect();
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User bob logged in.");
    // No file named claimed exists, so 213 777 can only come from the attached look.
    EXPECT_EQ(e.Ask(fd, "SIZE claimed"), "213 777");
    // The next command looks afresh: the facts of one command never outlive it.
    EXPECT_EQ(e.Ask(fd, "SIZE claimed"), "550 No such file or directory.");
    // Unclaimed paths are looked at by the engine itself, once.
    EXPECT_EQ(e.Ask(fd, "SIZE real.bin"), "213 5");
    close(fd);
    // Removes the file before the directory, because rmdir needs an empty directory.
    unlink(real.c_str());
    rmdir(dir.c_str());
}

TEST(QFTP_TTarget, SamePathUpToAFoldersTrailingSlash) {
    // Trailing slashes on either side, even several, are ignored. A longer name that shares the
    // prefix is a different path, and letter case counts.
    struct Case {
        std::string target, asked;
        bool same;
    } cases[] = {
        {"/a/b", "/a/b", true}, {"/a/b/", "/a/b", true}, {"/a/b", "/a/b//", true},
        {"/a/b", "/a/bc", false}, {"/", "/", true}, {"/a/b", "/A/b", false},
    };
    for (const Case& c : cases) {
        QFTP_TTarget t;
        t.Path = c.target;
        EXPECT_EQ(t.Is(c.asked), c.same) << c.target << " vs " << c.asked;
    }
}

TEST(QFTP_TFtpServer, SessionCommandReplies) {
    Engine e;
    e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                               int32_t& r) {
        c->FAccount = "bob";
        r = 0;
    };
    int fd = e.Connect();
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User bob logged in.");
    // Cases run in order on one logged-in session. ACCT's reply names SMNT because the two share a
    // handler. REIN near the end drops the login, so the last FEAT is refused.
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"PASS x", "503 Bad sequence of commands."},
        {"TYPE a", "200 Type set to A."},
        {"TYPE I", "200 Type set to I."},
        {"TYPE L 8", "200 Type set to I."},
        {"TYPE L 7", "504 Command not implemented for that parameter."},
        {"TYPE", "501 Bad or missing parameters."},
        {"MODE s", "200 Mode S ok."},
        {"MODE B", "504 Command not implemented for that parameter."},
        {"STRU r", "200 STRU R ok."},
        {"STRU P", "504 Command not implemented for that parameter."},
        {"STRU", "501 Bad or missing parameters."},
        {"CLNT My Client 1.0", "200 \"My Client 1.0\" noted."},
        {"ACCT x", "202 'SMNT' : Command not implemented, superfluous at this site."},
        {"STOU", "202 'STOU ' : Command not yet implemented."},
        {"ALLO abc", "501 Bad or missing parameters."},
        {"ALLO", "501 Bad or missing parameters."},
        {"ALLO 1", "200 ALLO Ok : "},
        {"ALLO 9223372036854775000", "501 Insufficient disk space : only "},
        {"SITE", "501 Bad or missing parameters."},
        {"SITE FOO", "500 Unknown command."},
        {"SITE zone", "210 UTC"},
        {"FEAT", "211-Extensions supported:"},
        {"HELP", "214-Supported Commands :"},
        {"LIST", "550 List failed. No port specified."},
        {"REIN", "220 System ready for new user."},
        {"FEAT", "530 Please login with USER and PASS first."},
    };
    for (const Case& c : cases) {
        std::string got = e.Ask(fd, c.line);
        // Only a prefix is compared, because some replies run on past it or span several lines.
        EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.line;
        // Pumping and then draining discards the rest of a multi-line reply such as FEAT or HELP,
        // so the next Ask reads its own reply.
        testnet::Pump(e.loop, 3);
        testnet::ReadAvailable(fd);  // the rest of a multi-line reply
    }
    close(fd);
}

namespace {

// A whole reply, however many lines: up to the line that starts with its code and a blank.
std::string AskWhole(Engine& e, int fd, const std::string& line) {
    testnet::SendAll(fd, line + "\r\n");
    std::string got;
    testnet::PumpUntil(e.loop, [&] {
        got += testnet::ReadAvailable(fd);
        // Waits until the buffer ends in CRLF and is long enough to hold a code.
        if (got.size() < 4 || got.substr(got.size() - 2) != "\r\n") return false;
        // The search starts at size - 3 so that the final CRLF is skipped and the CRLF before it
        // is found; tail is then the last line.
        const size_t last = got.rfind("\r\n", got.size() - 3);
        const std::string tail = last == std::string::npos ? got : got.substr(last + 2);
        return tail.size() >= 4 && tail.compare(0, 3, got, 0, 3) == 0 && tail[3] == ' ';
    });
    return got;
}

}  // namespace

// MLST answers on the control connection with the line the host writes for the
// path; MLSD asks the host for the machine format; OPTS MLST's choice reaches both.
TEST(QFTP_TFtpServer, MlstAndMlsdAskTheListingHook) {
    Engine e;
    e.srv.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                               int32_t& r) {
        c->FAccount = "bob";
        r = 0;
    };
    std::vector<std::string> asked;
    // Each call records format, params and MlstFacts. The hook writes a line only for a.txt or
    // empty params. "refused" clears canList, while "gone" keeps it set but writes nothing.
    e.srv.FOnBuildDirectory = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& params, QFTP_TStream* st,
                                  QFTP_TListFormat f, std::string&, bool& canList) {
        asked.push_back(std::to_string(int(f)) + ":" + params + ":" + std::to_string(c->MlstFacts));
        canList = params != "refused";
        const std::string line = params == "a.txt" ? "type=file; /home/a.txt" : params == "" ? "type=cdir; /" : "";
        if (canList) st->Write(line.data(), long(line.size()));
    };
    int fd = e.Connect();
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User bob logged in.");
    // MLST frames the hook's line between "250-Listing" and "250 End", indented by one space;
    // empty params list "/".
    EXPECT_EQ(AskWhole(e, fd, "MLST a.txt"), "250-Listing a.txt\r\n type=file; /home/a.txt\r\n250 End\r\n");
    EXPECT_EQ(AskWhole(e, fd, "MLST"), "250-Listing /\r\n type=cdir; /\r\n250 End\r\n");
    EXPECT_EQ(AskWhole(e, fd, "MLST refused"), "550 'refused': no such file or directory, or no permission.\r\n");
    // An empty line from the hook gets the same 550 as a refusal.
    EXPECT_EQ(AskWhole(e, fd, "MLST gone"), "550 'gone': no such file or directory, or no permission.\r\n");
    // The chosen facts come back in a fixed order, not the order sent.
    EXPECT_EQ(e.Ask(fd, "OPTS MLST size;type;"), "200 MLST OPTS type;size;");
    // FEAT marks the chosen facts with an asterisk.
    EXPECT_NE(AskWhole(e, fd, "FEAT").find("\r\n MLST type*;size*;modify;perm;unique;unix.mode;\r\n"),
              std::string::npos);
    EXPECT_EQ(e.Ask(fd, "MLSD"), "550 List failed. No port specified.");  // LIST's data-connection rules
    const std::string pasv = e.Ask(fd, "PASV");
    int h1, h2, h3, h4, p1, p2;
    ASSERT_EQ(std::sscanf(pasv.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2),
              6);
    // PASV's last two numbers are the port's high and low bytes; for example 7,208 gives 7*256+208
    // = 2000.
    int data = testnet::ConnectTo(p1 * 256 + p2);
    ASSERT_GE(data, 0);
    testnet::SendAll(fd, "MLSD a.txt\r\n");
    std::string replies;
    // Control replies are collected until 226; the 150 must come first.
    testnet::PumpUntil(e.loop, [&] {
        replies += testnet::ReadAvailable(fd);
        return replies.find("226 Transfer ok\r\n") != std::string::npos;
    });
    EXPECT_EQ(replies.substr(0, 4), "150 ");
    EXPECT_NE(replies.find("226 Transfer ok\r\n"), std::string::npos);
    // The data connection carries the hook's line exactly as written, without the MLST indent or a
    // CRLF.
    EXPECT_EQ(testnet::ReadAvailable(data), "type=file; /home/a.txt");
    close(data);
    const std::string mlst = std::to_string(int(QFTP_listEntry)), mlsd = std::to_string(int(QFTP_listMachine));
    // MlstFacts is 63 before OPTS MLST and 3 after choosing size and type. MLST asks the hook for
    // listEntry, MLSD for listMachine.
    EXPECT_EQ(asked, (std::vector<std::string>{mlst + ":a.txt:63", mlst + "::63", mlst + ":refused:63",
                                               mlst + ":gone:63", mlsd + ":a.txt:3"}));
    close(fd);
}

// HASH computes off the loop; the reply comes in the order of the commands.
TEST(QFTP_TFtpServer, HashAndRangeReplies) {
    Engine e;
    testfiles::TempDir dir;
    testfiles::Write(dir / "f", "0123456789");
    e.srv.FOnAuthenticate = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                                int32_t& r) {
        c->FAccount = "bob";
        // The home directory makes "f" resolve inside dir.
        c->SetHomeDir(dir.path + "/");
        r = 0;
    };
    bool readable = true;
    // HASH consults the same FOnValidateGet hook as RETR.
    e.srv.FOnValidateGet = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, std::string&, bool& ok) { ok = readable; };
    int fd = e.Connect();
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User bob logged in.");
    // Builds the expected hex digests with the same QFTP_TDigest.
    auto sha = [](const std::string& s) {
        QFTP_TDigest d(QFTP_hashSHA256);
        d.Update(s.data(), s.size());
        return d.HexFinal();
    };
    const char* kBadRange = "501 RANG needs a start and an end byte position, the end not before the start.";
    // RANG bounds are inclusive: 2 5 hashes "2345", four bytes. A range serves one HASH only. End
    // 10 on a 10-byte file fails, because the last byte is 9. Positions must be plain unsigned
    // decimal, and an end of 9223372036854775807 is refused. OPTS HASH accepts lower-case names.
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"HASH f", "213 SHA-256 0-9 " + sha("0123456789") + " f"},
        {"RANG 2 5", "350 Restarting at 2. End byte range at 5."},
        {"HASH f", "213 SHA-256 2-5 " + sha("2345") + " f"},
        {"HASH f", "213 SHA-256 0-9 " + sha("0123456789") + " f"},  // the range was for one HASH
        {"RANG 9 9", "350 Restarting at 9. End byte range at 9."},
        {"HASH f", "213 SHA-256 9-9 " + sha("9") + " f"},
        {"RANG 0 10", "350 Restarting at 0. End byte range at 10."},
        {"HASH f", "556 Range 0-10 lies beyond the end of 'f' (10 bytes)."},
        {"RANG 2 5", "350 Restarting at 2. End byte range at 5."},
        {"RANG 5 2", kBadRange},  // a refused RANG leaves no range behind
        {"HASH f", "213 SHA-256 0-9 " + sha("0123456789") + " f"},
        {"RANG", kBadRange},
        {"RANG 1", kBadRange},
        {"RANG 1 2 3", kBadRange},
        {"RANG -1 5", kBadRange},
        {"RANG +1 5", kBadRange},
        {"RANG a b", kBadRange},
        {"RANG 0x1 5", kBadRange},
        {"RANG 0 99999999999999999999", kBadRange},
        {"RANG 0 9223372036854775807", kBadRange},
        {"HASH", "501 Bad or missing parameters."},
        {"HASH nope", "550 'nope' : No Such File."},
        {"OPTS HASH", "200 SHA-256"},
        {"OPTS HASH sha-512", "501 Unknown algorithm, current selection not changed."},
        {"OPTS HASH crc32", "200 CRC32"},
        {"HASH f", "213 CRC32 0-9 a684c7c6 f"},
    };
    for (const Case& c : cases) EXPECT_EQ(e.Ask(fd, c.line), c.reply) << c.line;
    readable = false;  // RETR's decision
    EXPECT_EQ(e.Ask(fd, "HASH f"), "550 Cannot HASH. No permission.");
    readable = true;
    // Commands sent behind a HASH wait for its reply.
    testnet::SendAll(fd, "HASH f\r\nNOOP\r\nOPTS HASH\r\n");
    std::string replies;
    testnet::PumpUntil(e.loop, [&] {
        replies += testnet::ReadAvailable(fd);
        return replies.find("200 CRC32\r\n") != std::string::npos;
    });
    EXPECT_EQ(replies, "213 CRC32 0-9 a684c7c6 f\r\n200 NOOP command successful.\r\n200 CRC32\r\n");
    // The size bound, and no HASH at all.
    e.srv.FHashMaxBytes = 9;
    EXPECT_EQ(e.Ask(fd, "HASH f"), "556 'f': 10 bytes to hash, more than the 9 this server hashes at once.");
    e.Ask(fd, "RANG 1 9");
    EXPECT_EQ(e.Ask(fd, "HASH f"), "213 CRC32 1-9 cbf43926 f");
    // Zero turns HASH off entirely and removes it from FEAT.
    e.srv.FHashMaxBytes = 0;
    EXPECT_EQ(e.Ask(fd, "HASH f"), "502 HASH is turned off on this server.");
    EXPECT_EQ(AskWhole(e, fd, "FEAT").find("HASH"), std::string::npos);
    close(fd);
}

// A session that goes while its file is hashed: the work is dropped, nothing else happens.
TEST(QFTP_TFtpServer, SessionGoneDuringAHash) {
    Engine e;
    testfiles::TempDir dir;
    // 32 << 20 bytes, that is 32 MiB of 'x', gives the hash real work while the client goes away.
    testfiles::Write(dir / "big", std::string(32 << 20, 'x'));
    e.srv.FOnAuthenticate = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&, const std::string&,
                                int32_t& r) {
        c->SetHomeDir(dir.path + "/");
        r = 0;
    };
    // Two rounds show that a dropped hash leaves the engine able to accept and serve the next
    // session.
    for (int round = 0; round < 2; ++round) {
        int fd = e.Connect();
        e.Ask(fd, "USER bob");
        e.Ask(fd, "PASS x");
        // NOOP is queued behind the HASH, and the socket closes before either reply is read.
        testnet::SendAll(fd, "HASH big\r\nNOOP\r\n");
        close(fd);
        ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.ClientCount() == 0; }));
    }
    // The engine goes on serving.
    int fd = e.Connect();
    EXPECT_EQ(e.Ask(fd, "NOOP"), "200 NOOP command successful.");
    close(fd);
}

TEST(QFTP_TFtpServer, ClosedConnectionsAreRemovedOnceAndStaleNotificationsIgnored) {
    Engine e;
    int a = e.Connect();
    int b = e.Connect();
    ASSERT_EQ(e.srv.ClientCount(), 2);
    close(a);
    ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.ClientCount() == 1; }));
    // Both posts name the already removed id 1. The event list staying unchanged shows they were
    // ignored.
    e.srv.Post(FTPSRV_CLOSE_REQUEST, 1);  // id 1 is gone
    e.srv.Post(FTPSRV_CLIENT_CLOSED, 1);
    testnet::Pump(e.loop, 5);
    // Ids follow connect order from 1, and the first session's disconnect is reported once.
    EXPECT_EQ(e.events, (std::vector<std::string>{"connect:1", "connect:2", "disconnect:1"}));
    EXPECT_EQ(e.Ask(b, "NOOP"), "200 NOOP command successful.");
    // A posted close request for the remaining session closes its socket, and the client list then
    // empties.
    e.srv.PostCloseRequest(e.srv.Client(0));
    EXPECT_TRUE(e.Closed(b));
    ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.ClientCount() == 0; }));
    close(b);
}

TEST(QFTP_TFtpServer, StopLeavesClientsAndStartMakesFreshListeners) {
    Engine e;
    // The list is applied at Start, so Stop then Start builds one listener per address, named by
    // its index.
    e.srv.FAddrList = {"127.0.0.1", "127.0.0.2"};
    e.srv.Stop();
    e.srv.Start();
    ASSERT_EQ(e.srv.ServSocketCount(), 2);
    EXPECT_EQ(e.srv.ServSocket(0)->Name, "ServerWSocket0");
    EXPECT_EQ(e.srv.ServSocket(1)->Name, "ServerWSocket1");
    int fd = e.Connect();
    // Stop closes the listeners but not the sessions: the connected client still gets answers.
    e.srv.Stop();
    EXPECT_FALSE(e.srv.Active());
    EXPECT_EQ(e.Ask(fd, "NOOP"), "200 NOOP command successful.");
    e.srv.Start();
    EXPECT_TRUE(e.srv.Active());
    close(fd);
}

TEST(QFTP_TFtpServer, SpeedTimerRefillsBudgetsAndResetsChunkSize) {
    Engine e;
    int fd = e.Connect();
    QFTP_TFtpCtrlSocket* c = e.srv.Client(0);
    // With limits off, a tick restores the chunk size to RcvSize_Dflt and sets the send budget to
    // the same 8192.
    c->RcvSize_Dflt = 8192;
    c->SetRcvSize(0);
    e.srv.SpeedTimerTick();
    EXPECT_EQ(c->RcvSize(), 8192);
    EXPECT_EQ(c->FRemainToSend, 8192);
    // With limits on, the budgets are refilled crosswise: FRemainToSend from MaxSpeedRcv,
    // FRemainToReceive from MaxSpeedSnd.
    c->MaxSpeedEnabled = true;
    c->MaxSpeedRcv = 1000;  // download limit
    c->MaxSpeedSnd = 500;   // upload limit
    e.srv.SpeedTimerTick();
    EXPECT_EQ(c->FRemainToSend, 1000);
    EXPECT_EQ(c->FRemainToReceive, 500);
    close(fd);
}
