// The seam between the protocol code and a serial port. Each thread has its own current link and
// tick source, so one readout per analyzer can run on its own thread with no lock around the
// protocol. A platform backend (Windows COM port, POSIX terminal) or a test link is installed
// through a guard that puts back what was current before.
#pragma once

#include <cstdint>

namespace kelvane {

struct SerialLink {
    // Writes count bytes and returns when done or failed; the number written.
    std::int32_t (*write)(void* context, const std::uint8_t* bytes, std::int32_t count);
    // Waits at most the port's read wait for a line feed, then takes what has arrived
    // (0..capacity bytes); bytes beyond capacity stay for the next read.
    std::int32_t (*read)(void* context, std::uint8_t* buffer, std::int32_t capacity);
    // Empties what the receive side holds; may be nullptr where nothing can be held back.
    void (*discardInput)(void* context);
    void* context;
};

inline constexpr std::uint32_t kReadWaitMs = 500;

// A 32-bit millisecond counter that wraps; the difference of two readings taken as unsigned
// 32-bit is the elapsed time.
struct TickSource {
    std::uint32_t (*now)(void* context);
    void* context;
};

// Makes link this thread's current one while the guard lives (nullptr: no port, writes and
// reads return 0); the link must outlive the guard.
class [[nodiscard]] ScopedSerialLink {
  public:
    explicit ScopedSerialLink(const SerialLink* link);
    ~ScopedSerialLink();
    ScopedSerialLink(const ScopedSerialLink&) = delete;
    ScopedSerialLink& operator=(const ScopedSerialLink&) = delete;

  private:
    const SerialLink* previous_;
};

// Makes source this thread's tick source while the guard lives (a source without a function:
// the default, a monotonic clock).
class [[nodiscard]] ScopedTickSource {
  public:
    explicit ScopedTickSource(TickSource source);
    ~ScopedTickSource();
    ScopedTickSource(const ScopedTickSource&) = delete;
    ScopedTickSource& operator=(const ScopedTickSource&) = delete;

  private:
    TickSource previous_;
};

// Through this thread's current link.
std::int32_t serialWrite(const std::uint8_t* bytes, std::int32_t count);
std::int32_t serialRead(std::uint8_t* buffer, std::int32_t capacity);
void serialDiscardInput();

std::uint32_t tickCount();

} // namespace kelvane
