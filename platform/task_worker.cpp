/*
 * Runs submitted tasks one at a time on a private thread and carries their completions back to an
 * event loop. Submit, the thread and Stop share one Shared block under its mutex: the queue, a
 * busy flag, the finished completions and the stopping and cancel flags. After each task that
 * returns a completion, the thread posts a wake-up to the loop that holds only a weak_ptr. A
 * wake-up arriving after the worker is gone therefore does nothing. Once Stop has begun, Submit
 * refuses every task.
 */
#include "platform/task_worker.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "platform/event_loop.h"

namespace platform {

// Lives as long as the worker or a posted wake-up that still refers to it.
struct TaskWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;  // the thread: a task or the stop
    std::condition_variable idle;  // Stop: a task ended
    std::deque<Task> queue;
    std::vector<Completion> done;
    bool busy = false;
    bool stopping = false;
    std::atomic<bool> cancel{false};
};

TaskWorker::TaskWorker(EventLoop& loop, size_t maxQueued)
    : loop_(loop), maxQueued_(maxQueued), shared_(std::make_shared<Shared>()) {
    // Signals are the loop's (read through its signalfd): the thread starts with all of them
    // blocked, so none is ever delivered to it, not even before it runs.
    sigset_t all, old;
    sigfillset(&all);
    // The mask is set around thread creation because a new thread inherits it; the caller's own
    // mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TaskWorker::~TaskWorker() { Stop(0); }

bool TaskWorker::Submit(Task task) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Fails as soon as stopping is set, even during Stop's grace period.
    if (shared_->stopping || shared_->queue.size() >= maxQueued_) return false;
    shared_->queue.push_back(std::move(task));
    shared_->wake.notify_one();
    return true;
}

size_t TaskWorker::Queued() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // The running task counts as queued too.
    return shared_->queue.size() + (shared_->busy ? 1 : 0);
}

bool TaskWorker::Stopped() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stopping;
}

void TaskWorker::Run() {
    Shared& s = *shared_;
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
            // The thread exits when stopping with an empty queue, or once cancel is set even with
            // tasks still queued. During a grace period the queue keeps draining.
            if (s.queue.empty() || s.cancel) return;
            task = std::move(s.queue.front());
            s.queue.pop_front();
            s.busy = true;
        }
        Completion c;
        try {
            c = task(s.cancel);
        } catch (...) {
        }
        // c stays empty when the task threw, since the exception is swallowed, and then nothing is
        // posted.
        const bool any = bool(c);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.busy = false;
            if (any) s.done.push_back(std::move(c));
            s.idle.notify_all();
        }
        if (any) {
            std::weak_ptr<Shared> weak = shared_;
            // One wake-up is posted per completion. RunCompletions swaps the whole list out, so
            // later wake-ups may find it empty.
            loop_.PostTaskFromThread([weak] {
                if (auto alive = weak.lock()) RunCompletions(*alive);
            });
        }
    }
}

void TaskWorker::RunCompletions(Shared& s) {
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Swapping under the lock and calling outside it lets a completion take the mutex again,
        // for example to submit new work.
        done.swap(s.done);
    }
    for (Completion& c : done) c();
}

size_t TaskWorker::Stop(int graceMs) {
    Shared& s = *shared_;
    // A second Stop finds the thread already joined and returns 0.
    if (!thread_.joinable()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.stopping = true;
        s.wake.notify_all();
        // A graceMs of 0, as from the destructor, skips the wait. Otherwise each ended task wakes
        // this loop, which runs the completions gathered so far here, on the caller's thread.
        while (graceMs > 0 && (s.busy || !s.queue.empty())) {
            if (s.idle.wait_until(lock, deadline) == std::cv_status::timeout) break;
            lock.unlock();
            RunCompletions(s);
            lock.lock();
        }
        // Set after the grace period, so the running task can end early and the thread leaves
        // without taking another.
        s.cancel = true;
        s.wake.notify_all();
    }
    thread_.join();
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        dropped = s.queue.size();
        s.queue.clear();
    }
    RunCompletions(s);
    return dropped;
}

}  // namespace platform
