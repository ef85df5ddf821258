// The built-in simulated analyzer on a line in memory, paced in real time like the wire: for
// `--simulate` where the system has no pseudo-terminals (Windows). It keeps the serial seam's
// contract as a port does, on the calling thread, with no thread of its own:
//   - a command is complete once its last character would have arrived (a write returns at
//     once, as the driver queues it); the reply starts then, or when the previous reply has
//     left, if later, and its characters arrive one by one at the line rate;
//   - a read waits, in real time, until a line feed has arrived, capacity bytes have arrived,
//     or the line's read wait has passed, and takes what has arrived by then; bytes beyond
//     capacity stay for the next read;
//   - discarding input drops what has arrived, not what is still on the wire.
#pragma once

#include "serial/port_settings.h"
#include "serial/serial_link.h"
#include "sim/analyzer_model.h"

#include <chrono>
#include <cstdint>
#include <deque>

namespace kelvane::sim {

class SimulatedLine {
  public:
    // An analyzer with its own values (seed), on a line with the rate and framing of settings.
    SimulatedLine(PortSettings settings, std::uint32_t seed);
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    // Valid while the line lives; to be used from one thread at a time.
    const SerialLink& link() const { return link_; }
    AnalyzerModel& model() { return model_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Arriving {
        Clock::time_point at;
        std::uint8_t byte;
    };

    static std::int32_t writeThunk(void* context, const std::uint8_t* bytes, std::int32_t count);
    static std::int32_t readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity);
    static void discardThunk(void* context);

    AnalyzerModel model_;
    Clock::duration characterTime_;
    Clock::duration readWait_;
    Clock::time_point commandsArrive_{}; // when the last command written has fully arrived
    Clock::time_point repliesLeave_{};   // when the last reply's last character arrives
    std::deque<Arriving> incoming_;      // the replies, each byte with its arrival time
    SerialLink link_;
};

} // namespace kelvane::sim
