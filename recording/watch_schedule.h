// The schedule of watch: readouts start on a fixed grid of the interval. A readout that ran past
// the next slot is followed by the next one at once, and the slots it missed are skipped, so the
// grid goes on where it was.
#pragma once

#include <chrono>

namespace kelvane::recording {

using ScheduleClock = std::chrono::steady_clock;

struct NextReadout {
    ScheduleClock::time_point start; // when the next readout begins (now or later)
    ScheduleClock::time_point slot;  // the grid slot it stands for
};

// slot is the grid slot of the readout that just ended, now the time it ended; interval > 0.
constexpr NextReadout nextReadout(ScheduleClock::time_point slot, ScheduleClock::duration interval,
                                  ScheduleClock::time_point now) {
    const ScheduleClock::time_point next = slot + interval;
    if (next >= now) {
        return {next, next};
    }
    // Overran: start at once, standing for the latest slot that has passed.
    const auto missed = (now - next) / interval;
    return {now, next + missed * interval};
}

} // namespace kelvane::recording
