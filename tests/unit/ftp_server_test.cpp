#include "ftp/qftp_ftpsrv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_net.h"

using testengine::Engine;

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
    for (int i = 0; i < s.LastCmd(); ++i) {
        if (!t[size_t(i)].NeedsLogin) open.push_back(t[size_t(i)].KeyWord);
        if (i >= QFTP_TFtpServer::kDesignedCommands) extensions.push_back(t[size_t(i)].KeyWord);
    }
    EXPECT_EQ(open, (std::vector<std::string>{"USER", "PASS", "SYST", "NOOP", "QUIT", "OPTS", "LANG"}));
    EXPECT_EQ(extensions, (std::vector<std::string>{"EPSV", "EPRT", "OPTS", "LANG", "MFMT"}));
}

// RFC 2428 and RFC 2640 on a logged-in session: replies, the FXP rules for EPRT, EPSV ALL.
TEST(QFTP_TFtpServer, ExtendedDataCommandsAndLanguageOptions) {
    Engine e;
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
        {false, "OPTS MLST type;", "501 Option not understood."},
        {false, "LANG fr", "504 Language not supported."},
        {false, "EPSV ALL", "200 EPSV ALL command successful."},
        {false, "PASV", "503 EPSV ALL was given: use EPSV."},
        {false, "PORT 127,0,0,1,7,208", "503 EPSV ALL was given: use EPSV."},
        {false, "EPRT |1|127.0.0.1|2000|", "503 EPSV ALL was given: use EPSV."},
    };
    for (const Case& c : cases) {
        e.srv.FBlockFXP = c.blockFxp;
        EXPECT_EQ(e.Ask(fd, c.line), c.reply) << c.line;
    }
    // EPSV still opens a listener after EPSV ALL, and a client reaches it.
    const std::string r = e.Ask(fd, "EPSV");
    int port = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &port), 1) << r;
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
    int fd = e.Connect(host);
    e.Ask(fd, "USER bob");
    EXPECT_EQ(e.Ask(fd, "PASS x"), "230 User acct logged in.");
    return fd;
}

int EpsvPort(const std::string& reply) {
    int port = 0;
    return std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &port) == 1 ? port : -1;
}

}  // namespace

// RFC 2428 on an IPv6 control connection: the extended forms take protocol 2,
// PASV and PORT cannot carry the address, EPRT keeps the FXP rules.
TEST(QFTP_TFtpServer, DataCommandsOnAnIPv6Connection) {
    Engine e({"::1"});
    int fd = LoggedIn(e, "::1");
    ASSERT_EQ(e.srv.ClientCount(), 1);
    EXPECT_EQ(e.srv.Client(0)->GetPeerAddr(), "::1");
    const std::string use2 = "522 Network protocol not supported, use (2)", bad = "501 Syntax error in parameters.";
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
        ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.Client(0)->PassiveConnected; })) << line;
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
    EXPECT_EQ(e.srv.Client(0)->GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(e.srv.Client(0)->LocalIP(), "127.0.0.1");
    EXPECT_EQ(e.srv.Client(1)->GetPeerAddr(), "::1");
    EXPECT_EQ(e.srv.Client(1)->LocalIP(), "::1");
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
    e.Ask(fd, "retr My File.txt ");
    EXPECT_EQ(seenKeyword, "RETR");
    EXPECT_EQ(seenParams, "My File.txt");
    close(fd);
}

TEST(QFTP_TFtpServer, PasswordResultCodesChooseTheOutcome) {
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
    for (const Case& c : cases) {
        Engine e;
        QFTP_TFtpCtrlSocket* client = nullptr;
        std::vector<std::string> notices;
        auto note = [&](QFTP_TFtpServer*, const std::string& m) { notices.push_back(m); };
        e.srv.FQLFOnErrorNoAccountMatch = note;
        e.srv.FQLFOnErrorUnauthorizedIP = note;
        e.srv.FOnAuthenticate = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* cl, const std::string&,
                                    const std::string&, int32_t& r) {
            client = cl;
            cl->QLF_LoginAttempts = 1;
            cl->FAccount = "acct";
            r = c.code;
        };
        int fd = e.Connect();
        e.Ask(fd, "USER bob");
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
            EXPECT_EQ(client->FtpState(), c.code == 0 ? QFTP_ftpcReady : QFTP_ftpcWaitingUserCode) << c.code;
        }
        if (c.code == 1) {
            ASSERT_EQ(notices.size(), 1u);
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
    for (bool loggedInFirst : {false, true}) {
        Engine e;
        bool refuse = false;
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
    e.srv.FOnValidateListing = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, std::string&, bool& a) { a = true; };
    // The mapping claims a size for "claimed" that no file has: the reply can only come from its look.
    int looks = 0;
    e.srv.FOnBuildFilePath = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&,
                                 const std::string& name, std::string& result, bool&) {
        result = dir + "/" + name;
        if (name == "claimed" && looks++ == 0) c->SetTarget(result, {platform::PathKind::File, 777, 0});
    };
    int fd = e.Connect();
    e.Ask(fd, "USER bob");
    ASSERT_EQ(e.Ask(fd, "PASS x"), "230 User bob logged in.");
    EXPECT_EQ(e.Ask(fd, "SIZE claimed"), "213 777");
    // The next command looks afresh: the facts of one command never outlive it.
    EXPECT_EQ(e.Ask(fd, "SIZE claimed"), "550 No such file or directory.");
    // Unclaimed paths are looked at by the engine itself, once.
    EXPECT_EQ(e.Ask(fd, "SIZE real.bin"), "213 5");
    close(fd);
    unlink(real.c_str());
    rmdir(dir.c_str());
}

TEST(QFTP_TTarget, SamePathUpToAFoldersTrailingSlash) {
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
        EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.line;
        testnet::Pump(e.loop, 3);
        testnet::ReadAvailable(fd);  // the rest of a multi-line reply
    }
    close(fd);
}

TEST(QFTP_TFtpServer, ClosedConnectionsAreRemovedOnceAndStaleNotificationsIgnored) {
    Engine e;
    int a = e.Connect();
    int b = e.Connect();
    ASSERT_EQ(e.srv.ClientCount(), 2);
    close(a);
    ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.ClientCount() == 1; }));
    e.srv.Post(FTPSRV_CLOSE_REQUEST, 1);  // id 1 is gone
    e.srv.Post(FTPSRV_CLIENT_CLOSED, 1);
    testnet::Pump(e.loop, 5);
    EXPECT_EQ(e.events, (std::vector<std::string>{"connect:1", "connect:2", "disconnect:1"}));
    EXPECT_EQ(e.Ask(b, "NOOP"), "200 NOOP command successful.");
    e.srv.PostCloseRequest(e.srv.Client(0));
    EXPECT_TRUE(e.Closed(b));
    ASSERT_TRUE(testnet::PumpUntil(e.loop, [&] { return e.srv.ClientCount() == 0; }));
    close(b);
}

TEST(QFTP_TFtpServer, StopLeavesClientsAndStartMakesFreshListeners) {
    Engine e;
    e.srv.FAddrList = {"127.0.0.1", "127.0.0.2"};
    e.srv.Stop();
    e.srv.Start();
    ASSERT_EQ(e.srv.ServSocketCount(), 2);
    EXPECT_EQ(e.srv.ServSocket(0)->Name, "ServerWSocket0");
    EXPECT_EQ(e.srv.ServSocket(1)->Name, "ServerWSocket1");
    int fd = e.Connect();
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
    c->RcvSize_Dflt = 8192;
    c->SetRcvSize(0);
    e.srv.SpeedTimerTick();
    EXPECT_EQ(c->RcvSize(), 8192);
    EXPECT_EQ(c->FRemainToSend, 8192);
    c->MaxSpeedEnabled = true;
    c->MaxSpeedRcv = 1000;  // download limit
    c->MaxSpeedSnd = 500;   // upload limit
    e.srv.SpeedTimerTick();
    EXPECT_EQ(c->FRemainToSend, 1000);
    EXPECT_EQ(c->FRemainToReceive, 500);
    close(fd);
}
