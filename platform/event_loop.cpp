/*
 * Runs a single-threaded epoll loop. It drives registered endpoints through posted messages,
 * descriptor notices (read, write, close), timers and signals. Other threads reach it only through
 * the mutex-guarded remote queues plus an eventfd wake. Each RunOnce pass delivers posted work,
 * then before-wait calls, then applies pending epoll interest changes in one batch. It then sleeps
 * until the nearest timer, dispatches readiness and finally fires due timers. Endpoints are
 * addressed by id, so work aimed at a destroyed endpoint is skipped rather than delivered to freed
 * memory.
 */
#include "platform/event_loop.h"

#include "platform/resolver.h"
#include "platform/stat_memo.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace platform {

namespace {
// These mark the wake and signal descriptors in epoll data, letting RunOnce tell them apart from
// watched descriptors.
constexpr uint64_t kWakeTag = ~0ull;
constexpr uint64_t kSignalTag = ~0ull - 1;
constexpr int kMaxEvents = 256;

// The generation goes in the high half and the descriptor in the low half, e.g. fd 7 with gen 3
// gives 0x0000000300000007. DispatchReadiness compares the generation to drop events meant for an
// earlier watch of a reused descriptor number.
uint64_t Tag(int fd, uint32_t gen) { return (uint64_t(gen) << 32) | uint32_t(fd); }
}  // namespace

// Registration in the initializer gives the endpoint its id before any Post. Unregistering in the
// destructor makes queued messages for it be skipped.
Endpoint::Endpoint(EventLoop& loop) : loop_(&loop), id_(loop.Register(this)) {}
Endpoint::~Endpoint() { loop_->Unregister(id_); }
void Endpoint::Post(uint32_t id, uintptr_t wParam, intptr_t lParam) {
    loop_->Post(id_, Message{id, wParam, lParam});
}

EventLoop::EventLoop() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so the drain loop in RunOnce stops once the counter has been read.
    wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakefd_ < 0) throw std::runtime_error("event loop: cannot create epoll/eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

EventLoop::~EventLoop() {
    resolver_.reset();  // before the loop it posts to
    if (sigfd_ >= 0) close(sigfd_);
    close(wakefd_);
    close(epfd_);
}

// The monotonic clock keeps timer deadlines unaffected by changes to the wall clock.
int64_t EventLoop::NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Resolver& EventLoop::Names() {
    // The resolver is built on first use only.
    if (!resolver_) resolver_ = std::make_unique<Resolver>(*this);
    return *resolver_;
}

uint64_t EventLoop::Register(Endpoint* ep) {
    uint64_t id = nextEndpoint_++;
    endpoints_[id] = ep;
    return id;
}

void EventLoop::Unregister(uint64_t id) { endpoints_.erase(id); }

// Same-thread only, so no lock is taken. Other threads must use PostFromThread, which also wakes a
// sleeping epoll_wait.
void EventLoop::Post(uint64_t endpoint, const Message& msg) { posted_.push_back(Posted{endpoint, msg}); }

void EventLoop::PostFromThread(uint64_t endpoint, const Message& msg) {
    {
        std::lock_guard<std::mutex> lock(remoteMutex_);
        remote_.push_back(Posted{endpoint, msg});
    }
    Wake();
}

void EventLoop::PostTaskFromThread(Callback task) {
    {
        std::lock_guard<std::mutex> lock(remoteMutex_);
        remoteTasks_.push_back(std::move(task));
    }
    Wake();
}

void EventLoop::Wake() {
    uint64_t one = 1;
    // Adding to the eventfd counter makes it readable, which ends epoll_wait so DispatchPosted can
    // collect the remote queues.
    ssize_t r = write(wakefd_, &one, sizeof one);
    (void)r;
}

// --- descriptors -------------------------------------------------------------

void EventLoop::Watch(int fd, Endpoint* ep) {
    // Re-watching a descriptor drops its old epoll registration. The new generation makes events
    // still queued for the old watch be ignored.
    Unwatch(fd);
    Watched w;
    w.ep = ep->EndpointId();
    w.gen = nextGen_++;
    watched_[fd] = w;
}

void EventLoop::Unwatch(int fd) {
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    if (it->second.inEpoll) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(it);
}

// Closing the descriptor takes it out of the epoll set: no call needed.
void EventLoop::UnwatchForClose(int fd) { watched_.erase(fd); }

// Interest changes wait until the loop is about to sleep: a data connection
// opened, served and closed within one pass never costs an epoll call.
void EventLoop::UpdateEpoll(int fd, Watched& w) {
    if (w.dirty) return;
    // The flag keeps a descriptor from entering dirty_ more than once per pass.
    w.dirty = true;
    dirty_.push_back(fd);
}

void EventLoop::FlushEpoll() {
    for (int fd : dirty_) {
        auto it = watched_.find(fd);
        // Skips descriptors unwatched since they were queued, or already flushed.
        if (it == watched_.end() || !it->second.dirty) continue;
        it->second.dirty = false;
        ApplyEpoll(fd, it->second);
    }
    dirty_.clear();
}

// A lent descriptor only listens for close, and a parked one listens for nothing. Otherwise the
// mask holds armed read and write plus RDHUP until the close notice has been delivered. A zero
// mask removes the descriptor from epoll, and an unchanged mask costs no call.
void EventLoop::ApplyEpoll(int fd, Watched& w) {
    uint32_t mask = 0;
    if (w.lent) {
        if (w.lentClose && (w.interest & kNoticeClose) && !w.closeDone) mask |= EPOLLRDHUP;
    } else if (!w.parked) {
        if ((w.interest & kNoticeRead) && w.readArmed) mask |= EPOLLIN;
        if ((w.interest & kNoticeWrite) && w.writeArmed) mask |= EPOLLOUT;
        if ((w.interest & kNoticeClose) && !w.closeDone) mask |= EPOLLRDHUP;
    }
    if (mask == 0) {
        if (w.inEpoll) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
            w.inEpoll = false;
        }
        w.epollMask = 0;
        return;
    }
    if (w.inEpoll && mask == w.epollMask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = Tag(fd, w.gen);
    // On failure, inEpoll and epollMask keep their old values.
    if (epoll_ctl(epfd_, w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
        w.inEpoll = true;
        w.epollMask = mask;
    }
}

void EventLoop::SetInterest(int fd, uint32_t notices) {
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    Watched& w = it->second;
    // Only newly added notices get armed: going from Read to Read|Write arms write and leaves the
    // read arming as it was.
    uint32_t added = notices & ~w.interest;
    w.interest = notices;
    // Asking for a notice arms it, as a fresh select request does.
    if (added & kNoticeRead) w.readArmed = true;
    if (added & kNoticeWrite) w.writeArmed = true;
    // Clearing parked gives a descriptor parked after a hang-up another chance at epoll.
    w.parked = false;
    UpdateEpoll(fd, w);
}

void EventLoop::ArmRead(int fd) {
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.readArmed) return;
    it->second.readArmed = true;
    it->second.parked = false;
    UpdateEpoll(fd, it->second);
}

void EventLoop::ArmWrite(int fd) {
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.writeArmed) return;
    it->second.writeArmed = true;
    it->second.parked = false;
    UpdateEpoll(fd, it->second);
}

void EventLoop::NoteReceive(int fd, bool endOfStream) {
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    Watched& w = it->second;
    // readSeen tells DispatchReadiness that the handler did receive.
    w.readSeen = true;
    // End of stream disarms read, since level-triggered EPOLLIN stays set at EOF and would wake
    // every pass. An ordinary receive re-arms it.
    bool want = !endOfStream;
    if (w.readArmed != want) {
        w.readArmed = want;
        if (want) w.parked = false;
        UpdateEpoll(fd, w);
    }
}

void EventLoop::Lend(int fd, bool lent, bool closeNotice) {
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    it->second.lent = lent;
    it->second.lentClose = lent && closeNotice;
    UpdateEpoll(fd, it->second);
}

void EventLoop::DispatchReadiness(int fd, uint32_t gen, uint32_t events) {
    auto it = watched_.find(fd);
    // A generation mismatch means the event was for a former watch of this descriptor number.
    if (it == watched_.end() || it->second.gen != gen) return;
    Watched& w = it->second;
    auto ep = endpoints_.find(w.ep);
    if (ep == endpoints_.end()) {
        Unwatch(fd);
        return;
    }
    uint32_t notices = 0;
    if (w.lent) {
        // Its other notices belong to the thread that has it.
        if (!w.lentClose || !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || !(w.interest & kNoticeClose) ||
            w.closeDone)
            return;
        // Marked done before the handler runs, so the close notice is delivered only once.
        w.closeDone = true;
        UpdateEpoll(fd, w);
        const StatMemoScope memo;
        ep->second->HandleReadiness(fd, kNoticeClose);
        return;
    }
    // Hang-up and error count as read or write readiness so the handler meets the error on its
    // next call.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (w.interest & kNoticeRead) && w.readArmed)
        notices |= kNoticeRead;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && (w.interest & kNoticeWrite) && w.writeArmed) {
        notices |= kNoticeWrite;
        w.writeArmed = false;  // one notice per arming
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (w.interest & kNoticeClose) && !w.closeDone) {
        notices |= kNoticeClose;
        w.closeDone = true;
    }
    if (notices == 0) {
        // A hang-up nobody asked about would keep firing under level triggering; parking takes the
        // descriptor out of epoll until it is re-armed.
        if (events & (EPOLLHUP | EPOLLERR)) w.parked = true;
        UpdateEpoll(fd, w);
        return;
    }
    // Reset before the handler so the check below can tell whether it received.
    w.readSeen = false;
    UpdateEpoll(fd, w);
    {
        const StatMemoScope memo;
        ep->second->HandleReadiness(fd, notices);
    }
    // The handler may have closed the descriptor or reused its number.
    it = watched_.find(fd);
    if (it == watched_.end() || it->second.gen != gen) return;
    // A read notice the handler did not act on would refire on every wait, so read stays disarmed
    // until NoteReceive or ArmRead.
    if ((notices & kNoticeRead) && !it->second.readSeen && it->second.readArmed) {
        it->second.readArmed = false;  // not re-enabled until the owner receives
        UpdateEpoll(fd, it->second);
    }
}

// --- timers ------------------------------------------------------------------

EventLoop::TimerId EventLoop::SetTimer(unsigned intervalMs, bool periodic, Callback cb) {
    TimerId id = nextTimer_++;
    // An interval of 0 makes the timer due at once.
    timers_[id] = TimerEntry{intervalMs, periodic, std::move(cb)};
    timerHeap_.push_back(Timer{NowMs() + intervalMs, id});
    std::push_heap(timerHeap_.begin(), timerHeap_.end(), std::greater<Timer>());
    return id;
}

void EventLoop::KillTimer(TimerId id) { timers_.erase(id); }  // heap entry dies lazily

void EventLoop::DispatchTimers() {
    int64_t now = NowMs();
    // Timers created by callbacks during this pass get ids at or above limit and wait for a later
    // pass, so a zero-interval timer that re-sets itself cannot loop forever here.
    TimerId limit = nextTimer_;
    std::vector<Timer> later;
    while (!timerHeap_.empty() && timerHeap_.front().due <= now) {
        std::pop_heap(timerHeap_.begin(), timerHeap_.end(), std::greater<Timer>());
        Timer t = timerHeap_.back();
        timerHeap_.pop_back();
        auto it = timers_.find(t.id);
        if (it == timers_.end()) continue;
        if (t.id >= limit) {
            later.push_back(t);
            continue;
        }
        Callback cb = it->second.cb;  // the callback may kill or re-set its own timer
        if (it->second.periodic) {
            int64_t due = t.due + it->second.intervalMs;
            // Periodic timers keep their phase unless they fall behind. Interval 100, due 1000,
            // now 1350: 1100 is already past, so the next due time becomes 1450.
            if (due <= now) due = now + std::max(1u, it->second.intervalMs);
            later.push_back(Timer{due, t.id});
        } else {
            timers_.erase(it);
        }
        {
            const StatMemoScope memo;
            cb();
        }
        // Unpopped timers stay in the heap for later.
        if (quit_) break;
    }
    // Re-inserted only after the loop, so a rescheduled timer cannot be popped again in the same
    // pass.
    for (const Timer& t : later) {
        timerHeap_.push_back(t);
        std::push_heap(timerHeap_.begin(), timerHeap_.end(), std::greater<Timer>());
    }
}

int EventLoop::NextTimeout(int requested) const {
    // Pending posts mean epoll_wait must not sleep.
    if (!posted_.empty()) return 0;
    // A negative request means no limit other than the nearest timer.
    int64_t best = requested < 0 ? -1 : requested;
    // A killed timer may still sit at the front: that only wakes the loop early.
    if (!timerHeap_.empty()) {
        int64_t wait = std::max<int64_t>(0, timerHeap_.front().due - NowMs());
        if (best < 0 || wait < best) best = wait;
    }
    // The wait is capped so it fits epoll_wait's int timeout.
    return int(std::min<int64_t>(best, 1 << 30));
}

// --- signals -----------------------------------------------------------------

void EventLoop::OnSignal(int signo, Callback cb) {
    signals_[signo] = std::move(cb);
    sigset_t mask;
    sigemptyset(&mask);
    for (auto& [s, _] : signals_) sigaddset(&mask, s);
    // Blocked signals are queued for signalfd instead of running handlers. This applies to the
    // calling thread's mask.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    bool fresh = sigfd_ < 0;
    // Passing the existing descriptor updates its mask, so it is added to epoll only once.
    sigfd_ = signalfd(sigfd_, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fresh && sigfd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kSignalTag;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, sigfd_, &ev);
    }
}

void EventLoop::DispatchSignals() {
    signalfd_siginfo info;
    while (read(sigfd_, &info, sizeof info) == sizeof info) {
        auto it = signals_.find(int(info.ssi_signo));
        if (it != signals_.end()) {
            // The callback is copied because it may replace its own entry through OnSignal.
            Callback cb = it->second;
            const StatMemoScope memo;
            cb();
        }
    }
}

// --- the loop ----------------------------------------------------------------

void EventLoop::DispatchPosted() {
    {
        std::vector<Callback> tasks;
        {
            std::lock_guard<std::mutex> lock(remoteMutex_);
            // Remote messages queue after same-thread ones. Tasks are swapped out so they run
            // without the lock and may post again.
            for (Posted& p : remote_) posted_.push_back(p);
            remote_.clear();
            tasks.swap(remoteTasks_);
        }
        for (Callback& t : tasks) {
            const StatMemoScope memo;
            t();
        }
    }
    // Only what is queued now: a handler that keeps posting cannot starve the sockets.
    size_t n = posted_.size();
    while (n-- > 0 && !posted_.empty()) {
        // Copied before popping, because the handler may post more messages.
        Posted p = posted_.front();
        posted_.pop_front();
        auto it = endpoints_.find(p.endpoint);
        if (it == endpoints_.end()) continue;
        const StatMemoScope memo;
        it->second->HandleMessage(p.msg);
    }
}

void EventLoop::RunOnce(int timeoutMs) {
    DispatchPosted();
    // The list is swapped out, so calls registered while these run wait for the next pass.
    if (!beforeWait_.empty()) {
        std::vector<Callback> calls;
        calls.swap(beforeWait_);
        for (Callback& c : calls) {
            const StatMemoScope memo;
            c();
        }
    }
    // Applied just before sleeping, so interest changes from every handler in this pass cost at
    // most one epoll call per descriptor.
    FlushEpoll();
    epoll_event events[kMaxEvents];
    int n = epoll_wait(epfd_, events, kMaxEvents, NextTimeout(timeoutMs));
    // EINTR is treated as no events; timers still get dispatched below.
    if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed: " + std::to_string(errno));
    for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            uint64_t v;
            // The first read takes the whole counter; the next fails on the non-blocking
            // descriptor and ends the loop.
            while (read(wakefd_, &v, sizeof v) > 0) {
            }
        } else if (tag == kSignalTag) {
            DispatchSignals();
        } else {
            DispatchReadiness(int(uint32_t(tag)), uint32_t(tag >> 32), events[i].events);
        }
    }
    // Timers run after I/O in every pass, including passes woken only by a timeout.
    DispatchTimers();
}

void EventLoop::Run() {
    while (!quit_) RunOnce(-1);
}

}  // namespace platform
