/*
 * Unit tests for the platform event loop: queued message delivery to endpoints, posting from
 * another thread, one-shot and repeating timers, signal callbacks, the errno-to-socket-code and
 * description tables, and remembering file facts within one handler. Each test builds its own
 * EventLoop and drives it with RunOnce or the testnet Pump helpers, so nothing is delivered until
 * the loop is pumped. Recorder endpoints log every delivered id. They can also run a hook inside
 * the handler, which the ordering and file tests use to act while a handler is running.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "platform/socket_api.h"
#include "test_files.h"
#include "test_net.h"

namespace {

// Endpoint that appends each delivered id to got before calling onMsg, so got lists ids in
// delivery order even when the hook posts more messages.
struct Recorder : platform::Endpoint {
    using Endpoint::Endpoint;
    std::vector<uint32_t> got;
    // Optional hook run inside HandleMessage after the id is recorded; when empty, the Recorder
    // only records.
    std::function<void(const platform::Message&)> onMsg;
    void HandleMessage(const platform::Message& m) override {
        got.push_back(m.id);
        if (onMsg) onMsg(m);
    }
};

TEST(EventLoop, PostedMessagesArriveInOrderAfterTheCurrentHandler) {
    platform::EventLoop loop;
    Recorder r(loop);
    r.onMsg = [&](const platform::Message& m) {
        if (m.id == 1) r.Post(3);  // posted during a handler: delivered after it returns
    };
    r.Post(1);
    r.Post(2);
    // Post only queues, so no message is handled until the loop is pumped.
    EXPECT_TRUE(r.got.empty());
    testnet::Pump(loop);
    // 3 comes after 2 because it was queued behind 2 while 1 was being handled.
    EXPECT_EQ(r.got, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(EventLoop, MessagesOfADestroyedEndpointAreDropped) {
    platform::EventLoop loop;
    Recorder keep(loop);
    auto gone = std::make_unique<Recorder>(loop);
    // The id is read before destruction so the fresh endpoint's id can be compared with it.
    uint64_t goneId = gone->EndpointId();
    gone->Post(7);
    keep.Post(8);
    gone.reset();
    Recorder fresh(loop);  // ids are never reused
    EXPECT_NE(fresh.EndpointId(), goneId);
    // Message 7 was queued for the destroyed endpoint, and fresh has a different id, so 7 must
    // reach neither fresh nor keep.
    testnet::Pump(loop);
    EXPECT_EQ(keep.got, (std::vector<uint32_t>{8}));
    EXPECT_TRUE(fresh.got.empty());
}

TEST(EventLoop, PostFromAnotherThreadWakesTheLoop) {
    platform::EventLoop loop;
    Recorder r(loop);
    // Posts by endpoint id rather than through the Recorder; the join makes sure the wake is
    // already pending before RunOnce waits.
    std::thread t([&] { loop.PostFromThread(r.EndpointId(), platform::Message{42, 0, 0}); });
    t.join();
    loop.RunOnce(2000);  // returns as soon as the wake arrives
    // RunOnce only wakes the loop; one more pump pass delivers the queued message.
    testnet::Pump(loop, 1);
    EXPECT_EQ(r.got, (std::vector<uint32_t>{42}));
}

TEST(EventLoop, TimersFireInDueOrderAndCanBeKilled) {
    platform::EventLoop loop;
    std::vector<int> fired;
    loop.SetTimer(0, false, [&] { fired.push_back(1); });
    auto killed = loop.SetTimer(0, false, [&] { fired.push_back(2); });
    int periodic = 0;
    // Initialised before SetTimer because the callback captures tick by reference and reads it
    // only when it fires, after the assignment.
    platform::EventLoop::TimerId tick = 0;
    tick = loop.SetTimer(1, true, [&] {
        if (++periodic == 3) loop.KillTimer(tick);
    });
    // Killed before the loop ever runs, so timer 2 must never fire, even with a zero delay.
    loop.KillTimer(killed);
    testnet::PumpUntil(loop, [&] { return periodic >= 3 && !fired.empty(); });
    // Extra passes after the condition holds confirm the killed and self-killed timers stay
    // silent: periodic stays 3 and fired stays {1}.
    testnet::Pump(loop, 20);
    EXPECT_EQ(fired, (std::vector<int>{1}));
    EXPECT_EQ(periodic, 3);
}

TEST(EventLoop, TimerSetDuringAPassFiresOnTheNextPass) {
    platform::EventLoop loop;
    int inner = 0;
    loop.SetTimer(0, false, [&] { loop.SetTimer(0, false, [&] { ++inner; }); });
    // A zero-delay timer created inside a timer callback is not run in the same pass.
    loop.RunOnce(0);  // the outer timer runs and sets the inner one
    EXPECT_EQ(inner, 0);
    loop.RunOnce(0);
    EXPECT_EQ(inner, 1);
}

TEST(EventLoop, SignalsAreReadOnTheLoop) {
    platform::EventLoop loop;
    int hups = 0;
    loop.OnSignal(SIGUSR1, [&] { ++hups; });
    raise(SIGUSR1);
    // The count is raised by the loop's callback, not inside the signal handler; PumpUntil returns
    // true once the predicate holds.
    EXPECT_TRUE(testnet::PumpUntil(loop, [&] { return hups == 1; }));
}

TEST(SocketErrors, CodesAndDescriptions) {
    struct Case {
        int err;
        int code;
        const char* text;
    } cases[] = {
        {EWOULDBLOCK, 10035, "Operation would block"}, {ECONNRESET, 10054, "Connection reset by peer"},
        {ECONNREFUSED, 10061, "Connection refused"},   {ENOTCONN, 10057, "Socket is not connected"},
        {EADDRINUSE, 10048, "Address already in use"}, {ETIMEDOUT, 10060, "Connection timed out"},
        {EPIPE, 10054, "Connection reset by peer"},    {EIO, 10105, "Not a WinSock error"},
        {EDEADLK, 10135, "Not a WinSock error"},
    };
    // Each errno maps to its code, and each code to its text. EPIPE shares ECONNRESET's code,
    // while EIO and EDEADLK get different codes that both carry the fallback text.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::WsaFromErrno(c.err), c.code) << c.err;
        EXPECT_STREQ(platform::WsaErrorDesc(c.code), c.text) << c.code;
    }
    EXPECT_STREQ(platform::WsaErrorDesc(0), "No Error");
    // Both codes are looked up directly, with no errno row for them in the table.
    EXPECT_STREQ(platform::WsaErrorDesc(11001), "Host not found");
}

}  // namespace

// Within one handler the layers' repeated looks at a file answer from memory,
// but never across handlers, and never after the program changed the file.
TEST(EventLoop, FileFactsAreRememberedOnlyWithinOneHandler) {
    testfiles::TempDir dir;
    const std::string f = dir / "f.bin";
    testfiles::Write(f, "abc");
    platform::EventLoop loop;
    Recorder r(loop);
    std::vector<int64_t> sizes;
    // n starts at -1, so a call that leaves it unset shows up in sizes as -1.
    auto size = [&] {
        int64_t n = -1;
        platform::FileSizeOf(f, &n);
        sizes.push_back(n);
    };
    r.onMsg = [&](const platform::Message& m) {
        if (m.id == 1) {
            size();
            testfiles::Write(f, "abcdef");  // behind the program's back: not seen in this handler
            size();
        } else {
            size();  // a new handler asks again
            int fd = platform::FileOpen(f, platform::FileOpenMode::WriteCreate, nullptr);
            platform::FileWrite(fd, "0123456789", 10);
            size();  // its own write is seen at once
            platform::FileClose(fd);
            platform::RemoveFile(f);
            // Pushes 0 when the path is gone after the program's own removal, and 1 otherwise.
            sizes.push_back(platform::GetPathKind(f) == platform::PathKind::None ? 0 : 1);
        }
    };
    r.Post(1);
    r.Post(2);
    testnet::Pump(loop);
    // Handler 1 sees 3, then 3 again despite the outside rewrite to six bytes. Handler 2 asks
    // afresh and sees 6, then 10 after its own write, then 0 because its own removal is seen at
    // once.
    EXPECT_EQ(sizes, (std::vector<int64_t>{3, 3, 6, 10, 0}));
    testfiles::Write(f, "xy");  // outside any handler every call asks the system
    int64_t n = -1;
    EXPECT_TRUE(platform::FileSizeOf(f, &n));
    EXPECT_EQ(n, 2);
}

// Inside a handler a path looked at without following links still answers
// correctly when it is followed: links, dangling links and "folder/".
TEST(EventLoop, RememberedFileFactsFollowLinksCorrectly) {
    testfiles::TempDir dir;
    testfiles::Write(dir / "file", "12345");
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    platform::EventLoop loop;
    Recorder r(loop);
    r.onMsg = [&](const platform::Message&) {
        // Looked at without following first, as the rights checks do.
        for (const char* name : {"file", "link", "dangling", "sub", "missing"}) platform::IsSymbolicLink(dir / name);
        // These queries now answer from what was remembered above, and must match what an
        // unremembered look would give.
        EXPECT_FALSE(platform::IsSymbolicLink(dir / "file"));
        EXPECT_TRUE(platform::IsSymbolicLink(dir / "link"));
        int64_t size = -1;
        // Followed, the link reports its target's size of 5 bytes rather than facts about the link
        // itself.
        EXPECT_TRUE(platform::FileSizeOf(dir / "link", &size));
        EXPECT_EQ(size, 5);
        EXPECT_TRUE(platform::IsSymbolicLink(dir / "dangling"));
        // A link to a missing target is still a link, but followed it leads nowhere.
        EXPECT_EQ(platform::GetPathKind(dir / "dangling"), platform::PathKind::None);
        EXPECT_EQ(platform::GetPathKind(dir / "sub/"), platform::PathKind::Directory);
        // A trailing slash requires a directory, so sub/ qualifies and a plain file with a slash
        // does not.
        EXPECT_EQ(platform::GetPathKind(dir / "file/"), platform::PathKind::None);
        EXPECT_EQ(platform::GetPathKind(dir / "missing"), platform::PathKind::None);
    };
    r.Post(1);
    testnet::Pump(loop);
    // A single delivery proves the handler, and so every check inside it, actually ran.
    EXPECT_EQ(r.got.size(), 1u);
}
