// One thread that makes state durable off the threads that produce it, so that no readout waits
// for the disk: jobs run in turn, in the order given. Whoever gives a job bounds how many of its
// own wait (the energy keeping has at most one save per analyzer in flight).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvane::agent {

class StateWriter {
  public:
    StateWriter();
    ~StateWriter(); // runs what waits, then ends
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    void submit(std::function<void()> job);
    // Returns once every job given before has run.
    void drain();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false; // a job taken off the queue is running
    bool ending_ = false;
    std::thread thread_;
};

} // namespace kelvane::agent
