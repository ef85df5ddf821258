// The analyzer's four-byte commands and its busy reply.
#pragma once

#include <array>
#include <cstdint>

namespace kelvane {

using Command = std::array<std::uint8_t, 4>;

inline constexpr Command stopCommand{0x1B, 'A', 0x0D, 0x0A};     // ends a transfer
inline constexpr Command transferCommand{0x1B, 'M', 0x0D, 0x0A}; // starts the image transfer
inline constexpr Command nextLineCommand{0x1B, 'O', 0x0D, 0x0A}; // asks for the next record
inline constexpr Command busyReply{0x1B, 'K', 0x0D, 0x0A};       // analyzer cannot take it now

} // namespace kelvane
