/*
 * Joins the serial link to an AnalyzerModel through static thunks that get their SimLink back from
 * the context pointer. A write runs the model at once and queues its reply in input_, reads drain
 * that queue, and both move the virtual clock that tickThunk() reports.
 */
#include "tests/support/sim_link.h"

#include <algorithm>

namespace kelvane::test {

SimLink::SimLink(sim::AnalyzerModel& model, SimLinkOptions options)
    : model_(model), options_(options) {}

const std::vector<std::vector<std::uint8_t>>& SimLink::writes() const {
    return writes_;
}

std::uint64_t SimLink::elapsedMs() const {
    return elapsedMicroseconds_ / 1000;
}

void SimLink::advance(std::uint64_t characters) {
    if (options_.baudRate != 0) {
        // Microseconds, rounded down once per call: at 9600 baud and 10 bits, one character costs
        // 1041 and ten in one call cost 10416. A baud rate of 0 makes characters cost no time.
        elapsedMicroseconds_ +=
            characters * options_.bitsPerCharacter * 1000000 / options_.baudRate;
    }
}

std::int32_t SimLink::writeThunk(void* context, const std::uint8_t* bytes, std::int32_t count) {
    auto& self = *static_cast<SimLink*>(context);
    self.writes_.emplace_back(bytes, bytes + count);
    self.advance(static_cast<std::uint64_t>(count));
    // The reply is queued before the write returns, but its time is charged only when it is read.
    const std::vector<std::uint8_t> reply =
        self.model_.receive(bytes, static_cast<std::size_t>(count));
    self.input_.insert(self.input_.end(), reply.begin(), reply.end());
    return count;
}

std::int32_t SimLink::readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    auto& self = *static_cast<SimLink*>(context);
    const auto lineFeed = std::find(self.input_.begin(), self.input_.end(), std::uint8_t{0x0A});
    if (lineFeed == self.input_.end()) {
        self.elapsedMicroseconds_ += std::uint64_t{kReadWaitMs} * 1000; // waited in vain
    } else {
        self.advance(static_cast<std::uint64_t>(lineFeed - self.input_.begin() + 1));
    }
    // The whole reply has arrived by then; bytes beyond capacity stay for the next read.
    const auto taken = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(capacity, 0)), self.input_.size()));
    // A negative capacity was raised to 0 before the unsigned cast, where it would have become
    // huge.
    std::copy_n(self.input_.begin(), taken, buffer);
    self.input_.erase(self.input_.begin(), self.input_.begin() + taken);
    return taken;
}

void SimLink::discardThunk(void* context) {
    static_cast<SimLink*>(context)->input_.clear();
}

std::uint32_t SimLink::tickThunk(void* context) {
    // With startTick 4294967290 and 10 ms elapsed, the sum 4294967300 becomes tick 4.
    const auto& self = *static_cast<const SimLink*>(context);
    // Wraps as the platform's counter does.
    return static_cast<std::uint32_t>(self.options_.startTick + self.elapsedMs());
}

} // namespace kelvane::test
