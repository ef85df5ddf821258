/*
 * Runs submitted jobs one at a time on a thread of its own, first in, first out. The queue and
 * both flags are shared under one mutex, and a single condition variable serves the worker as well
 * as those waiting in drain.
 */
#include "agent/state_writer.h"

namespace kelvane::agent {

StateWriter::StateWriter() : thread_([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void StateWriter::submit(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // Wakes all, because a waiter in drain could otherwise take the only wake-up meant for the
    // worker.
    changed_.notify_all();
}

void StateWriter::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void StateWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !jobs_.empty() || ending_; });
        // Ending counts only once the queue is empty, so waiting jobs still run.
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        // Unlocked while the job runs, so submit never waits for it.
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

} // namespace kelvane::agent
