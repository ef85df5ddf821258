/*
 * Runs the analyzer model behind a SerialLink whose static callbacks get the object back through
 * the context pointer. A write hands the command to the model at once and queues the reply bytes
 * with arrival times in the future; reads and discards take only bytes that are due. Arrival times
 * never decrease along the queue, so both can stop at the first byte that is not due.
 */
#include "sim/simulated_line.h"

#include <algorithm>
#include <thread>

namespace kelvane::sim {

// Dividing as double keeps the fraction: 10 bits at 9600 baud take about 1.04 ms. link_ holds
// this, so the object must not move.
SimulatedLine::SimulatedLine(PortSettings settings, std::uint32_t seed)
    : model_(AnalyzerOptions{.seed = seed}),
      characterTime_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bitsPerCharacter(settings)) /
                                        lineParametersFromSettings(settings).baudRate))),
      readWait_(std::chrono::milliseconds(readWaitMs(settings))), link_{.write = writeThunk,
                                                                        .read = readThunk,
                                                                        .discardInput =
                                                                            discardThunk,
                                                                        .context = this} {}

std::int32_t SimulatedLine::writeThunk(void* context, const std::uint8_t* bytes,
                                       std::int32_t count) {
    auto& self = *static_cast<SimulatedLine*>(context);
    // Characters follow each other on the wire: a write behind an earlier one starts after it.
    const Clock::time_point now = Clock::now();
    self.commandsArrive_ = std::max(now, self.commandsArrive_) + count * self.characterTime_;
    const std::vector<std::uint8_t> reply =
        self.model_.receive(bytes, static_cast<std::size_t>(count));
    // A reply waits for both the end of its command and the end of the reply before it.
    Clock::time_point at = std::max(self.commandsArrive_, self.repliesLeave_);
    for (const std::uint8_t byte : reply) {
        at += self.characterTime_;
        self.incoming_.push_back({at, byte});
    }
    if (!reply.empty()) {
        self.repliesLeave_ = at;
    }
    return count;
}

std::int32_t SimulatedLine::readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    auto& self = *static_cast<SimulatedLine*>(context);
    // The read ends at the first of: the line feed's arrival, the arrival of the byte that fills
    // the buffer, the end of the read wait.
    Clock::time_point end = Clock::now() + self.readWait_;
    std::int32_t index = 0;
    for (const Arriving& arriving : self.incoming_) {
        if (arriving.at >= end) {
            break;
        }
        ++index;
        if (arriving.byte == '\n' || index == capacity) {
            end = arriving.at;
            break;
        }
    }
    std::this_thread::sleep_until(end);
    std::int32_t taken = 0;
    // The test includes end itself, so the line feed or the filling byte that set end is taken
    // too.
    while (taken < capacity && !self.incoming_.empty() && self.incoming_.front().at <= end) {
        buffer[taken++] = self.incoming_.front().byte;
        self.incoming_.pop_front();
    }
    return taken;
}

void SimulatedLine::discardThunk(void* context) {
    auto& self = *static_cast<SimulatedLine*>(context);
    const Clock::time_point now = Clock::now();
    while (!self.incoming_.empty() && self.incoming_.front().at <= now) {
        self.incoming_.pop_front();
    }
}

} // namespace kelvane::sim
