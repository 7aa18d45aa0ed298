// One thread that runs slow work (mail, web requests, programs) in the order
// it was handed over, with a bounded queue. Each task returns what the owner
// is to do with its outcome; that runs on the owner's loop, never here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class EventLoop;

class TaskWorker {
public:
    using Completion = std::function<void()>;
    // cancel turns true when the owner stops waiting: a task should end soon.
    using Task = std::function<Completion(const std::atomic<bool>& cancel)>;

    TaskWorker(EventLoop& loop, size_t maxQueued);
    ~TaskWorker();  // as Stop(0)
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // False when the queue is full or the worker stopped: the task is dropped.
    bool Submit(Task task);
    // Waits up to graceMs for the queued tasks, running their completions here,
    // then cancels what is left, joins and runs the completions that arrived.
    // Tasks not started by then are dropped; the number dropped is returned.
    size_t Stop(int graceMs);
    size_t Queued() const;
    bool Stopped() const;
    size_t MaxQueued() const { return maxQueued_; }

private:
    struct Shared;
    void Run();
    static void RunCompletions(Shared& s);

    EventLoop& loop_;
    const size_t maxQueued_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace platform
