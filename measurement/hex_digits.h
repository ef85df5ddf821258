// Hexadecimal digits, written once. Two rules stand side by side: what the analyzer sends in a
// line record is strict (only '0'-'9' and capital 'A'-'F'), while what people type (an image on
// a command line or in a file) may use either case. Both write capital letters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The capital digit of the low four bits of value.
constexpr char hexDigitOf(std::uint32_t value) {
    return kHexDigits[value & 0x0F];
}

// 0..15 for '0'-'9' and 'A'-'F'; negative for every other character (lower case included).
constexpr std::int32_t hexDigitValue(std::uint8_t character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    // Only capital letters: 'G' and above, lower case included, are not digits of a record.
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// 0..15 for '0'-'9', 'A'-'F' and 'a'-'f'; negative for every other character.
constexpr std::int32_t typedHexDigitValue(char character) {
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    return hexDigitValue(static_cast<std::uint8_t>(character));
}

// count bytes as two capital digits each, the high digit first.
inline std::string bytesToHex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += hexDigitOf(bytes[i] >> 4U);
        text += hexDigitOf(bytes[i]);
    }
    return text;
}

// text with every control character (below 0x20, and 0x7F) written as \xNN, so that text from
// outside (an argument, a device's name) can be shown on a terminal without acting on it.
inline std::string withControlsEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hexDigitOf(byte >> 4);
            out += hexDigitOf(byte);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kelvane
