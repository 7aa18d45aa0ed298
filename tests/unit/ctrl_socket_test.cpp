#include "ftp/qftp_ftpsrvc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_net.h"

namespace {

// A control connection fed chunk by chunk; each chunk is read by the
// connection before the next is sent, so every chunk is one receive.
struct Fed {
    platform::EventLoop loop;
    testnet::Listener lst;
    int peer = -1;
    QFTP_TFtpCtrlSocket ctrl{loop};
    std::vector<std::string> lines;
    int64_t sent = 0;

    Fed() {
        peer = testnet::ConnectTo(lst.port);
        ctrl.Dup(lst.AcceptNonBlocking());
        ctrl.OnCommand = [this](QFTP_TFtpCtrlSocket*, const char* b, int n) { lines.emplace_back(b, size_t(n)); };
        ctrl.StartConnection();
        ctrl.socketMode = sockReadWrite;
        ctrl.ApplySocketMode();
    }
    ~Fed() { close(peer); }
    void Feed(const std::string& chunk) {
        testnet::SendAll(peer, chunk);
        sent += int64_t(chunk.size());
        testnet::PumpUntil(loop, [&] { return ctrl.ReadCount() >= sent || ctrl.State() == QFTP_wsClosed; });
    }
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(QFTP_TFtpCtrlSocket, AssemblesLinesAsTheyArrive) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"USER a\r\n", "PASS b\r\n"}, {"USER a", "PASS b"}},
        {{"NOOP\r\nSYST\r\nHELP\r\n"}, {"NOOP", "SYST", "HELP"}},
        {{"NO", "OP\r\n"}, {"NOOP"}},
        {{"NOOP\n"}, {"NOOP"}},                      // a bare LF ends a line too
        {{"NOOP\n", "SYST\r\n"}, {"NOOP", "SYST"}},
        {{"NOOP\r"}, {"NOOP"}},                      // a lone CR at the end is enough
        {{"NOOP\r", "\n", "SYST\r\n"}, {"NOOP", "SYST"}},
        {{"   \r\n", "NOOP\r\n"}, {"NOOP"}},         // blank lines are never passed on
        {{"A\r\nB"}, {"A"}},                         // B waits for its end
        {{"\x01\x02\x03\r\n"}, {"\x01\x02\x03"}},        // control bytes are a command, if a strange one
        {{Repeat("NOOP\r\n", 1000)}, std::vector<std::string>(1000, "NOOP")},  // more than the buffer holds
        {{"RETR My File.txt\r\n"}, {"RETR My File.txt"}},
        {{"X\r\n"}, {"X"}},
    };
    for (const Case& c : cases) {
        Fed f;
        for (const auto& chunk : c.chunks) f.Feed(chunk);
        EXPECT_EQ(f.lines, c.lines) << "first chunk: " << c.chunks[0];
    }
}

// A peer that sends commands without reading the replies: their queue stays
// bounded, and every command is still answered, in order, once it reads.
TEST(QFTP_TFtpCtrlSocket, UnreadRepliesHoldFurtherCommandsBack) {
    Fed f;
    const std::string reply(64 * 1024, 'r');
    f.ctrl.OnCommand = [&](QFTP_TFtpCtrlSocket* c, const char* b, int n) {
        f.lines.emplace_back(b, size_t(n));
        c->SendAnswer(std::to_string(f.lines.size()) + reply);
    };
    const int kLines = 400;  // 25 MiB of replies: more than the system buffers
    f.Feed(Repeat("X\r\n", kLines));
    testnet::Pump(f.loop, 20);
    EXPECT_LT(f.lines.size(), size_t(kLines));
    EXPECT_LE(f.ctrl.QueuedBytes(), QFTP_TFtpCtrlSocket::kReplyBacklogBytes + int64_t(reply.size()) + 16);
    std::string got;
    testnet::PumpUntil(f.loop, [&] {
        got += testnet::ReadAvailable(f.peer);
        return f.lines.size() == size_t(kLines) && f.ctrl.AllSent() && testnet::ReadAvailable(f.peer).empty();
    }, 100000);
    got += testnet::ReadAvailable(f.peer);
    ASSERT_EQ(f.lines.size(), size_t(kLines));
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + reply + "\r\n";
    EXPECT_TRUE(got == expected) << "replies missing or out of order: " << got.size() << " bytes";
    EXPECT_EQ(f.ctrl.State(), QFTP_wsConnected);
}

TEST(QFTP_TFtpCtrlSocket, LongLineWithoutEndClosesTheConnection) {
    Fed f;
    f.Feed(std::string(5000, 'A'));
    EXPECT_EQ(f.ctrl.State(), QFTP_wsClosed);
    char c;
    EXPECT_LE(recv(f.peer, &c, 1, 0), 0);
}

TEST(QFTP_TFtpCtrlSocket, LineJustUnderTheLimitIsKept) {
    Fed f;
    f.Feed(std::string(4000, 'A'));
    EXPECT_EQ(f.ctrl.State(), QFTP_wsConnected);
    f.Feed("\r\n");
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].size(), 4000u);
    EXPECT_EQ(f.ctrl.FCommandCount, 1);
}

TEST(QFTP_TFtpCtrlSocket, PeerAddressOutlivesTheConnection) {
    Fed f;
    EXPECT_EQ(f.ctrl.GetPeerAddr(), "127.0.0.1");
    f.ctrl.Close();
    EXPECT_EQ(f.ctrl.GetPeerAddr(), "127.0.0.1");
}

TEST(QFTP_TXFer, SpeedsAverageOverFourAndFifteenSeconds) {
    QFTP_TXFer y;  // four seconds at 1000 bytes per second
    for (int s = 0; s < 4; ++s) {
        y.Increase(1000);
        y.ComputeSpeed();
    }
    EXPECT_EQ(y.AvgSpeed(), 1000);
    EXPECT_EQ(y.Speed(), 266);
}

}  // namespace
