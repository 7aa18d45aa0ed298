// The main thread's message loop: socket readiness, posted messages to
// endpoints, timers and signals, all delivered on the thread that runs it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

class EventLoop;
class Resolver;

// Readiness bits handed to an endpoint, in the socket layer's vocabulary.
enum SocketNotice : uint32_t {
    kNoticeRead = 1,
    kNoticeWrite = 2,
    kNoticeClose = 4,
};

struct Message {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// An object messages can be posted to. Registering gives it an id that is
// never reused, so messages queued for a destroyed endpoint are dropped.
class Endpoint {
public:
    explicit Endpoint(EventLoop& loop);
    virtual ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    uint64_t EndpointId() const { return id_; }
    EventLoop& Loop() const { return *loop_; }
    void Post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);

    virtual void HandleMessage(const Message& msg) = 0;
    // Readiness of a watched descriptor; bits are SocketNotice values.
    virtual void HandleReadiness(int fd, uint32_t notices) { (void)fd; (void)notices; }

private:
    EventLoop* loop_;
    uint64_t id_;
};

class EventLoop {
public:
    using TimerId = uint64_t;
    using Callback = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Main-thread posting, no lock.
    void Post(uint64_t endpoint, const Message& msg);
    // Any-thread posting; the loop is woken.
    void PostFromThread(uint64_t endpoint, const Message& msg);
    void PostTaskFromThread(Callback task);

    // Socket readiness. Read and write notices are one-shot until re-armed,
    // as the socket layer expects: read is re-armed by a receive, write by a
    // send that could not finish. Close is delivered once.
    void Watch(int fd, Endpoint* ep);
    void Unwatch(int fd);
    void UnwatchForClose(int fd);  // the caller closes fd right after
    void SetInterest(int fd, uint32_t notices);
    void ArmRead(int fd);
    void ArmWrite(int fd);
    // Re-arm read unless the last notice was its last (end of stream).
    void NoteReceive(int fd, bool endOfStream);
    // While another thread works on the descriptor it gives no notices but
    // (with closeNotice) the close; the arming it had is kept for when it comes back.
    void Lend(int fd, bool lent, bool closeNotice = false);

    // Main thread: runs once when the current pass is over, just before the loop
    // waits, so that what a pass produced (replies, log lines) goes out in one call.
    void BeforeWait(Callback cb) { beforeWait_.push_back(std::move(cb)); }
    Endpoint* FindEndpoint(uint64_t id) const {
        auto it = endpoints_.find(id);
        return it == endpoints_.end() ? nullptr : it->second;
    }

    TimerId SetTimer(unsigned intervalMs, bool periodic, Callback cb);
    void KillTimer(TimerId id);

    // SIGTERM/SIGINT/SIGHUP and the like, read through a signalfd.
    void OnSignal(int signo, Callback cb);

    // Runs until Quit. RunOnce handles whatever is ready, waiting at most
    // timeoutMs (-1: until something happens).
    void Run();
    void RunOnce(int timeoutMs);
    void Quit() { quit_ = true; }
    bool QuitRequested() const { return quit_; }

    static int64_t NowMs();  // monotonic

    // Name lookups whose results come back through this loop.
    Resolver& Names();

private:
    friend class Endpoint;
    struct Watched {
        uint64_t ep = 0;
        uint32_t interest = 0;   // notices the owner asked for
        bool readArmed = false;
        bool writeArmed = false;
        bool closeDone = false;
        bool inEpoll = false;
        bool parked = false;     // hung up with nothing to deliver: out of epoll until re-armed
        uint32_t epollMask = 0;
        uint32_t gen = 0;
        bool readSeen = false;   // a receive happened during the current read notice
        bool dirty = false;      // its epoll registration waits in dirty_
        bool lent = false;       // another thread works on it: no notices
        bool lentClose = false;  // ... but the close notice
    };
    struct Posted {
        uint64_t endpoint;
        Message msg;
    };
    struct Timer {
        int64_t due;
        TimerId id;
        bool operator>(const Timer& o) const { return due > o.due || (due == o.due && id > o.id); }
    };
    struct TimerEntry {
        unsigned intervalMs;
        bool periodic;
        Callback cb;
    };

    uint64_t Register(Endpoint* ep);
    void Unregister(uint64_t id);
    void UpdateEpoll(int fd, Watched& w);
    void ApplyEpoll(int fd, Watched& w);
    void FlushEpoll();
    void DispatchPosted();
    void DispatchTimers();
    void DispatchSignals();
    void DispatchReadiness(int fd, uint32_t gen, uint32_t events);
    int NextTimeout(int requested) const;
    void Wake();

    int epfd_ = -1;
    int wakefd_ = -1;
    int sigfd_ = -1;
    bool quit_ = false;
    uint64_t nextEndpoint_ = 1;
    uint32_t nextGen_ = 1;
    std::unordered_map<uint64_t, Endpoint*> endpoints_;
    std::unordered_map<int, Watched> watched_;
    std::vector<int> dirty_;
    std::deque<Posted> posted_;
    std::vector<Callback> beforeWait_;

    std::mutex remoteMutex_;
    std::vector<Posted> remote_;
    std::vector<Callback> remoteTasks_;

    TimerId nextTimer_ = 1;
    std::vector<Timer> timerHeap_;
    std::unordered_map<TimerId, TimerEntry> timers_;
    std::unordered_map<int, Callback> signals_;
    std::unique_ptr<Resolver> resolver_;
};

}  // namespace platform
