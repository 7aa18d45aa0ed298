// Threads that compute HASH digests, so the loop never reads a whole file. A
// job owns the open file and its answer; the loop hands it over, hears of the
// end through a posted message and reads the answer then. A job whose session
// went away is cancelled and its message finds nobody.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/qftp_hash.h"
#include "platform/event_loop.h"

struct QFTP_THashJob {
    QFTP_THashJob() = default;
    ~QFTP_THashJob();
    QFTP_THashJob(const QFTP_THashJob&) = delete;
    QFTP_THashJob& operator=(const QFTP_THashJob&) = delete;

    // Set before Start and left alone until the message arrives.
    int file = -1;  // owned: closed with the job
    QFTP_THashAlgo algo = QFTP_hashSHA256;
    int64_t start = 0, length = 0;
    // The answer: the digest in hex, or the errno of the read that failed
    // (EIO when the file ended early).
    std::string hex;
    int error = 0;
    // The loop lost interest: the worker stops at its next block.
    std::atomic<bool> cancel{false};
};

class QFTP_THashPool {
public:
    // threads 0: one per core.
    QFTP_THashPool(platform::EventLoop& loop, int threads);
    ~QFTP_THashPool();  // cancels what waits or runs, and joins
    QFTP_THashPool(const QFTP_THashPool&) = delete;
    QFTP_THashPool& operator=(const QFTP_THashPool&) = delete;

    // Computes the job's digest, then posts done to endpoint.
    void Start(std::shared_ptr<QFTP_THashJob> job, uint64_t endpoint, platform::Message done);

    // One job's work, on the calling thread.
    static void Compute(QFTP_THashJob& job);

private:
    struct Item {
        std::shared_ptr<QFTP_THashJob> job;
        uint64_t endpoint;
        platform::Message done;
    };
    void Work();

    platform::EventLoop& loop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::vector<std::shared_ptr<QFTP_THashJob>> running_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
