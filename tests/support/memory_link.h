// An in-memory serial link for tests: what plays the analyzer answers each write, the replies
// wait in an input queue, and a fake tick counter advances on every read so that time limits
// and a wrap of the counter show without real waiting.
#pragma once

#include "serial/serial_link.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// While it lives, the link is the current serial link and its counter the tick source on the
// thread that made it.
class MemoryLink {
  public:
    // Returns the bytes that the other end sends back for one write (possibly none).
    using Responder = std::function<Bytes(const Bytes& written)>;

    MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    // Scripted replies, one per write in order; a write after the script is used up gets none.
    // A responder, when set, answers instead.
    void script(std::vector<Bytes> replies);
    void setResponder(Responder responder);
    // Bytes that arrive without a write (e.g. late ones); they queue behind what is waiting.
    void deliver(const Bytes& bytes);

    // At most this many bytes of each write go out (negative: all); a short write gets no reply.
    void limitWrites(std::int32_t maxBytes);

    void setTick(std::uint32_t now);
    void setTickPerRead(std::uint32_t step);
    std::uint32_t tick() const;

    // Every write in order, as far as it went out.
    const std::vector<Bytes>& writes() const;
    std::int32_t readCount() const;
    std::size_t pendingBytes() const;
    // For each discard of the input, how many writes had been made before it.
    const std::vector<std::size_t>& discardedAfterWrites() const { return discardedAfterWrites_; }

  private:
    static std::int32_t writeThunk(void* context, const std::uint8_t* bytes, std::int32_t count);
    static std::int32_t readThunk(void* context, std::uint8_t* buffer, std::int32_t capacity);
    static void discardThunk(void* context);
    static std::uint32_t tickThunk(void* context);

    std::deque<Bytes> script_;
    Responder responder_;
    std::deque<std::uint8_t> input_;
    std::vector<Bytes> writes_;
    std::int32_t writeLimit_ = -1;
    std::int32_t reads_ = 0;
    std::vector<std::size_t> discardedAfterWrites_;
    std::uint32_t tick_ = 0;
    std::uint32_t tickPerRead_ = 0;

    // Declared last: installed once the link is whole, put back first.
    SerialLink link_{
        .write = writeThunk, .read = readThunk, .discardInput = discardThunk, .context = this};
    ScopedSerialLink linkGuard_{&link_};
    ScopedTickSource tickGuard_{{.now = tickThunk, .context = this}};
};

} // namespace kelvane::test
