// The seam between the protocol code and a serial port. One link is current for the process;
// a platform backend (Windows COM port, POSIX terminal) or a test link installs itself here.
#pragma once

#include <cstdint>

namespace kelvane {

struct SerialLink {
    // Writes count bytes and returns when done or failed; the number written.
    std::int32_t (*write)(void* context, const std::uint8_t* bytes, std::int32_t count);
    // Waits at most readWaitMs for a line feed, then takes what has arrived (0..capacity bytes);
    // bytes beyond capacity stay for the next read.
    std::int32_t (*read)(void* context, std::uint8_t* buffer, std::int32_t capacity);
    void* context;
};

inline constexpr std::uint32_t kReadWaitMs = 500;

// Makes link the current one; nullptr means no port (writes and reads return 0).
void setSerialLink(const SerialLink* link);
const SerialLink* currentSerialLink();

std::int32_t serialWrite(const std::uint8_t* bytes, std::int32_t count);
std::int32_t serialRead(std::uint8_t* buffer, std::int32_t capacity);

// A 32-bit millisecond counter that wraps; the difference of two readings taken as unsigned
// 32-bit is the elapsed time. The default counts from a monotonic clock.
using TickFn = std::uint32_t (*)();
void setTickSource(TickFn source); // nullptr restores the default
std::uint32_t tickCount();

} // namespace kelvane
