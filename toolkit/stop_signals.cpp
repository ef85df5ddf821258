/*
 * Keeps the process-wide counts of stop and reopen requests and gives them their meaning. Platform
 * handlers raise the counts; StopSignals reads them and sleeps through sleepUntilStopRequest.
 */
#include "toolkit/stop_signals.h"

#include <atomic>
#include <chrono>

namespace kelvane::toolkit {

namespace {

// Lock-free, so the platform's signal handler may count.
std::atomic<int> stopRequests{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<long> reopenRequests{0}; // only ever counted up
static_assert(std::atomic<long>::is_always_lock_free);

} // namespace

void countStopRequest() {
    int seen = stopRequests.load();
    // A failed exchange reloads seen, so the limit is tested again and the count never passes 2.
    while (seen < 2 && !stopRequests.compare_exchange_weak(seen, seen + 1)) {
    }
}

void countReopenRequest() {
    ++reopenRequests;
}

long reopenRequestCount() {
    return reopenRequests.load();
}

// Compares the running count with the one last taken: going from 3 to 5 gives true once, then
// false.
bool StopSignals::takeReopenRequest() {
    const long seen = reopenRequests.load();
    const bool requested = seen != reopensTaken_;
    reopensTaken_ = seen;
    return requested;
}

void clearStopRequests() {
    stopRequests = 0;
}

bool StopSignals::stopped() const {
    return stopRequests.load() != 0;
}

bool StopSignals::abandoned() const {
    return stopAbandonRequested();
}

bool stopAbandonRequested() {
    return stopRequests.load() >= 2;
}

bool StopSignals::wait(std::int64_t ms) const {
    // The deadline is fixed once, so early wake-ups do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopped()) {
        // The request is not taken here; until takeReopenRequest is called, further waits return
        // at once.
        if (reopenRequests.load() != reopensTaken_) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return true;
        }
        sleepUntilStopRequest(left);
    }
    return false;
}

} // namespace kelvane::toolkit
