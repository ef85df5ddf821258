/*
 * Passes writes, reads, discards and clock readings to the link and tick source that are current
 * on the calling thread. Each guard saves the current value before replacing it and puts it back
 * when destroyed, so nested guards must end in reverse order, on the thread that created them.
 */
#include "serial/serial_link.h"

#include <algorithm>
#include <chrono>

namespace kelvane {

namespace {

std::uint32_t steadyMilliseconds(void*) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Truncated to 32 bits, as the platform's tick counter wraps.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

thread_local const SerialLink* currentLink = nullptr;
thread_local TickSource currentTickSource{steadyMilliseconds, nullptr};

} // namespace

ScopedSerialLink::ScopedSerialLink(const SerialLink* link) : previous_(currentLink) {
    currentLink = link;
}

ScopedSerialLink::~ScopedSerialLink() {
    currentLink = previous_;
}

ScopedTickSource::ScopedTickSource(TickSource source) : previous_(currentTickSource) {
    // A source without a function is replaced here, which lets tickCount call now without a null
    // check.
    currentTickSource = source.now != nullptr ? source : TickSource{steadyMilliseconds, nullptr};
}

ScopedTickSource::~ScopedTickSource() {
    currentTickSource = previous_;
}

std::int32_t serialWrite(const std::uint8_t* bytes, std::int32_t count) {
    if (currentLink == nullptr || currentLink->write == nullptr || count <= 0) {
        return 0;
    }
    // A negative result from the link becomes 0 and one above count becomes count, so callers get
    // 0 to count.
    return std::clamp(currentLink->write(currentLink->context, bytes, count), 0, count);
}

std::int32_t serialRead(std::uint8_t* buffer, std::int32_t capacity) {
    if (currentLink == nullptr || currentLink->read == nullptr || capacity <= 0) {
        return 0;
    }
    // Callers size their buffers by capacity; a link never reports more than that.
    return std::clamp(currentLink->read(currentLink->context, buffer, capacity), 0, capacity);
}

void serialDiscardInput() {
    if (currentLink != nullptr && currentLink->discardInput != nullptr) {
        currentLink->discardInput(currentLink->context);
    }
}

std::uint32_t tickCount() {
    return currentTickSource.now(currentTickSource.context);
}

} // namespace kelvane
