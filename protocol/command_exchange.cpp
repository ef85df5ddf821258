#include "protocol/command_exchange.h"

#include "protocol/commands.h"
#include "serial/serial_link.h"

#include <algorithm>

namespace kelvane {

namespace {

// sendCommand takes commands shorter than its reply buffer.
constexpr std::int32_t kEchoBufferSize = 8;

bool isBusyReply(const std::uint8_t* reply) {
    return std::equal(busyReply.begin(), busyReply.end(), reply);
}

} // namespace

std::int32_t exchangeCommand(const std::uint8_t* command, std::int32_t length, std::uint8_t* reply,
                             std::int32_t capacity) {
    const std::uint32_t start = tickCount();
    for (;;) {
        if (serialWrite(command, length) != length) {
            return kExchangeWriteFailed;
        }
        const std::int32_t received = serialRead(reply, capacity);
        if (received != static_cast<std::int32_t>(busyReply.size()) || !isBusyReply(reply)) {
            return received;
        }
        // Unsigned difference: a wrap of the counter during the exchange does no harm. The limit
        // is looked at only after a busy reply, so the first attempt always happens.
        const std::uint32_t elapsed = tickCount() - start;
        if (elapsed >= kBusyLimitMs) {
            return kExchangeBusyTooLong;
        }
    }
}

std::int32_t sendCommand(const std::uint8_t* command, std::uint32_t length) {
    if (length >= static_cast<std::uint32_t>(kEchoBufferSize)) {
        return kCommandTooLong;
    }
    const auto commandLength = static_cast<std::int32_t>(length);
    std::uint8_t echo[kEchoBufferSize];
    const std::int32_t received = exchangeCommand(command, commandLength, echo, kEchoBufferSize);
    if (received < 0) {
        return received;
    }
    if (received != commandLength || !std::equal(command, command + commandLength, echo)) {
        return kCommandNotEchoed;
    }
    return commandLength;
}

} // namespace kelvane
