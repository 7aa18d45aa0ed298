// Transfers on the pump threads: the pool on its own, and the engine handing
// long transfers to it while its hooks still see every byte.
#include "ftp/qftp_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "ftp/qftp_ftpsrv.h"
#include "platform/file_io.h"
#include "test_files.h"
#include "test_net.h"

namespace {

constexpr int kPasses = 20000;  // loop passes a test may take; each waits at most 20 ms for news

std::string RandomBytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

// Two ends of a loopback TCP connection: ours non-blocking, the peer blocking.
struct Connection {
    testnet::Listener listener;
    int peer = testnet::ConnectTo(listener.port);
    int ours = listener.AcceptNonBlocking();
    ~Connection() {
        if (peer >= 0) close(peer);
        if (ours >= 0) close(ours);
    }
};

// Sends data from a thread, so that a pump on the other end can take it at its pace.
struct Sender {
    std::thread thread;
    Sender(int fd, const std::string& data, bool closeAfter) {
        thread = std::thread([fd, &data, closeAfter] {
            testnet::SendAll(fd, data);
            if (closeAfter) shutdown(fd, SHUT_WR);
        });
    }
    ~Sender() { thread.join(); }
};

struct Reader {
    std::string got;
    std::thread thread;
    explicit Reader(int fd) {
        thread = std::thread([this, fd] {
            char buf[1 << 16];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    ~Reader() { Join(); }
};

QFTP_TPumpJob::News WaitForEnd(platform::EventLoop& loop, QFTP_TPumpPool& pool, QFTP_TPumpJob& job) {
    QFTP_TPumpJob::News total;
    testnet::PumpUntil(
        loop,
        [&] {
            const QFTP_TPumpJob::News n = pool.TakeNews(&job);
            total.moved += n.moved;
            total.end = n.end;
            total.error = n.error;
            return n.end != QFTP_TPumpJob::kRunning;
        },
        kPasses);
    return total;
}

struct Upload {
    testfiles::TempDir dir;
    std::string path = dir / "up.bin";
    int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int pipe[2] = {-1, -1};
    Upload() { platform::PipeOpen(pipe, 256 << 10); }
    ~Upload() {
        close(file);
        platform::PipeClose(pipe);
    }
    QFTP_TPumpJob Job(int sock) {
        QFTP_TPumpJob job;
        job.kind = QFTP_TPumpJob::kReceive;
        job.sock = sock;
        job.file = file;
        job.pipeRead = pipe[0];
        job.pipeWrite = pipe[1];
        return job;
    }
};

TEST(QFTP_TPumpPool, ReceiveStopsAtItsLimitAndAFreshStartGoesOnToTheClose) {
    platform::EventLoop loop;
    QFTP_TPumpPool pool(loop, 2);
    Connection c;
    Upload up;
    const std::string data = RandomBytes(3 << 20);
    Sender sender(c.peer, data, true);
    QFTP_TPumpJob job = up.Job(c.ours);
    pool.Start(&job, 300000);
    QFTP_TPumpJob::News first = WaitForEnd(loop, pool, job);
    EXPECT_EQ(first.end, QFTP_TPumpJob::kLimit);
    EXPECT_EQ(first.moved, 300000);
    EXPECT_EQ(testfiles::Read(up.path), data.substr(0, 300000));  // not a byte past the limit
    pool.Start(&job, int64_t(1) << 40);
    QFTP_TPumpJob::News rest = WaitForEnd(loop, pool, job);
    EXPECT_EQ(rest.end, QFTP_TPumpJob::kPeerClosed);
    EXPECT_EQ(rest.moved, int64_t(data.size()) - 300000);
    EXPECT_EQ(testfiles::Read(up.path), data);
}

TEST(QFTP_TPumpPool, TakenBackSendMovesNothingMoreAndCountsExactlyWhatWent) {
    platform::EventLoop loop;
    QFTP_TPumpPool pool(loop, 1);
    Connection c;
    testfiles::TempDir dir;
    const std::string data = RandomBytes(32 << 20);
    testfiles::Write(dir / "f.bin", data);
    int file = open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    QFTP_TPumpJob job;
    job.kind = QFTP_TPumpJob::kSend;
    job.sock = c.ours;
    job.file = file;
    pool.Start(&job, int64_t(data.size()));
    // The peer reads nothing: the pump fills the connection, then waits.
    int64_t moved = 0;
    testnet::PumpUntil(loop, [&] { return (moved += pool.TakeNews(&job).moved) > 0; }, kPasses);
    job.TakeBack();
    EXPECT_FALSE(QFTP_TPumpPool::Holds(&job));
    const QFTP_TPumpJob::News last = pool.TakeNews(&job);
    EXPECT_EQ(last.end, QFTP_TPumpJob::kTakenBack);
    moved += last.moved;
    EXPECT_EQ(moved, lseek(file, 0, SEEK_CUR));
    shutdown(c.ours, SHUT_WR);
    Reader reader(c.peer);
    reader.Join();
    EXPECT_EQ(int64_t(reader.got.size()), moved);
    EXPECT_TRUE(reader.got == data.substr(0, size_t(moved)));
    close(file);
}

TEST(QFTP_TPumpPool, FailuresEndTheJobWithTheirKind) {
    platform::EventLoop loop;
    QFTP_TPumpPool pool(loop, 1);
    {  // the file cannot be written
        Connection c;
        Upload up;
        close(up.file);
        up.file = open(up.path.c_str(), O_RDONLY | O_CLOEXEC);
        testnet::SendAll(c.peer, "some bytes");
        QFTP_TPumpJob job = up.Job(c.ours);
        pool.Start(&job, 1 << 20);
        const QFTP_TPumpJob::News n = WaitForEnd(loop, pool, job);
        EXPECT_EQ(n.end, QFTP_TPumpJob::kFileError);
        EXPECT_EQ(n.moved, 0);
    }
    {  // the peer resets the connection of a download
        Connection c;
        testfiles::TempDir dir;
        testfiles::Write(dir / "f.bin", RandomBytes(16 << 20));
        int file = open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
        QFTP_TPumpJob job;
        job.kind = QFTP_TPumpJob::kSend;
        job.sock = c.ours;
        job.file = file;
        pool.Start(&job, 16 << 20);
        testnet::ResetClose(c.peer);
        c.peer = -1;
        const QFTP_TPumpJob::News n = WaitForEnd(loop, pool, job);
        EXPECT_EQ(n.end, QFTP_TPumpJob::kSocketError);
        EXPECT_NE(n.error, 0);
        close(file);
    }
}

// --- the engine's transfers on pumps -----------------------------------------------------

struct Session {
    testengine::Engine e;
    testfiles::TempDir dir;
    QFTP_TFtpCtrlSocket* client = nullptr;
    int ctrl = -1;
    int data = -1;
    int64_t counted = 0;     // bytes the data hooks accepted
    bool sawPump = false;    // a hook ran while a pump held the transfer
    int closedCalls = 0;     // the upload's closed hook

    Session() {
        e.srv.FOnAuthenticate = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, const std::string&,
                                       const std::string&, int32_t& r) {
            client = c;
            c->FAccount = "acct";
            r = 0;
        };
        e.srv.FOnUpdateXfer = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, int32_t& n) {
            counted += n;
            sawPump |= c->Pumping();
        };
        e.srv.FOnStorDataAvailable = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, QFTP_TWSocket*, char*,
                                            int32_t& n, uint16_t) {
            EXPECT_LE(n, c->RcvSize_Dflt);
            counted += n;
            sawPump |= c->Pumping();
        };
        e.srv.FOnStorSessionClosed = [this](QFTP_TFtpServer* s, QFTP_TFtpCtrlSocket* c, QFTP_TWSocket*,
                                            uint16_t) {
            ++closedCalls;
            s->SendAnswer(c, "226 stored");
        };
        ctrl = e.Connect();
        e.Ask(ctrl, "USER bob");
        EXPECT_EQ(e.Ask(ctrl, "PASS x"), "230 User acct logged in.");
    }
    ~Session() {
        if (data >= 0) close(data);
        close(ctrl);
    }
    // PASV and the data connection to it.
    void Passive() {
        const std::string r = e.Ask(ctrl, "PASV");
        int a, b, c, d, p1, p2;
        ASSERT_EQ(std::sscanf(r.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &a, &b, &c, &d, &p1, &p2), 6)
            << r;
        data = testnet::ConnectTo(p1 * 256 + p2);
        ASSERT_GE(data, 0);
    }
    // The next reply line that starts with prefix; earlier ones are skipped.
    std::string WaitReply(const std::string& prefix) {
        std::string got, line;
        testnet::PumpUntil(
            e.loop,
            [&] {
                got += testnet::ReadAvailable(ctrl);
                for (size_t eol; (eol = got.find("\r\n")) != std::string::npos;) {
                    line = got.substr(0, eol);
                    got.erase(0, eol + 2);
                    if (line.starts_with(prefix)) return true;
                }
                return false;
            },
            kPasses);
        return line;
    }
    bool PumpUntil(const std::function<bool()>& pred) { return testnet::PumpUntil(e.loop, pred, kPasses); }
};

TEST(QFTP_TFtpServer, PumpedDownloadArrivesWholeAndItsHooksCountEveryByte) {
    Session s;
    const std::string data = RandomBytes(32 << 20);
    testfiles::Write(s.dir / "big.bin", data);
    s.Passive();
    testnet::SendAll(s.ctrl, "RETR " + (s.dir / "big.bin") + "\r\n");
    Reader reader(s.data);
    EXPECT_EQ(s.WaitReply("226"), "226 Transfer ok");
    reader.Join();
    EXPECT_TRUE(s.sawPump);
    EXPECT_EQ(s.counted, int64_t(data.size()));
    EXPECT_TRUE(reader.got == data);
    EXPECT_FALSE(s.client->Pumping());
}

TEST(QFTP_TFtpServer, PumpedUploadIsStoredWholeAndSeenInChunks) {
    Session s;
    const std::string data = RandomBytes(32 << 20);
    s.Passive();
    EXPECT_EQ(s.e.Ask(s.ctrl, "STOR " + (s.dir / "up.bin")).substr(0, 4), "150 ");
    {
        Sender sender(s.data, data, true);
        EXPECT_EQ(s.WaitReply("226"), "226 stored");
    }
    EXPECT_TRUE(s.sawPump);
    EXPECT_EQ(s.counted, int64_t(data.size()));
    EXPECT_EQ(s.closedCalls, 1);
    EXPECT_TRUE(testfiles::Read(s.dir / "up.bin") == data);
}

// A quota of kQuota bytes. Told to the engine as the allowance, the pump never writes
// past it and the first chunk beyond is refused on the loop, as without pumps. Not
// told (the quota shrank meanwhile, another session used it), the hook refuses bytes
// the pump already wrote, and the file is cut back to exactly what was accepted.
TEST(QFTP_TFtpServer, PumpedUploadEndsAtTheQuotaWithTheFileCountedExactly) {
    constexpr int64_t kQuota = 5000000;
    for (const bool told : {true, false}) {
        Session s;
        if (told)
            s.e.srv.FOnUploadAllowance = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, int64_t& a) {
                a = kQuota - s.counted;
            };
        s.e.srv.FOnStorDataAvailable = [&](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, QFTP_TWSocket*, char*,
                                           int32_t& n, uint16_t) {
            s.sawPump |= c->Pumping();
            if (n > kQuota - s.counted) return c->AbortForQuota();
            s.counted += n;
        };
        const std::string data = RandomBytes(32 << 20);
        s.Passive();
        s.e.Ask(s.ctrl, "STOR " + (s.dir / "up.bin"));
        Sender sender(s.data, data, true);
        s.WaitReply("226 stored");
        shutdown(s.data, SHUT_RDWR);  // the sender may still be blocked in send
        EXPECT_TRUE(s.sawPump) << told;
        const std::string kept = testfiles::Read(s.dir / "up.bin");
        EXPECT_EQ(int64_t(kept.size()), s.counted) << told;
        EXPECT_TRUE(kept == data.substr(0, kept.size())) << told;
        if (told) {
            EXPECT_EQ(s.counted, kQuota);
        }
        EXPECT_LE(s.counted, kQuota) << told;
    }
}

TEST(QFTP_TFtpServer, AbortAndDisconnectReachAPumpedTransferAndCountWhatItMoved) {
    for (const bool disconnect : {false, true}) {
        Session s;
        const std::string data = RandomBytes(64 << 20);
        s.Passive();
        s.e.Ask(s.ctrl, "STOR " + (s.dir / "up.bin"));
        Sender sender(s.data, data, false);
        ASSERT_TRUE(s.PumpUntil([&] { return s.client->Pumping() && s.counted > (1 << 20); }));
        if (disconnect) {
            s.client->Close();
            ASSERT_TRUE(s.PumpUntil([&] { return s.e.srv.ClientCount() == 0; }));
        } else {
            testnet::SendAll(s.ctrl, "ABOR\r\n");
            EXPECT_EQ(s.WaitReply("226 ABOR"), "226 ABOR command successful.");
            EXPECT_FALSE(s.client->Pumping());
        }
        shutdown(s.data, SHUT_RDWR);  // releases the sender
        EXPECT_EQ(s.closedCalls, 1) << disconnect;
        const std::string kept = testfiles::Read(s.dir / "up.bin");
        EXPECT_EQ(int64_t(kept.size()), s.counted) << disconnect;
        EXPECT_TRUE(kept == data.substr(0, kept.size())) << disconnect;
    }
}

// A speed limit set while a pump sends: the loop takes the rest and paces it.
TEST(QFTP_TFtpServer, ALimitSetDuringAPumpedDownloadBringsItBackToTheLoop) {
    Session s;
    const std::string data = RandomBytes(32 << 20);
    testfiles::Write(s.dir / "big.bin", data);
    s.Passive();
    testnet::SendAll(s.ctrl, "RETR " + (s.dir / "big.bin") + "\r\n");
    ASSERT_TRUE(s.PumpUntil([&] { return s.client->Pumping(); }));
    s.client->RcvSize_Dflt = 1 << 20;  // paced in large chunks, to keep the test short
    s.client->SetSpeedLimits(true, 1 << 30, 1 << 30);
    s.e.srv.SpeedTimerTick();
    EXPECT_FALSE(s.client->Pumping());
    Reader reader(s.data);
    EXPECT_EQ(s.WaitReply("226"), "226 Transfer ok");
    reader.Join();
    EXPECT_EQ(s.counted, int64_t(data.size()));
    EXPECT_TRUE(reader.got == data);
}

}  // namespace
