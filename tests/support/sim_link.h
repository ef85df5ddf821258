// A serial link that talks straight to an in-process AnalyzerModel, with a virtual clock that
// runs at the wire's pace: a write costs its characters' time, a reply its characters' time, and
// a read that finds no line feed costs the full read wait. Time limits (the busy limit, the read
// wait) therefore act as on a real line, without real waiting.
#pragma once

#include "serial/serial_link.h"
#include "sim/analyzer_model.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace kelvane::test {

struct SimLinkOptions {
    std::uint32_t baudRate = 9600;
    std::uint32_t bitsPerCharacter = 10; // 7E1
    std::uint32_t startTick = 0;         // e.g. just below 2^32 to cross the counter's wrap
};

// While it lives, the link is the current serial link and its clock the tick source on the
// thread that made it. The model must outlive the link.
class SimLink {
  public:
    explicit SimLink(sim::AnalyzerModel& model, SimLinkOptions options = {});
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Every write in order.
    const std::vector<std::vector<std::uint8_t>>& writes() const;
    // Milliseconds of virtual time since the link was made.
    std::uint64_t elapsedMs() const;

  private:
    static std::int32_t writeThunk(void* context, const std::uint8_t* bytes, std::int32_t count);
    static std::int32_t readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity);
    static void discardThunk(void* context);
    static std::uint32_t tickThunk(void* context);
    void advance(std::uint64_t characters);

    sim::AnalyzerModel& model_;
    SimLinkOptions options_;
    std::deque<std::uint8_t> input_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::uint64_t elapsedMicroseconds_ = 0;

    // Declared last: installed once the link is whole, put back first.
    SerialLink link_{
        .write = writeThunk, .read = readThunk, .discardInput = discardThunk, .context = this};
    ScopedSerialLink linkGuard_{&link_};
    ScopedTickSource tickGuard_{{.now = tickThunk, .context = this}};
};

} // namespace kelvane::test
