// One command and its reply over the current serial link, repeated while the analyzer is busy.
#pragma once

#include <cstdint>

namespace kelvane {

inline constexpr std::int32_t kExchangeWriteFailed = -10;
inline constexpr std::int32_t kExchangeBusyTooLong = -11;
inline constexpr std::int32_t kCommandTooLong = -12;
inline constexpr std::int32_t kCommandNotEchoed = -13;

inline constexpr std::uint32_t kBusyLimitMs = 3000;

// Returns the reply length (0..capacity) or -10 / -11. Has the shape of an ExchangeFn.
std::int32_t exchangeCommand(const std::uint8_t* command, std::int32_t length, std::uint8_t* reply,
                             std::int32_t capacity);

// Sends a control command (at most 7 bytes) and accepts only its echo. Returns length or
// -10, -11, -12, -13.
std::int32_t sendCommand(const std::uint8_t* command, std::uint32_t length);

} // namespace kelvane
