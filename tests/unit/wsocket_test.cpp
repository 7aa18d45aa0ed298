/*
 * Unit tests for the socket wrapper and its byte buffer, run over real loopback connections. Most
 * tests use the Adopted fixture, which connects a raw peer to a test listener, gives the accepted
 * descriptor to a QFTP_TWSocket through Dup, and records each raised event in order. The rest
 * build their own sockets on a platform::EventLoop. Events only arrive while the loop is pumped
 * with testnet::Pump or PumpUntil, so the tests check both what a call does at once and what
 * happens later on the loop.
 */
#include "ftp/qftp_wsocket.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "test_net.h"

namespace {

// An accepted connection adopted by a socket object, with a raw peer and a
// log of the events in the order they were raised.
struct Adopted {
    // Declared before sock because members are built in declaration order and sock is constructed
    // with a reference to this loop; it is also destroyed after sock.
    platform::EventLoop loop;
    testnet::Listener lst;
    // Tests set this to -1 once they have closed or reset the peer themselves, so the destructor
    // does not close it a second time.
    int peer = -1;
    QFTP_TWSocket sock{loop};
    std::vector<std::string> log;
    std::string received;

    // With readAll false, the data handler logs each notice but reads nothing, so bytes stay
    // unread.
    explicit Adopted(bool readAll = true) {
        peer = testnet::ConnectTo(lst.port);
        int fd = lst.AcceptNonBlocking();
        // Handlers are installed before Dup so that no event raised once the descriptor is adopted
        // goes unrecorded.
        sock.OnDataAvailable = [this, readAll](QFTP_TCustomWSocket* s, uint16_t) {
            log.push_back("data");
            char buf[3];  // small reads: a drain must call back more than once
            // With a 3-byte buffer, ten waiting bytes need four reads (3+3+3+1), so draining them
            // raises the data notice more than once.
            long n = readAll ? s->Receive(buf, sizeof buf) : 0;
            if (n > 0) received.append(buf, size_t(n));
        };
        sock.OnDataSent = [this](QFTP_TCustomWSocket*, uint16_t) { log.push_back("sent"); };
        sock.OnSessionClosed = [this](QFTP_TCustomWSocket*, uint16_t e) {
            log.push_back("closed:" + std::to_string(e));
        };
        // The fixture never closes fd itself; its destructor closes only peer.
        sock.Dup(fd);
    }
    ~Adopted() {
        if (peer >= 0) close(peer);
    }
    // Counts exact matches only, so "closed:0" and "closed:10022" are counted separately.
    int Count(const std::string& what) const { return int(std::count(log.begin(), log.end(), what)); }
};

// Trace: the 8-byte buffer takes 8 of 10 bytes. Reading 3 leaves 5 unread that Peek exposes in
// place. Remove caps at those 5, and once the buffer is empty all 8 bytes are free again.
TEST(QFTP_TBuffer, ReadWritePeekRemoveKeepTheirCounts) {
    QFTP_TBuffer b(8);
    EXPECT_EQ(b.Write("abcdefghij", 10), 8);  // at most the free space
    EXPECT_EQ(b.Free(), 0);
    char out[4];
    EXPECT_EQ(b.Read(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    int32_t len = 0;
    const char* p = b.Peek(len);
    ASSERT_EQ(len, 5);
    EXPECT_EQ(std::string(p, 5), "defgh");
    EXPECT_EQ(b.Remove(100), 5);  // at most the unread bytes
    EXPECT_EQ(b.Peek(len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(b.Free(), 8);  // drained: refilled from the start
    b.Write("xy", 2);
    // Growing from 8 to 16 keeps the 2 pending bytes, so a 4-byte read returns 2.
    b.SetBufSize(16);  // keeps what was written
    EXPECT_EQ(b.Read(out, 4), 2);
    // A requested size of zero is replaced by a default size.
    EXPECT_EQ(QFTP_TBuffer(0).BufSize(), 1514);
}

// The peer is idle, so Send writes at once and AllSent is already true, yet the sent notice is
// only raised later from the loop.
TEST(QFTP_TWSocket, OnDataSentIsNeverRaisedInsideSend) {
    Adopted a;
    a.sock.Send("hello", 5);
    EXPECT_EQ(a.Count("sent"), 0);
    EXPECT_TRUE(a.sock.AllSent());
    ASSERT_TRUE(testnet::PumpUntil(a.loop, [&] { return a.Count("sent") == 1; }));
    EXPECT_EQ(testnet::ReadAvailable(a.peer), "hello");
}

TEST(QFTP_TWSocket, SendFileSendsFromTheFilePositionAndLeavesUnsendableFilesAlone) {
    Adopted a;
    testfiles::TempDir dir;
    const std::string path = dir / "f.txt";
    testfiles::Write(path, "0123456789");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    bool wouldBlock = true;
    // The file offset is 4 of 10 bytes, so 6 bytes go out even though 100 were asked for, and
    // wouldBlock is cleared.
    EXPECT_EQ(a.sock.SendFile(fd, 100, &wouldBlock), 6);
    EXPECT_FALSE(wouldBlock);
    EXPECT_EQ(a.sock.SendFile(fd, 100, &wouldBlock), 0);  // the end of the file
    ASSERT_TRUE(testnet::PumpUntil(a.loop, [&] { return testnet::ReadAvailable(a.peer) == "456789"; }));
    close(fd);
    // A pipe cannot be sent this way: the caller is told, and the connection stays.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // For a pipe, SendFile returns kSendFileUnsupported instead of failing the connection.
    EXPECT_EQ(a.sock.SendFile(p[0], 100, &wouldBlock), QFTP_TWSocket::kSendFileUnsupported);
    EXPECT_EQ(a.sock.State(), QFTP_wsConnected);
    // Neither a normal close nor a close with an error code may have been raised.
    EXPECT_EQ(a.Count("closed:0") + a.Count("closed:10022"), 0);
    close(p[0]);
    close(p[1]);
}

// After Dup, no read notices arrive. The bytes wait in the kernel until socketMode is set and
// ApplySocketMode enables reading.
TEST(QFTP_TWSocket, AcceptedSocketGetsNoReadNoticeUntilAModeIsApplied) {
    Adopted a;
    testnet::SendAll(a.peer, "abc");
    testnet::Pump(a.loop, 10);
    EXPECT_EQ(a.Count("data"), 0);
    a.sock.socketMode = sockRead;
    a.sock.ApplySocketMode();
    ASSERT_TRUE(testnet::PumpUntil(a.loop, [&] { return a.received == "abc"; }));
}

TEST(QFTP_TWSocket, PeerCloseDrainsUnreadDataThenClosesOnce) {
    Adopted a;
    a.sock.socketMode = sockRead;
    a.sock.ApplySocketMode();
    testnet::SendAll(a.peer, "0123456789");
    // The peer closes right after sending, so the close arrives while unread data is still
    // pending.
    close(a.peer);
    a.peer = -1;
    ASSERT_TRUE(testnet::PumpUntil(a.loop, [&] { return a.sock.State() == QFTP_wsClosed; }));
    // Extra pumping gives a second close event a chance to show up if one were raised late.
    testnet::Pump(a.loop, 5);
    // All ten bytes must be delivered before the session ends, and the single close event must be
    // the last one in the log.
    EXPECT_EQ(a.received, "0123456789");
    ASSERT_FALSE(a.log.empty());
    EXPECT_EQ(a.log.back(), "closed:0");
    EXPECT_EQ(std::count_if(a.log.begin(), a.log.end(), [](auto& s) { return s.starts_with("closed"); }), 1);
    EXPECT_GE(a.Count("data"), 2);
}

TEST(QFTP_TWSocket, CloseDelayedClosesAfterTheHandlerReturns) {
    Adopted a;
    // CloseDelayed only schedules the close; the state is still connected when the call returns.
    a.sock.CloseDelayed();
    EXPECT_EQ(a.sock.State(), QFTP_wsConnected);
    ASSERT_TRUE(testnet::PumpUntil(a.loop, [&] { return a.sock.State() == QFTP_wsClosed; }));
    EXPECT_EQ(a.Count("closed:0"), 1);
    // Closing a socket that is already closed raises no second event.
    a.sock.Close();  // a second close raises nothing
    EXPECT_EQ(a.Count("closed:0"), 1);
    char c;
    // recv returning 0 means the peer saw an orderly end of stream.
    EXPECT_EQ(recv(a.peer, &c, 1, 0), 0);  // the peer sees the end
}

TEST(QFTP_TWSocket, SendToAResetPeerReportsTheCodeOnce) {
    Adopted a;
    a.sock.socketMode = sockWrite;
    a.sock.ApplySocketMode();
    // The reset is only noticed when a send fails, so the loop below keeps sending 64 KiB chunks,
    // at most 200 of them, until the state leaves connected.
    testnet::ResetClose(a.peer);
    a.peer = -1;
    std::string chunk(65536, 'x');
    for (int i = 0; i < 200 && a.sock.State() == QFTP_wsConnected; ++i) {
        a.sock.Send(chunk.data(), int(chunk.size()));
        testnet::Pump(a.loop, 1);
    }
    testnet::Pump(a.loop, 5);
    EXPECT_EQ(a.sock.State(), QFTP_wsClosed);
    int closes = int(std::count_if(a.log.begin(), a.log.end(), [](auto& s) { return s.starts_with("closed"); }));
    // Whatever error code is reported, exactly one close event may be raised.
    EXPECT_EQ(closes, 1);
}

// Each setter must throw its own message while the adopted socket is open and leave the old value
// in place.
TEST(QFTP_TWSocket, SettersRefuseAnOpenSocketAndKeepTheOldValue) {
    Adopted a;
    struct Case {
        std::function<void()> set;
        const char* text;
    } cases[] = {
        {[&] { a.sock.SetPort("99"); }, "Cannot change Port if not closed"},
        {[&] { a.sock.SetAddr("1.2.3.4"); }, "Cannot change Addr if not closed"},
        {[&] { a.sock.SetLocalAddr("1.2.3.4"); }, "Cannot change LocalAddr if not closed"},
        {[&] { a.sock.SetLocalPort("99"); }, "Cannot change LocalPort if not closed"},
    };
    for (auto& c : cases) {
        try {
            c.set();
            ADD_FAILURE() << c.text;
        } catch (const QFTP_ESocketException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The refused setters changed nothing: the port is still empty and the local address still the
    // default.
    EXPECT_EQ(a.sock.Port(), "");
    EXPECT_EQ(a.sock.LocalAddr(), "0.0.0.0");
    platform::EventLoop loop;
    QFTP_TWSocket fresh(loop);
    // On a closed socket the setter does run, but it rejects text that is not an IP address.
    EXPECT_THROW(fresh.SetLocalAddr("not-an-ip"), QFTP_ESocketException);
    // An empty local address is stored as 0.0.0.0.
    fresh.SetLocalAddr("");
    EXPECT_EQ(fresh.LocalAddr(), "0.0.0.0");
}

// Messages have the form "Error <code> in function <name> : <description>".
TEST(QFTP_TWSocket, ErrorsCarryTheCodeAndItsDescription) {
    platform::EventLoop loop;
    QFTP_TWSocket s(loop);
    try {
        s.Send("x", 1);
        ADD_FAILURE();
    } catch (const QFTP_ESocketException& e) {
        EXPECT_STREQ(e.what(), "Error 10057 in function Send : Socket is not connected");
    }
    try {
        s.Listen(5);
        ADD_FAILURE();
    } catch (const QFTP_ESocketException& e) {
        EXPECT_STREQ(e.what(), "Error 10022 in function listen: port not assigned : Invalid argument");
    }
    int errors = 0;
    // Once OnError is set, Accept reports the failure through it instead of throwing; it returns
    // kInvalidSocket and leaves the code in LastError.
    s.OnError = [&](QFTP_TCustomWSocket*) { ++errors; };  // reported instead of thrown
    EXPECT_EQ(s.Accept(), platform::kInvalidSocket);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(s.LastError(), 10022);
}

// Port "0" lets the system choose the port, and GetXPort reads back the port actually bound.
// Inside Listen the state passes through bound and then listening. Connect returns in the
// connecting state and completes on the loop.
TEST(QFTP_TWSocket, ListenAcceptAndConnectRaiseTheirEvents) {
    platform::EventLoop loop;
    QFTP_TWSocket server(loop), client(loop), accepted(loop);
    std::vector<QFTP_TSocketState> states;
    server.OnChangeState = [&](QFTP_TCustomWSocket*, QFTP_TSocketState, QFTP_TSocketState n) { states.push_back(n); };
    server.SetPort("0");
    server.SetAddr("127.0.0.1");
    // The accepted descriptor is adopted by a third socket from inside the session-available
    // handler.
    server.OnSessionAvailable = [&](QFTP_TCustomWSocket* s, uint16_t) { accepted.Dup(s->Accept()); };
    server.Listen(5);
    EXPECT_EQ(states, (std::vector<QFTP_TSocketState>{QFTP_wsBound, QFTP_wsListening}));
    bool connected = false;
    client.OnSessionConnected = [&](QFTP_TCustomWSocket*, uint16_t e) { connected = e == 0; };
    client.SetAddr("127.0.0.1");
    client.SetPort(server.GetXPort());
    client.Connect();
    EXPECT_EQ(client.State(), QFTP_wsConnecting);
    ASSERT_TRUE(testnet::PumpUntil(loop, [&] { return connected && accepted.State() == QFTP_wsConnected; }));
    EXPECT_EQ(accepted.GetPeerAddr(), "127.0.0.1");
}

// The peer sends and closes before the loop reports the connect. With RealCloseOnClose off, the
// close notice does not end the session by itself. The data handler closes only when Receive
// yields nothing and MustClose is true, so "more" must be received before the single close.
TEST(QFTP_TWSocket, PeerThatSendsAndClosesBeforeTheConnectIsSeenStillEndsTheSession) {
    platform::EventLoop loop;
    testnet::Listener lst;
    QFTP_TWSocket c(loop);
    std::string received, log;
    c.OnSessionConnected = [&](QFTP_TCustomWSocket* s, uint16_t) {
        log += "connected ";
        s->RealCloseOnClose = false;
        s->socketMode = sockRead;
        s->ApplySocketMode();
    };
    c.OnDataAvailable = [&](QFTP_TCustomWSocket* s, uint16_t) {
        char buf[64];
        long n = s->Receive(buf, sizeof buf);
        if (n > 0) received.append(buf, size_t(n));
        if (n <= 0 && s->MustClose()) s->Close();  // as an upload does: the close notice decides the end
    };
    c.OnSessionClosed = [&](QFTP_TCustomWSocket*, uint16_t) { log += "closed"; };
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(lst.port));
    c.Connect();
    int peer = -1;
    // Accept is polled up to 500 times with 2 ms sleeps, about one second, because the listener
    // does not block.
    for (int i = 0; i < 500 && peer < 0; ++i) {
        peer = lst.AcceptNonBlocking();
        if (peer < 0) usleep(2000);
    }
    ASSERT_GE(peer, 0);
    testnet::SendAll(peer, "more");
    close(peer);
    ASSERT_TRUE(testnet::PumpUntil(loop, [&] { return c.State() == QFTP_wsClosed; }));
    EXPECT_EQ(received, "more");
    EXPECT_EQ(log, "connected closed");
}

TEST(QFTP_TWSocket, ConnectToAClosedPortReportsTheError) {
    int port;
    {
        // The listener closes at the end of this block, so connecting to its port is refused.
        testnet::Listener l;  // a port that was free a moment ago
        port = l.port;
    }
    platform::EventLoop loop;
    QFTP_TWSocket c(loop);
    int err = -1;
    c.OnSessionConnectError = [&](QFTP_TCustomWSocket*, uint16_t e) { err = e; };
    c.OnSessionConnected = [&](QFTP_TCustomWSocket*, uint16_t) { ADD_FAILURE() << "connected"; };
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    c.Connect();
    ASSERT_TRUE(testnet::PumpUntil(loop, [&] { return err >= 0; }));
    EXPECT_EQ(err, 10061);
    // After the connect error is reported, the socket must still reach the closed state.
    testnet::PumpUntil(loop, [&] { return c.State() == QFTP_wsClosed; });
    EXPECT_EQ(c.State(), QFTP_wsClosed);
}

TEST(QFTP_TWSocket, ResolvesDottedAddressesWithoutLookingUp) {
    // Dotted IPv4 and IPv6 text is parsed without a lookup, and IPv6 is normalized, so "0:0::1"
    // becomes "::1".
    EXPECT_EQ(WSocketResolveHost("255.255.255.255").Text(), "255.255.255.255");
    EXPECT_EQ(WSocketResolveHost("0:0::1").Text(), "::1");
    // Each malformed address must produce the message format checked below.
    const char* bad[] = {"1..2.3", "300.1.1.1", "::1::2", "fe80::1%nosuchif0"};
    for (const char* b : bad) {
        try {
            WSocketResolveHost(b);
            ADD_FAILURE() << b;
        } catch (const QFTP_ESocketException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("WSocketResolveHost: '") + b + "' Invalid IP address.");
        }
    }
    EXPECT_THROW(WSocketResolveHost(""), QFTP_ESocketException);
    // A numeric port string resolves straight to its number; an empty one throws.
    EXPECT_EQ(WSocketResolvePort("2121", "tcp"), 2121);
    EXPECT_THROW(WSocketResolvePort("", "tcp"), QFTP_ESocketException);
}

TEST(QFTP_TWSocket, LookupsCompleteThroughTheLoopAndCancelSilentlyOnDestruction) {
    platform::EventLoop loop;
    QFTP_TWSocket s(loop);
    int done = -1;
    s.OnDnsLookupDone = [&](QFTP_TCustomWSocket*, uint16_t e) { done = e; };
    // A dotted address completes inside DnsLookup itself, with done set to 0 and the result
    // available.
    s.DnsLookup("127.0.0.1");  // dotted: at once
    EXPECT_EQ(done, 0);
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");
    done = -1;
    // A reverse lookup reports only from the loop. On success it leaves one entry in the result
    // list, otherwise none.
    s.ReverseDnsLookup("127.0.0.1");
    EXPECT_EQ(done, -1);  // never inside the call
    ASSERT_TRUE(testnet::PumpUntil(loop, [&] { return done >= 0; }));
    EXPECT_EQ(s.DnsResultList().size(), done == 0 ? 1u : 0u);

    int late = 0;
    {
        QFTP_TWSocket t(loop);
        t.OnDnsLookupDone = [&](QFTP_TCustomWSocket*, uint16_t) { ++late; };
        // t is destroyed before the loop runs, so its pending lookup must end without calling the
        // handler.
        t.ReverseDnsLookup("127.0.0.1");
    }
    testnet::Pump(loop, 20);
    EXPECT_EQ(late, 0);
}

}  // namespace
