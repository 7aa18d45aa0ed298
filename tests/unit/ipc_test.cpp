// The control channel between instances: a real server on this thread's
// loop, real clients on a second thread, one socket file per test.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/unix_ipc.h"
#include "service/QLFIPCClient.h"
#include "service/QLFIPCServer.h"
#include "test_files.h"
#include "test_net.h"

namespace {

using platform::IpcRecvStatus;

// PumpUntil stops after this many passes, so a stuck exchange ends after about 3000 × 20 ms = 60 s
// instead of hanging the test.
constexpr int kPumpPasses = 3000;  // each pass waits at most 20 ms

// The engine-running side: a server whose host records what it was asked
// and reports `status` as its listen state.
struct Host {
    // Each Host has its own directory, so its socket file belongs to one test only.
    testfiles::TempDir dir;
    platform::EventLoop loop;
    // Declared after dir and loop, so that both exist when the server is built from them.
    TQLFIPCServer server;
    // Reported by OnGetListenStatus; OnSetListenStatus overwrites it, so a later status query sees
    // the last state set.
    TQLFCServerStatus status = QLFCServerStatusActiveOpen;
    // Every line passed to OnInfo, searched by Logged.
    std::vector<std::string> info;
    std::vector<TQLFCServerPerform> performed;
    std::vector<TQLFCServerStatus> statusSet;
    std::vector<TQLFCServerStatus> guiSet;
    // The stop answer of each accepted status-set request, in order.
    std::vector<TQLFCServerStopAnswer> answers;
    std::string answer;  // what a perform request is told

    // The server listens on a file in dir and is given this process's effective uid; the test with
    // a peer of another user shows that such a peer is refused.
    Host() : server(loop, dir / "QFFTPSERVER-PIPE", geteuid()) {
        server.OnInfo = [this](TQLFIPCServer*, const std::string& s) { info.push_back(s); };
        // Every perform succeeds and hands the client the text in answer.
        server.OnPerform = [this](TQLFIPCServer*, TQLFCServerPerform a, bool& ok, std::string& said) {
            performed.push_back(a);
            ok = true;
            said = answer;
        };
        server.OnSetGUIStatus = [this](TQLFIPCServer*, TQLFCServerStatus s, bool& ok) {
            guiSet.push_back(s);
            ok = true;
        };
        // Records the state and the stop answer, and makes that state the one reported from then
        // on.
        server.OnSetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus s, TQLFCServerStopAnswer a, bool& ok,
                                          std::string&) {
            statusSet.push_back(s);
            answers.push_back(a);
            status = s;
            ok = true;
        };
        server.OnGetListenStatus = [this](TQLFIPCServer*, TQLFCServerStatus& s) { s = status; };
    }
    std::string Path() const { return server.SocketPath(); }

    // The loop and server stay on this thread; the client runs on another.
    void WithClient(const std::function<void()>& fn) {
        // Atomic because the client thread sets it while this thread polls it.
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        // The server answers only while its loop turns, so the loop is pumped here while the
        // client thread waits on its replies.
        testnet::PumpUntil(loop, [&] { return done.load(); }, kPumpPasses);
        // By now fn has returned, so the join does not block.
        t.join();
        testnet::Pump(loop);  // the client's hang-up is pending by now
    }
    bool Logged(const std::string& line) const {
        for (const std::string& s : info)
            if (s == line) return true;
        return false;
    }
};

// A raw connection that reads one reply per request, packet by packet.
struct RawPeer {
    int fd;
    // Waits up to 1000 for the connection.
    explicit RawPeer(const std::string& path) : fd(platform::IpcConnect(path, 1000)) {}
    ~RawPeer() { platform::IpcClose(fd); }
    // Counts as sent only when the whole message went out in one call.
    bool Send(const std::string& m) const { return platform::IpcSend(fd, m.data(), m.size(), 5000) == long(m.size()); }
    // The packets of the next reply (start, data..., end); empty when the server closed.
    std::vector<std::string> ReadReply() const {
        std::vector<std::string> packets;
        std::vector<char> buf(70000);
        uint32_t code = 0;
        for (;;) {
            platform::IpcReceived r = platform::IpcRecv(fd, buf.data(), buf.size(), 10000);
            // Any status other than a message, such as a close or a time-out, drops the packets
            // read so far and returns empty.
            if (r.status != IpcRecvStatus::Message) return {};
            packets.emplace_back(buf.data(), r.len);
            // A reply ends at the end control packet; every packet up to and including it is kept.
            if (QLFPipeDecodeControl(buf.data(), r.len, &code) && code == QLFPipeEndCode) return packets;
        }
    }
};

// Both control packets are compared byte for byte; decoding gives the code back, while a changed
// last byte or a length of 15 fails.
TEST(QLFIPC, ControlPacketsAreSixteenLittleEndianBytes) {
    const std::string start = QLFPipeControlPacket(QLFPipeStartCode);
    EXPECT_EQ(start, std::string("\x10\0\0\0MAGCSTMBMAGC", 16));
    EXPECT_EQ(QLFPipeControlPacket(QLFPipeEndCode), std::string("\x10\0\0\0MAGCETMBMAGC", 16));
    uint32_t code = 0;
    EXPECT_TRUE(QLFPipeDecodeControl(start.data(), start.size(), &code));
    EXPECT_EQ(code, QLFPipeStartCode);
    const std::string wrongMagic("\x10\0\0\0MAGCSTMBMAGX", 16);
    EXPECT_FALSE(QLFPipeDecodeControl(wrongMagic.data(), wrongMagic.size(), &code));
    EXPECT_FALSE(QLFPipeDecodeControl(start.data(), 15, &code));
}

// Each case feeds packets to a collector limited to 40 bytes and lists the messages it completes.
TEST(QLFIPC, CollectorDeliversStreamsAndLoneMessages) {
    // X is a control packet whose code is neither start nor end.
    const std::string S = QLFPipeControlPacket(QLFPipeStartCode), E = QLFPipeControlPacket(QLFPipeEndCode),
                      X = QLFPipeControlPacket(0x12345678);
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{S, "200 ", "OK", E}, {"200 OK"}},
        {{"300 OK"}, {"300 OK"}},                  // outside a collection: by itself
        {{S, "lost", X, "alone"}, {"alone"}},      // another code drops the collection
        {{E, S, E}, {""}},                         // an end with nothing open delivers nothing
        {{S, std::string(40, 'x'), "y", E, "z"}, {"z"}},  // too big for the collector: dropped
    };
    for (const Case& c : cases) {
        TQLFPipeCollector col(40);
        std::vector<std::string> got;
        std::string m;
        for (const std::string& p : c.in)
            if (col.Feed(p.data(), p.size(), &m)) got.push_back(m);
        EXPECT_EQ(got, c.out);
    }
    // One byte over the data packet limit needs two data packets, and with start and end that
    // makes four.
    EXPECT_EQ(QLFPipeStreamPackets(std::string(QLFPipeMaxDataPacket + 1, 'a')).size(), 4u);
}

// The code is the number before the first blank, or -1 when that word is no number; the text after
// the blank is returned in both cases.
TEST(QLFIPC, ReplyCodeIsTheNumberBeforeTheFirstBlank) {
    struct Case {
        const char* raw;
        int code;
        const char* text;
    } cases[] = {
        {"200 ACTIVE-OPEN", 200, "ACTIVE-OPEN"},
        {"999 ERROR-NOT UNDERSTOOD", 999, "ERROR-NOT UNDERSTOOD"},
        {"OK", -1, ""},
        {"OK then", -1, "then"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(QLFIPCReplyCode(c.raw, &text), c.code) << c.raw;
        EXPECT_EQ(text, c.text) << c.raw;
    }
}

// One logged-on session sends each request in turn and records each raw reply. The table shows
// that commands match without case, quotes and extra blanks are dropped, a stray byte inside a
// word is ignored, and SERVER-STATUS-SET takes an optional word, wait or IDLE, choosing the stop
// answer.
TEST(QLFIPC, RequestTableAnswersAsTheProtocolSays) {
    Host h;
    ASSERT_TRUE(h.server.Active());
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"USER anyone", "300 OK"},
        {"pass secret", "200 OK"},
        {"server-perform reload", "200 SERVER-PERFORM RELOAD"},
        {"SERVER-PERFORM kick-all\n", "200 SERVER-PERFORM KICK-ALL"},
        {"  \"SERVER-PERFORM\"   \"stat\"  ", "200 SERVER-PERFORM STAT"},
        {"SERVER-\x01PERFORM RESTART\r\n", "200 SERVER-PERFORM RESTART"},
        {"Server-Gui-Set bring-to-front", "200 SERVER-GUI BRING-TO-FRONT"},
        {"SERVER-STATUS-SET inactive-closed", "200 SERVER-STATUS INACTIVE-CLOSED"},
        {"SERVER-STATUS-SET BRING-TO-FRONT", "999 ERROR-NOT UNDERSTOOD"},
        {"SERVER-STATUS-SET ONLINE", "999 ERROR-NOT UNDERSTOOD"},
        {"SERVER-STATUS-SET", "999 ERROR-NOT UNDERSTOOD"},
        {"SERVER-STATUS-SET INACTIVE-CLOSED wait", "200 SERVER-STATUS INACTIVE-CLOSED"},
        {"SERVER-STATUS-SET INACTIVE-CLOSED IDLE", "200 SERVER-STATUS INACTIVE-CLOSED"},
        {"SERVER-STATUS-SET INACTIVE-CLOSED LATER", "999 ERROR-NOT UNDERSTOOD"},
        {"HELLO", "999 ERR"},
        {"   ", "999 ERR"},
        {"QUIT", "200 OK"},
    };
    std::vector<std::string> got;
    h.WithClient([&] {
        TQLFIPCClient c(h.Path());
        // If logon fails, got stays short and the size check below fails.
        if (!c.PipeLogon()) return;
        for (const Case& k : cases) {
            c.PipeSendCmd(k.request);
            got.push_back(c.PipeReplyRaw());
        }
        c.PipeLogoff();
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].reply) << cases[i].request;
    // Only the four well-formed perform requests reach the host, in order.
    EXPECT_EQ(h.performed, (std::vector<TQLFCServerPerform>{QLFCServerPerformReload, QLFCServerPerformKickAll,
                                                            QLFCServerPerformStat, QLFCServerPerformRestart}));
    EXPECT_EQ(h.guiSet, (std::vector<TQLFCServerStatus>{QLFCServerGUIBringToFront}));
    EXPECT_EQ(h.statusSet, (std::vector<TQLFCServerStatus>{QLFCServerStatusInactiveClosed, QLFCServerStatusInactiveClosed,
                                                           QLFCServerStatusInactiveClosed}));
    // The three accepted status-set requests give, in order: no extra word as Now, wait as
    // WaitForData, IDLE as WhenIdle.
    EXPECT_EQ(h.answers, (std::vector<TQLFCServerStopAnswer>{QLFCServerStopAnswerNow, QLFCServerStopAnswerWaitForData,
                                                             QLFCServerStopAnswerWhenIdle}));
    // The log records the connection, each request and reply in both directions, and the hang-up.
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: Connected"));
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: CLIENT -> SERVER-PERFORM kick-all"));
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: SERVER -> 200 SERVER-PERFORM KICK-ALL"));
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: Disconnected"));
}

// Ask gives an outcome with the host's text when it supplied one, otherwise the echoed request,
// and on refusal the text the host said; a request the server does not know fails with a message
// naming the path.
TEST(QLFIPC, AskTellsHowARequestWentWithTheHostsAnswer) {
    Host h;
    h.server.OnGetInfo = [](TQLFIPCServer*, std::string& info) { info = "state: online\nsessions: 2"; };
    // Every status-set request is refused with a reason.
    h.server.OnSetListenStatus = [](TQLFIPCServer*, TQLFCServerStatus, TQLFCServerStopAnswer, bool& ok,
                                    std::string& said) {
        ok = false;
        said = "unable to listen";
    };
    struct Case {
        std::string hostAnswer, request;
        TQLFIPCOutcome outcome;
        std::string answer;
    } cases[] = {
        {"reloaded\nwith a note", TQLFIPCClient::PerformRequest(QLFCServerPerformReload), TQLFIPCOutcome::Done,
         "reloaded\nwith a note"},
        {"", TQLFIPCClient::PerformRequest(QLFCServerPerformStat), TQLFIPCOutcome::Done, "SERVER-PERFORM STAT"},
        {"", TQLFIPCClient::kInfoRequest, TQLFIPCOutcome::Done, "state: online\nsessions: 2"},
        {"", TQLFIPCClient::StatusSetRequest(QLFCServerStatusActiveOpen), TQLFIPCOutcome::Failed, "unable to listen"},
        {"", "SERVER-SOMETHING-NEW", TQLFIPCOutcome::Failed,
         "the running instance at " + h.Path() + " did not understand \"SERVER-SOMETHING-NEW\" (ERR)"},
    };
    for (const Case& c : cases) {
        // Set before the client runs, so the perform handler hands this text back.
        h.answer = c.hostAnswer;
        TQLFIPCOutcome outcome = TQLFIPCOutcome::NoInstance;
        std::string answer;
        h.WithClient([&] { outcome = TQLFIPCClient(h.Path()).Ask(c.request, &answer); });
        EXPECT_EQ(outcome, c.outcome) << c.request;
        EXPECT_EQ(answer, c.answer) << c.request;
    }
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: SERVER -> 200 SERVER-INFO"));  // the answer stays out of the log
}

// For a missing path, a socket file nobody listens on, a path below a regular file, and an empty
// path, Ask must report NoInstance and clear the answer.
TEST(QLFIPC, AskFindsNoInstanceWhereNobodyListens) {
    testfiles::TempDir dir;
    const std::string stale = dir / "stale";
    // Listening and closing at once leaves a socket file with no listener.
    platform::IpcClose(platform::IpcListen(stale, 1, nullptr));
    testfiles::Write(dir / "file", "");
    for (const std::string& path : {dir / "missing", stale, dir / "file/QFFTPSERVER-PIPE", std::string()}) {
        std::string answer = "stale";
        EXPECT_EQ(TQLFIPCClient(path).Ask(TQLFIPCClient::kInfoRequest, &answer), TQLFIPCOutcome::NoInstance) << path;
        EXPECT_EQ(answer, "") << path;
    }
}

// None of these requests gets a reply, so the first reply the peer reads is the one to QUIT,
// framed as start, text and end.
TEST(QLFIPC, UnansweredRequestsGetNothingAndAReplyIsThreePackets) {
    Host h;
    // Without OnGetListenStatus the status query gets no reply.
    h.server.OnGetListenStatus = nullptr;
    std::vector<std::string> packets;
    h.WithClient([&] {
        RawPeer p(h.Path());
        for (const char* m : {"SERVER-PERFORM BOGUS", "SERVER-GUI-SET ACTIVE-OPEN", "SERVER-STATUS-GET", "",
                              "\x01\x02\xff", "QUIT"})
            p.Send(m);
        packets = p.ReadReply();
    });
    EXPECT_EQ(packets, (std::vector<std::string>{QLFPipeControlPacket(QLFPipeStartCode), "200 OK",
                                                 QLFPipeControlPacket(QLFPipeEndCode)}));
    EXPECT_TRUE(h.performed.empty());
    EXPECT_TRUE(h.guiSet.empty());
}

// Each listen state maps to its own reply code, 200 to 203, and GetServerStatus reads the same
// state back.
TEST(QLFIPC, StatusQueryCodesAndTheClientsReading) {
    struct Case {
        TQLFCServerStatus hostStatus;
        const char* reply;
    } cases[] = {
        {QLFCServerStatusActiveOpen, "200 ACTIVE-OPEN"},
        {QLFCServerStatusActiveClosed, "201 ACTIVE-CLOSED"},
        {QLFCServerStatusInactiveOpen, "202 INACTIVE-OPEN"},
        {QLFCServerStatusInactiveClosed, "203 INACTIVE-CLOSED"},
    };
    Host h;
    for (const Case& k : cases) {
        h.status = k.hostStatus;
        std::string raw;
        // read starts at a value no case expects, so a status read that did nothing fails.
        TQLFCServerStatus read = QLFCServerGUIBringToFront;
        h.WithClient([&] {
            TQLFIPCClient c(h.Path());
            if (c.PipeLogon()) c.PipeSendCmd("SERVER-STATUS-GET");
            raw = c.PipeReplyRaw();
            c.PipeLogoff();
            read = c.GetServerStatus();
        });
        EXPECT_EQ(raw, k.reply);
        EXPECT_EQ(read, k.hostStatus) << k.reply;
    }
}

// Replies no real server gives, from a stand-in that answers the status
// query plainly (no stream framing) with a canned text.
TEST(QLFIPC, ClientMapsOtherStatusRepliesAndTakesPlainMessages) {
    // The listener below answers with single plain messages, with no start and end packets, and
    // GetServerStatus must still read the state: "299 SOMETHING" as InactiveClosed, "150 WAIT" and
    // a reply without a code as InactiveOpen.
    struct Case {
        const char* reply;
        TQLFCServerStatus read;
    } cases[] = {
        {"299 SOMETHING", QLFCServerStatusInactiveClosed},
        {"150 WAIT", QLFCServerStatusInactiveOpen},
        {"ACTIVE-OPEN", QLFCServerStatusInactiveOpen},
        {"201 ACTIVE-CLOSED", QLFCServerStatusActiveClosed},
    };
    testfiles::TempDir dir;
    const std::string path = dir / "QFFTPSERVER-PIPE";
    for (const Case& k : cases) {
        // A new listener per case; its thread serves one connection and then ends.
        int lfd = platform::IpcListen(path, 4, nullptr);
        ASSERT_GE(lfd, 0);
        std::thread standIn([&] {
            pollfd pfd{lfd, POLLIN, 0};
            // Waits up to 10 s for the client; without one the thread returns, so the join does
            // not hang.
            if (poll(&pfd, 1, 10000) != 1) return;
            int fd = platform::IpcAccept(lfd);
            std::vector<char> buf(1024);
            for (;;) {
                platform::IpcReceived r = platform::IpcRecv(fd, buf.data(), buf.size(), 10000);
                if (r.status != IpcRecvStatus::Message) break;
                const std::string req(buf.data(), r.len);
                // The logon's USER request gets 300, the status query gets the case's reply,
                // anything else 200.
                const std::string reply = req == "USER *****"          ? "300 OK"
                                          : req == "SERVER-STATUS-GET" ? k.reply
                                                                       : "200 OK";
                platform::IpcSend(fd, reply.data(), reply.size(), 1000);
            }
            platform::IpcClose(fd);
        });
        TQLFIPCClient c(path);
        EXPECT_EQ(c.GetServerStatus(), k.read) << k.reply;
        standIn.join();
        platform::IpcClose(lfd);
    }
}

// The host starts inactive and open. SetServerActive(true) keeps the open half and asks for
// ActiveOpen; SetServerOpen(false) then keeps the active half and asks for ActiveClosed, as
// statusSet shows.
TEST(QLFIPC, ClientRequestsEndToEnd) {
    Host h;
    h.status = QLFCServerStatusInactiveOpen;
    struct Results {
        bool perform = false, setStatus = false, front = false, active = false, open = false;
        // Both start opposite to the expected results, so a read that never happened fails.
        bool activeAfter = false, openAfter = true;
    } r;
    h.WithClient([&] {
        TQLFIPCClient c(h.Path());
        r.perform = c.Perform(QLFCServerPerformTerminate);
        r.front = c.BringToFront();
        r.setStatus = c.SetServerStatus(QLFCServerStatusInactiveOpen, QLFCServerStopAnswerWaitForData);
        r.active = c.SetServerActive(true);   // open stays open
        r.open = c.SetServerOpen(false);      // active stays active
        r.activeAfter = c.ServerActive();
        r.openAfter = c.ServerOpen();
    });
    EXPECT_TRUE(r.perform && r.front && r.setStatus && r.active && r.open);
    EXPECT_TRUE(r.activeAfter);
    EXPECT_FALSE(r.openAfter);
    EXPECT_EQ(h.performed, (std::vector<TQLFCServerPerform>{QLFCServerPerformTerminate}));
    EXPECT_EQ(h.guiSet, (std::vector<TQLFCServerStatus>{QLFCServerGUIBringToFront}));
    EXPECT_EQ(h.statusSet, (std::vector<TQLFCServerStatus>{QLFCServerStatusInactiveOpen, QLFCServerStatusActiveOpen,
                                                           QLFCServerStatusActiveClosed}));
    EXPECT_EQ(h.answers.front(), QLFCServerStopAnswerWaitForData);
}

// With no server every call fails: requests return false, the status reads as InactiveOpen, and
// PipeSendCmd returns -1.
TEST(QLFIPC, NoServerMeansFalseAndNothingWritten) {
    testfiles::TempDir dir;
    const std::string stale = dir / "stale";
    platform::IpcClose(platform::IpcListen(stale, 1, nullptr));  // a socket file nobody listens on
    for (const std::string& path : {dir / "missing", stale, std::string()}) {
        TQLFIPCClient c(path);
        EXPECT_FALSE(c.PipeLogon()) << path;
        EXPECT_FALSE(c.Perform(QLFCServerPerformReload)) << path;
        EXPECT_FALSE(c.SetServerStatus(QLFCServerStatusActiveOpen)) << path;
        EXPECT_FALSE(c.BringToFront()) << path;
        EXPECT_EQ(c.GetServerStatus(), QLFCServerStatusInactiveOpen) << path;
        EXPECT_FALSE(c.PipeLogoff()) << path;
        EXPECT_EQ(c.PipeSendCmd("QUIT"), -1) << path;
    }
    // A failed connect must not create the missing path.
    EXPECT_FALSE(platform::FileExists(dir / "missing"));
}

// The runtime directory comes from QFFTPSERVER_RUNTIME_DIR, without the trailing slash given here;
// RuntimeDirPath only names it, RuntimeDir creates it with mode 0700, and the client's default
// socket lies inside it.
TEST(QLFIPC, RuntimeDirFollowsItsVariableAndIsPrivate) {
    testfiles::TempDir dir;
    const std::string want = dir / "run/qf";
    setenv("QFFTPSERVER_RUNTIME_DIR", (want + "/").c_str(), 1);
    const std::string named = platform::RuntimeDirPath();
    EXPECT_FALSE(platform::DirectoryExists(want));  // naming it makes nothing
    const std::string got = platform::RuntimeDir();
    const std::string clientPath = TQLFIPCClient().SocketPath();
    // Unset before the checks, so later tests see the default even when a check below fails.
    unsetenv("QFFTPSERVER_RUNTIME_DIR");
    EXPECT_EQ(got, want);
    EXPECT_EQ(named, want);
    struct stat st{};
    ASSERT_EQ(stat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(clientPath, want + "/QFFTPSERVER-PIPE");
}

// A leftover socket file without a listener is taken over, a second server on a live socket fails
// with EADDRINUSE and leaves it alone, and the file is gone once both servers are destroyed.
TEST(QLFIPC, SocketFileIsReplacedWhenStaleKeptWhenLiveRemovedAtTheEnd) {
    testfiles::TempDir dir;
    const std::string path = dir / "QFFTPSERVER-PIPE";
    platform::IpcClose(platform::IpcListen(path, 1, nullptr));
    platform::EventLoop loop;
    {
        TQLFIPCServer first(loop, path, geteuid());
        ASSERT_TRUE(first.Active());
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The socket is readable and writable by owner and group only.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        TQLFIPCServer second(loop, path, geteuid());
        EXPECT_FALSE(second.Active());
        EXPECT_EQ(second.ListenError(), EADDRINUSE);
    }
    EXPECT_FALSE(platform::FileExists(path));
}

// Each abuse runs against one long-lived host; afterwards a normal client must still be served and
// the server must still be active.
TEST(QLFIPC, HostileClientsDoNotHurtTheServer) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> abuses = {
        {"binary bytes",
         [](const std::string& path) {
             std::string all;
             // Every byte value from 1 to 255, once each.
             for (int i = 1; i < 256; ++i) all.push_back(char(i));
             RawPeer(path).Send(all);
         }},
        {"oversized message", [](const std::string& path) { RawPeer(path).Send(std::string(100000, 'A')); }},
        {"forged control packets",
         [](const std::string& path) {
             RawPeer p(path);
             p.Send(QLFPipeControlPacket(QLFPipeStartCode));
             p.Send(QLFPipeControlPacket(QLFPipeEndCode));
         }},
        {"requests never read",
         [](const std::string& path) {
             RawPeer p(path);
             // Sends up to 3000 requests, stopping at the first failed send, and never reads a
             // reply.
             for (int i = 0; i < 3000 && p.Send("SERVER-STATUS-GET"); ++i) {
             }
         }},
        {"more connections than served",
         [](const std::string& path) {
             std::vector<std::unique_ptr<RawPeer>> many;
             // Eight more connections than the server serves at once.
             for (int i = 0; i < TQLFIPCServer::kMaxConnections + 8; ++i)
                 many.push_back(std::make_unique<RawPeer>(path));
             many.back()->ReadReply();  // the last one is turned away once the others are in
         }},
        {"connect and leave", [](const std::string& path) { RawPeer p(path); }},
        {"unclosed quote", [](const std::string& path) { RawPeer(path).Send("\"SERVER-PERFORM STAT"); }},
    };
    Host h;
    for (const auto& [name, abuse] : abuses) {
        bool served = false;
        // The abuse runs in a client of its own, and the loop is pumped until it returns.
        h.WithClient([&] { abuse(h.Path()); });
        h.WithClient([&] { served = TQLFIPCClient(h.Path()).Perform(QLFCServerPerformStat); });
        EXPECT_TRUE(served) << name;
        EXPECT_TRUE(h.server.Active()) << name;
    }
}

TEST(QLFIPC, PeerOfAnotherUserIsRefusedUnanswered) {
    // Switching the child to another uid needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    constexpr uid_t kNobody = 65534;
    Host h;
    // Let the other user reach the socket, so that only the peer check stands in its way.
    chmod(h.dir.path.c_str(), 0755);
    chmod(h.Path().c_str(), 0666);
    // The child switches to another user and reports only through its exit code: 0 when Ask failed
    // with the refusal text.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups are dropped first, then the gid, then the uid, since after setuid the process can
        // no longer change the others.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        std::string answer;
        const TQLFIPCOutcome outcome =
            TQLFIPCClient(h.Path()).Ask(TQLFIPCClient::PerformRequest(QLFCServerPerformTerminate), &answer);
        _exit(outcome == TQLFIPCOutcome::Failed && answer.find("refused this connection") != std::string::npos ? 0 : 1);
    }
    int wstatus = -1;
    // The parent pumps the loop so that the server can see and refuse the child, until waitpid
    // reaps it.
    testnet::PumpUntil(h.loop, [&] { return waitpid(child, &wstatus, WNOHANG) == child; }, kPumpPasses);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    // The refused peer's request never reaches the host, and the log holds the refusal with the
    // peer's uid but no connect line.
    EXPECT_TRUE(h.performed.empty());
    EXPECT_TRUE(h.Logged("REMOTE CONTROL: Refused connection from uid:[65534]"));
    EXPECT_FALSE(h.Logged("REMOTE CONTROL: Connected"));
}

}  // namespace
