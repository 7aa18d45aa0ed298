/*
 * Runs name lookups one at a time on a single detached worker thread and returns each result
 * through the event loop. Start queues a job and starts the worker on first use. The worker
 * resolves without holding the lock, files the result under its handle in done, and posts (msgId,
 * handle, error) to the endpoint. The owner then collects the names with Take, or drops the
 * request at any stage with Cancel.
 */
#include "platform/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net_address.h"
#include "platform/socket_api.h"

namespace platform {

struct Resolver::Shared {
    struct Job {
        unsigned handle;
        std::string text;
        bool reverse;
        uint64_t endpoint;
        uint32_t msgId;
    };
    EventLoop* loop;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::set<unsigned> pending;  // started and not cancelled
    std::map<unsigned, LookupResult> done;
    bool stop = false;
    bool running = false;
    unsigned next = 1;
};

namespace {

// NI_NAMEREQD makes a reverse lookup fail instead of returning the numeric form when no name
// exists. EAI_AGAIN maps to the retryable WSATRY_AGAIN, and any other failure maps to
// WSAHOST_NOT_FOUND.
LookupResult RunLookup(const std::string& text, bool reverse) {
    LookupResult r;
    if (!reverse) {
        r.error = LookupHost(text, &r.names);
        return r;
    }
    const std::optional<NetAddress> sa = NetAddress::Parse(text);
    if (!sa) {
        r.error = WSAEINVAL;
        return r;
    }
    char host[NI_MAXHOST];
    int rc = getnameinfo(sa->Raw(), sa->RawLength(), host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        r.error = rc == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND;
        return r;
    }
    r.names.push_back(host);
    return r;
}

// The worker owns a reference to the shared state, so a loop that ends while a
// slow lookup is running does not wait for it.
void Worker(std::shared_ptr<Resolver::Shared> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
        if (s->stop) return;
        auto job = s->jobs.front();
        s->jobs.pop_front();
        if (!s->pending.count(job.handle)) continue;
        // Unlocked during the lookup so that Start, Cancel and Take are not held up by a slow
        // resolver.
        lock.unlock();
        LookupResult r = RunLookup(job.text, job.reverse);
        lock.lock();
        if (s->stop) return;
        if (!s->pending.erase(job.handle)) continue;  // cancelled meanwhile
        int err = r.error;
        s->done[job.handle] = std::move(r);
        s->loop->PostFromThread(job.endpoint, Message{job.msgId, job.handle, err});
    }
}

}  // namespace

Resolver::Resolver(EventLoop& loop) : shared_(std::make_shared<Shared>()) { shared_->loop = &loop; }

// Does not join the worker, which may be inside a lookup. It returns at its next wake, and Shared
// is freed with its last reference.
Resolver::~Resolver() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.notify_all();
}

unsigned Resolver::Start(const std::string& text, bool reverse, uint64_t endpoint, uint32_t msgId) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    unsigned h = shared_->next++;
    // Skips 0 on wrap-around, which keeps handles nonzero.
    if (shared_->next == 0) shared_->next = 1;
    shared_->pending.insert(h);
    shared_->jobs.push_back(Shared::Job{h, text, reverse, endpoint, msgId});
    if (!shared_->running) {
        shared_->running = true;
        std::thread(Worker, shared_).detach();
    }
    shared_->cv.notify_one();
    return h;
}

unsigned Resolver::StartForward(const std::string& host, uint64_t endpoint, uint32_t msgId) {
    return Start(host, false, endpoint, msgId);
}

unsigned Resolver::StartReverse(const std::string& addr, uint64_t endpoint, uint32_t msgId) {
    return Start(addr, true, endpoint, msgId);
}

// Erasing from both covers every stage: a queued or running job is dropped by the worker, a stored
// result is discarded, and Take then returns false.
void Resolver::Cancel(unsigned handle) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->pending.erase(handle);
    shared_->done.erase(handle);
}

bool Resolver::Take(unsigned handle, LookupResult* out) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->done.find(handle);
    if (it == shared_->done.end()) return false;
    *out = std::move(it->second);
    shared_->done.erase(it);
    return true;
}

}  // namespace platform
