/*
 * Computes HASH jobs on worker threads. Start queues an item and wakes one worker; that worker
 * moves the job to running_, reads the range in 1 MiB blocks, then posts the done message unless
 * the job was cancelled. mutex_ guards queue_, running_ and stop_; the destructor cancels every
 * queued and running job and joins.
 */
#include "ftp/qftp_hashpool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr size_t kBlockBytes = 1 << 20;

}  // namespace

QFTP_THashJob::~QFTP_THashJob() {
    if (file >= 0) close(file);
}

QFTP_THashPool::QFTP_THashPool(platform::EventLoop& loop, int threads) : loop_(loop) {
    // hardware_concurrency may report 0; the max still gives one thread.
    if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // Signals stay with the loop's thread (it reads them through a signalfd).
    sigset_t all, old;
    sigfillset(&all);
    // New threads inherit the caller's mask, so the workers start with every signal blocked, and
    // the caller's own mask comes back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

QFTP_THashPool::~QFTP_THashPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (Item& i : queue_) i.job->cancel = true;
        for (auto& j : running_) j->cancel = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void QFTP_THashPool::Start(std::shared_ptr<QFTP_THashJob> job, uint64_t endpoint, platform::Message done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(job), endpoint, done});
    }
    wake_.notify_one();
}

void QFTP_THashPool::Compute(QFTP_THashJob& job) {
    QFTP_TDigest digest(job.algo);
    std::unique_ptr<char[]> buf(new char[kBlockBytes]);
    // pread uses explicit offsets, so the file's own position is never used or moved.
    int64_t pos = job.start, left = job.length;
    while (left > 0) {
        if (job.cancel) return;
        const ssize_t n = pread(job.file, buf.get(), size_t(std::min<int64_t>(left, kBlockBytes)), pos);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes before length is reached means the file ended early: a 60-byte file
        // with length 100 reads 60 and then 0, giving EIO.
        if (n <= 0) {
            job.error = n < 0 ? errno : EIO;
            return;
        }
        digest.Update(buf.get(), size_t(n));
        pos += n;
        left -= n;
    }
    job.hex = digest.HexFinal();
}

void QFTP_THashPool::Work() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // stop_ wins over a non-empty queue, so jobs still waiting are never computed.
            if (stop_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // The job stays reachable here, so the destructor can cancel it while it is computed
            // outside the lock.
            running_.push_back(item.job);
        }
        try {
            Compute(*item.job);
        } catch (const std::exception&) {
            // Covers both a failed digest setup and a failed block allocation.
            item.job->error = ENOMEM;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(std::find(running_.begin(), running_.end(), item.job));
        }
        // The loop reads the answer only after this message, which the loop's queue lock orders after it.
        if (!item.job->cancel) loop_.PostFromThread(item.endpoint, item.done);
    }
}
