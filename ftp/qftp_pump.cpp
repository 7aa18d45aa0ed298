/*
 * Runs a fixed set of worker threads, each with its own epoll set and eventfd, that move file
 * bytes to or from sockets for jobs handed over by Start. One mutex guards all job and worker
 * state; a worker releases it only around epoll_wait and around each system call in Step. A worker
 * takes ready jobs one at a time and pumps each until it must wait, ends or uses up its turn.
 * Waiting jobs are parked in epoll under their serial. Progress and ends reach the loop as posted
 * messages, at most one unanswered per job, which the loop answers with TakeNews.
 */
#include "ftp/qftp_pump.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/file_io.h"

namespace {
// Marks the eventfd's epoll entry; job serials start at 1, so no job's event carries this tag.
constexpr uint64_t kWakeTag = 0;
// One system call's worth: what a socket takes at once is far less.
constexpr int64_t kSendStep = 4 << 20;
constexpr int64_t kReceiveStep = 1 << 20;  // the upload pipe's size
}  // namespace

void QFTP_TPumpJob::TakeBack() {
    // A job that was never started has no pool, so there is nothing to take back.
    if (pool_) pool_->TakeBack(this);
}

QFTP_TPumpPool::QFTP_TPumpPool(platform::EventLoop& loop, int threads) : loop_(loop) {
    // Zero or negative asks for one pump per core. hardware_concurrency may report 0, hence the
    // floor of 1, and the count is capped at 64.
    if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::min(threads, 64);
    // Signals stay with the loop's signalfd: the pumps start with all of them blocked.
    sigset_t all, old;
    sigfillset(&all);
    // New threads inherit the creating thread's signal mask, so all signals are blocked before
    // spawning and the old mask is restored afterwards for the caller alone.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->epfd = epoll_create1(EPOLL_CLOEXEC);
        w->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w->epfd < 0 || w->wakefd < 0) {
            if (w->epfd >= 0) close(w->epfd);
            if (w->wakefd >= 0) close(w->wakefd);
            break;  // fewer pumps; none at all is reported below
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        // Wake writes to this eventfd, so a worker blocked in epoll_wait with no timeout returns
        // to see new ready jobs or stopping_.
        epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->wakefd, &ev);
        Worker* raw = w.get();
        workers_.push_back(std::move(w));
        raw->thread = std::thread([this, raw] { Run(*raw); });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (workers_.empty()) throw std::runtime_error("transfer pumps: cannot create epoll/eventfd");
}

QFTP_TPumpPool::~QFTP_TPumpPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock, so each Run loop sees it when it next takes the lock; the wakes
        // below break any epoll_wait that has no timeout.
        stopping_ = true;
    }
    for (auto& w : workers_) Wake(*w);
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
        close(w->epfd);
        close(w->wakefd);
    }
}

void QFTP_TPumpPool::Wake(Worker& w) {
    uint64_t one = 1;
    ssize_t r = write(w.wakefd, &one, sizeof one);
    (void)r;
}

void QFTP_TPumpPool::Start(QFTP_TPumpJob* job, int64_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t best = 0;
    // Picks the worker holding the fewest jobs in any state, with ties going to the lowest index.
    // With holdings 2, 1, 1, 3 the job goes to worker 1.
    for (size_t i = 1; i < workers_.size(); ++i)
        if (workers_[i]->jobs < workers_[best]->jobs) best = i;
    Worker& w = *workers_[best];
    job->pool_ = this;
    job->worker_ = best;
    job->serial_ = nextSerial_++;
    job->limit_ = limit;
    job->moved_ = job->reported_ = 0;
    job->end_ = QFTP_TPumpJob::kRunning;
    job->error_ = 0;
    job->cancel_ = job->newsPosted_ = job->inEpoll_ = false;
    job->state_ = QFTP_TPumpJob::kQueued;
    ++w.jobs;
    w.ready.push_back(job);
    Wake(w);
}

void QFTP_TPumpPool::SetLimit(QFTP_TPumpJob* job, int64_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only raises: a lower limit is ignored, and a job that is already back keeps its final limit.
    if (job->state_ != QFTP_TPumpJob::kBack) job->limit_ = std::max(job->limit_, limit);
}

void QFTP_TPumpPool::TakeBack(QFTP_TPumpJob* job) {
    std::unique_lock<std::mutex> lock(mu_);
    job->cancel_ = true;
    // cancel_ makes Pump finish the job at its next check. The wait covers only a Step in
    // progress, because Pump releases the lock only around that call.
    back_.wait(lock, [&] { return job->state_ != QFTP_TPumpJob::kBusy; });
    // Already finished by its pump, or never started: there is nothing to undo, and end_ keeps how
    // the job ended.
    if (job->state_ == QFTP_TPumpJob::kBack) return;
    Worker& w = *workers_[job->worker_];
    // A queued job sits in ready; a waiting one sits in waiting, and its socket stays in epfd
    // until Unregister removes it.
    if (job->state_ == QFTP_TPumpJob::kQueued) {
        w.ready.erase(std::find(w.ready.begin(), w.ready.end(), job));
    } else {
        w.waiting.erase(job->serial_);
    }
    Unregister(w, job);
    --w.jobs;
    job->end_ = QFTP_TPumpJob::kTakenBack;
    job->state_ = QFTP_TPumpJob::kBack;
}

QFTP_TPumpJob::News QFTP_TPumpPool::TakeNews(QFTP_TPumpJob* job) {
    std::lock_guard<std::mutex> lock(mu_);
    QFTP_TPumpJob::News n;
    // The delta since the last call. moved_ 20 MiB with 12 MiB reported gives 8 MiB and brings
    // reported_ to 20 MiB.
    n.moved = job->moved_ - job->reported_;
    job->reported_ = job->moved_;
    // Clearing the flag lets the pump post the next message.
    job->newsPosted_ = false;
    if (job->state_ == QFTP_TPumpJob::kBack) {
        n.end = job->end_;
        n.error = job->error_;
    }
    return n;
}

bool QFTP_TPumpPool::NewsDue(QFTP_TPumpJob* job, bool force) {
    // One message at a time: while one is unanswered, further progress only accumulates in moved_.
    if (job->newsPosted_) return false;
    const int64_t unreported = job->moved_ - job->reported_;
    if (!(force || unreported >= kNewsBytes)) return false;
    job->newsPosted_ = true;
    return true;
}

void QFTP_TPumpPool::Post(const QFTP_TPumpJob& job) {
    loop_.PostFromThread(job.endpoint, platform::Message{job.msgId, job.wParam, 0});
}

void QFTP_TPumpPool::Run(Worker& w) {
    epoll_event evs[64];
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        // Readiness is taken between turns too, so a job that never waits cannot starve the others.
        const int sweep = SweepNews(w);
        // With jobs ready the wait only polls; otherwise it sleeps until an event, a wake or the
        // sweep's deadline, where -1 means no deadline.
        const int timeout = w.ready.empty() ? sweep : 0;
        // The lock is released for the wait so the loop can Start, SetLimit and TakeBack
        // meanwhile.
        lock.unlock();
        int n = epoll_wait(w.epfd, evs, 64, timeout);
        lock.lock();
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == kWakeTag) {
                uint64_t v;
                ssize_t r = read(w.wakefd, &v, sizeof v);
                (void)r;
                continue;
            }
            // A job taken back meanwhile is no longer listed.
            auto it = w.waiting.find(evs[i].data.u64);
            if (it == w.waiting.end()) continue;
            QFTP_TPumpJob* job = it->second;
            w.waiting.erase(it);
            // The event is one-shot, so the job leaves waiting and is pumped again from ready; its
            // epoll entry stays disabled until Wait rearms it.
            job->state_ = QFTP_TPumpJob::kQueued;
            w.ready.push_back(job);
        }
        if (stopping_ || w.ready.empty()) continue;
        QFTP_TPumpJob* job = w.ready.front();
        w.ready.pop_front();
        Pump(w, job, lock);
    }
}

void QFTP_TPumpPool::Pump(Worker& w, QFTP_TPumpJob* job, std::unique_lock<std::mutex>& lock) {
    job->state_ = QFTP_TPumpJob::kBusy;
    int64_t turn = 0;
    for (;;) {
        // Checked before every step, so TakeBack waits for at most one system call.
        if (job->cancel_) return Finish(w, job, QFTP_TPumpJob::kTakenBack, 0);
        const int64_t room = job->limit_ - job->moved_;
        if (room <= 0) return Finish(w, job, QFTP_TPumpJob::kLimit, 0);
        lock.unlock();
        int err = 0;
        QFTP_TPumpJob::End end = QFTP_TPumpJob::kRunning;
        bool short_ = false;
        // Step runs without the lock; while the job is kBusy, only this worker touches its
        // descriptors.
        const long n = Step(job, room, &err, &end, &short_);
        lock.lock();
        // n is -1 when the socket would block and 0 when the step ended the job or failed, so only
        // positive counts are added.
        if (n > 0) {
            job->moved_ += n;
            turn += n;
        }
        if (end != QFTP_TPumpJob::kRunning) return Finish(w, job, end, err);
        if (job->cancel_) return Finish(w, job, QFTP_TPumpJob::kTakenBack, 0);
        if (NewsDue(job, false)) Post(*job);
        // Less than asked: the socket is full (or drained); asking again would only say so.
        if (n < 0 || short_) return Wait(w, job);
        // kSendStep is 4 MiB and kTurnBytes 8 MiB, so after two full sends the job goes to the
        // back of ready.
        if (turn >= kTurnBytes) {
            // Others on this thread get their turn; this job comes round again.
            job->state_ = QFTP_TPumpJob::kQueued;
            w.ready.push_back(job);
            // TakeBack may be waiting for the job to leave kBusy.
            back_.notify_all();
            return;
        }
    }
}

long QFTP_TPumpPool::Step(QFTP_TPumpJob* job, int64_t room, int* err, QFTP_TPumpJob::End* end, bool* short_) {
    for (;;) {
        ssize_t n;
        // Never asks for more than the remaining room, so moved_ cannot pass limit_.
        const int64_t asked = std::min(room, job->kind == QFTP_TPumpJob::kSend ? kSendStep : kReceiveStep);
        if (job->kind == QFTP_TPumpJob::kSend) {
            // A null offset makes sendfile read from, and advance, the file's own position.
            n = sendfile(job->sock, job->file, nullptr, size_t(asked));
            if (n == 0) *end = QFTP_TPumpJob::kEndOfFile;  // the file is shorter than it was
        } else {
            // Bytes go from the socket into the pipe without passing through user space, and the
            // pipe is then drained into the file.
            n = splice(job->sock, nullptr, job->pipeWrite, nullptr, size_t(asked), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) *end = QFTP_TPumpJob::kPeerClosed;
            if (n > 0 && platform::FileWriteFromPipe(job->file, job->pipeRead, long(n)) != long(n)) {
                *err = errno;
                *end = QFTP_TPumpJob::kFileError;
                return 0;  // none of it is known to be in the file
            }
        }
        *short_ = n >= 0 && n < asked;
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        *err = errno;
        *end = QFTP_TPumpJob::kSocketError;
        return 0;
    }
}

void QFTP_TPumpPool::Wait(Worker& w, QFTP_TPumpJob* job) {
    epoll_event ev{};
    // Sends wait for room and receives wait for data or the peer's half-close. EPOLLONESHOT stops
    // repeated events while the job is pumped.
    ev.events = (job->kind == QFTP_TPumpJob::kSend ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.u64 = job->serial_;
    // The first wait adds the socket; later waits rearm the disabled one-shot entry.
    if (epoll_ctl(w.epfd, job->inEpoll_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, job->sock, &ev) != 0)
        return Finish(w, job, QFTP_TPumpJob::kSocketError, errno);
    job->inEpoll_ = true;
    job->state_ = QFTP_TPumpJob::kWaiting;
    w.waiting[job->serial_] = job;
    back_.notify_all();
}

void QFTP_TPumpPool::Finish(Worker& w, QFTP_TPumpJob* job, QFTP_TPumpJob::End end, int error) {
    Unregister(w, job);
    --w.jobs;
    job->end_ = end;
    job->error_ = error;
    job->state_ = QFTP_TPumpJob::kBack;
    // The loop learns of the end unless it is taking the job back itself.
    if (end != QFTP_TPumpJob::kTakenBack && !job->newsPosted_) {
        job->newsPosted_ = true;
        Post(*job);
    }
    back_.notify_all();
}

// A job that waits reports what it moved soon, but not on every wait: a fast
// peer makes the pump wait thousands of times a second.
int QFTP_TPumpPool::SweepNews(Worker& w) {
    bool pending = false;
    for (const auto& [serial, job] : w.waiting) pending |= job->moved_ > job->reported_ && !job->newsPosted_;
    if (!pending) return -1;
    const int64_t now = platform::EventLoop::NowMs();
    // The first pending check opens a kNewsDelayMs (50 ms) window; later rounds return what is
    // left of it as the epoll timeout.
    if (w.sweepAt == 0 || now < w.sweepAt) {
        if (w.sweepAt == 0) w.sweepAt = now + kNewsDelayMs;
        return int(w.sweepAt - now);
    }
    // At the deadline, each waiting job without an unanswered message gets one, even if it moved
    // nothing more.
    for (const auto& [serial, job] : w.waiting)
        if (NewsDue(job, true)) Post(*job);
    w.sweepAt = 0;
    return -1;
}

void QFTP_TPumpPool::Unregister(Worker& w, QFTP_TPumpJob* job) {
    // Jobs that never waited have no epoll entry, and inEpoll_ keeps DEL from being issued twice.
    if (!job->inEpoll_) return;
    epoll_ctl(w.epfd, EPOLL_CTL_DEL, job->sock, nullptr);
    job->inEpoll_ = false;
}
