#include "toolkit/stop_signals.h"

#include <atomic>
#include <chrono>

namespace kelvane::toolkit {

namespace {

// Lock-free, so the platform's signal handler may count.
std::atomic<int> stopRequests{0};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

void countStopRequest() {
    int seen = stopRequests.load();
    while (seen < 2 && !stopRequests.compare_exchange_weak(seen, seen + 1)) {
    }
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopped()) {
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
