// Transfer pumps: threads that move the bytes of unthrottled transfers, so
// that data uses every core while the engine stays on one. A pump holds only
// what a job hands it (the data connection's descriptor, the file's, the
// upload pipe's) and only while it holds the job; everything else (hooks,
// counters, replies, closing) stays on the loop, which learns of progress
// through a posted message and takes the job back whenever it must.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"

class QFTP_TPumpPool;

struct QFTP_TPumpJob {
    enum Kind { kSend, kReceive };
    // How a job ended; kRunning while a pump holds it.
    enum End { kRunning, kLimit, kEndOfFile, kPeerClosed, kSocketError, kFileError, kTakenBack };

    // Set before Start and left alone until the job is back.
    Kind kind = kSend;
    int sock = -1;
    int file = -1;                     // send: read from its position; receive: written at its position
    int pipeRead = -1, pipeWrite = -1;  // receive: socket -> pipe -> file
    uint64_t endpoint = 0;             // told of news with message {msgId, wParam}
    uint32_t msgId = 0;
    uintptr_t wParam = 0;

    // Gets the job back from the pump that holds it, if one does.
    void TakeBack();

    // What the loop reads with TakeNews.
    struct News {
        int64_t moved = 0;  // since the last news
        End end = kRunning;
        int error = 0;      // errno of kSocketError / kFileError
    };

private:
    friend class QFTP_TPumpPool;
    enum State { kIdle, kQueued, kBusy, kWaiting, kBack };
    QFTP_TPumpPool* pool_ = nullptr;
    State state_ = kBack;
    int64_t limit_ = 0;     // bytes it may move since Start
    int64_t moved_ = 0;     // bytes moved since Start
    int64_t reported_ = 0;  // of moved_, already taken
    End end_ = kRunning;
    int error_ = 0;
    bool cancel_ = false;
    bool newsPosted_ = false;
    bool inEpoll_ = false;  // registered with its worker's epoll set
    uint64_t serial_ = 0;
    size_t worker_ = 0;
};

class QFTP_TPumpPool {
public:
    // threads 0: one per core.
    QFTP_TPumpPool(platform::EventLoop& loop, int threads);
    ~QFTP_TPumpPool();
    QFTP_TPumpPool(const QFTP_TPumpPool&) = delete;
    QFTP_TPumpPool& operator=(const QFTP_TPumpPool&) = delete;

    int Threads() const { return int(workers_.size()); }
    // Hands the job to a pump, which may move up to limit bytes. The job and its
    // descriptors must stay alive until it has ended (TakeNews says so) or TakeBack returns.
    void Start(QFTP_TPumpJob* job, int64_t limit);
    // Raises the bytes a running job may move in all.
    void SetLimit(QFTP_TPumpJob* job, int64_t limit);
    // Waits at most for the pump's current step: afterwards no pump touches the job.
    void TakeBack(QFTP_TPumpJob* job);
    // Progress since the last call; end is set once the pump has let go of the job.
    QFTP_TPumpJob::News TakeNews(QFTP_TPumpJob* job);
    static bool Holds(const QFTP_TPumpJob* job) { return job->state_ != QFTP_TPumpJob::kBack; }

    // Bytes one pump moves for a job before it lets the others on its thread have a turn.
    static constexpr int64_t kTurnBytes = 8 << 20;
    // Progress is posted every so many bytes, and for a job that waits, after at most kNewsDelayMs.
    static constexpr int64_t kNewsBytes = 8 << 20;
    static constexpr int64_t kNewsDelayMs = 50;

private:
    struct Worker {
        std::thread thread;
        int epfd = -1;
        int wakefd = -1;
        std::deque<QFTP_TPumpJob*> ready;  // kQueued: to be pumped without waiting
        std::unordered_map<uint64_t, QFTP_TPumpJob*> waiting;  // kWaiting, by serial: in epfd
        size_t jobs = 0;  // held by this worker in any state
        int64_t sweepAt = 0;  // monotonic ms: when waiting jobs' progress is posted next
    };
    void Run(Worker& w);
    // Moves bytes until the job must wait, ends, or its turn is over; returns with the lock held.
    void Pump(Worker& w, QFTP_TPumpJob* job, std::unique_lock<std::mutex>& lock);
    // One system call's move; short_: it moved less than asked.
    long Step(QFTP_TPumpJob* job, int64_t room, int* err, QFTP_TPumpJob::End* end, bool* short_);
    void Finish(Worker& w, QFTP_TPumpJob* job, QFTP_TPumpJob::End end, int error);
    void Wait(Worker& w, QFTP_TPumpJob* job);
    // Posts the progress of waiting jobs that have not told it yet; returns the epoll timeout.
    int SweepNews(Worker& w);
    void Unregister(Worker& w, QFTP_TPumpJob* job);
    void Wake(Worker& w);
    // Called with the lock held; posting happens after it is released.
    bool NewsDue(QFTP_TPumpJob* job, bool force);
    void Post(const QFTP_TPumpJob& job);

    platform::EventLoop& loop_;
    std::mutex mu_;
    std::condition_variable back_;  // a job left kBusy
    std::vector<std::unique_ptr<Worker>> workers_;
    uint64_t nextSerial_ = 1;
    bool stopping_ = false;
};
