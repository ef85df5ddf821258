#include "serial/serial_link.h"

#include <algorithm>
#include <chrono>

namespace kelvane {

namespace {

// The one link of the process; only the program's one thread uses it.
const SerialLink* currentLink = nullptr;

std::uint32_t steadyMilliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Truncated to 32 bits, as the platform's tick counter wraps.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TickFn tickSource = steadyMilliseconds;

} // namespace

void setSerialLink(const SerialLink* link) {
    currentLink = link;
}

const SerialLink* currentSerialLink() {
    return currentLink;
}

std::int32_t serialWrite(const std::uint8_t* bytes, std::int32_t count) {
    if (currentLink == nullptr || currentLink->write == nullptr || count <= 0) {
        return 0;
    }
    return std::clamp(currentLink->write(currentLink->context, bytes, count), 0, count);
}

std::int32_t serialRead(std::uint8_t* buffer, std::int32_t capacity) {
    if (currentLink == nullptr || currentLink->read == nullptr || capacity <= 0) {
        return 0;
    }
    // Callers size their buffers by capacity; a link never reports more than that.
    return std::clamp(currentLink->read(currentLink->context, buffer, capacity), 0, capacity);
}

void setTickSource(TickFn source) {
    tickSource = source != nullptr ? source : steadyMilliseconds;
}

std::uint32_t tickCount() {
    return tickSource();
}

} // namespace kelvane
