// PortSettings: the one-byte encoding of the line parameters kept in the settings.
// bit 0 data bits (0: 7, 1: 8), bit 1 stop bits (0: one, 1: two), bits 2-3 parity
// (0 none, 1 odd, 2 even, 3 mark), bits 4-7 n with rate = 300 * 2^n.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

using PortSettings = std::uint8_t;
inline constexpr PortSettings kDefaultPortSettings = 0x58; // 9600 bit/s, 7 data bits, even, 1 stop

// The line-parameter fields of the platform's device control block, with the platform's codes:
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stopBits 0 one, 1 one and a half, 2 two.
struct LineParameters {
    std::uint32_t baudRate;
    std::uint8_t byteSize;
    std::uint8_t parity;
    std::uint8_t stopBits;
};

LineParameters lineParametersFromSettings(PortSettings settings);
// The framing as people write it: "7E1", "8N2", "8S1.5" (data bits, parity letter N O E M S,
// stop bits).
std::string framingText(const LineParameters& parameters);
// The device control block's fParity: parity checking is on for every parity but none.
constexpr bool parityCheckEnabled(const LineParameters& parameters) {
    return parameters.parity != 0;
}
// Folds any parameters into the byte: rates round down to 300 * 2^n, space parity becomes none,
// 1.5 stop bits one, 5 and 6 data bits 7 and 8.
PortSettings settingsFromLineParameters(const LineParameters& parameters);

// The line as people write it: "9600 7E1", "300 8N2", "19200 8O1.5" (rate, data bits, parity
// N O E M S, stop bits); framingText is the part after the rate.
std::string lineText(const LineParameters& parameters);

// Start bit, data bits, parity bit (unless none) and stop bits of one character on the wire.
std::uint32_t bitsPerCharacter(PortSettings settings);

// The longest reply the analyzer sends: a line record of 16 data bytes with its line end; and
// the command that asks for it, which is still on the wire when its write has returned.
inline constexpr std::uint32_t kLongestReplyCharacters = 42;
inline constexpr std::uint32_t kCommandCharacters = 4;
// Time beyond the longest reply's wire time that a slow line is given.
inline constexpr std::uint32_t kReadWaitMarginMs = 100;

// How long a read waits for a line feed on a line with these settings: kReadWaitMs (the serial
// seam's), or, where that is longer, the wire time of a command and the longest reply (rounded
// up to the millisecond) plus kReadWaitMarginMs. At 300 bit/s 7E1 the reply alone takes 1400 ms
// and the command before it 134 ms, so the read waits 1634 ms; at 600 bit/s 867 ms; from
// 1200 bit/s 7E1 up 500 ms.
std::uint32_t readWaitMs(PortSettings settings);

} // namespace kelvane
