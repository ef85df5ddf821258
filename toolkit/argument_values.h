// The values on the command lines of kelvane-cli and kelvane-sim: one reader per kind of number,
// each with the rule of the option it serves, and one shape for "failed, and why": a bool, the
// value in out, and in error what is wrong (the caller puts the option's name before it and
// prints it). Nothing is written to out on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

// text in single quotes for an error message; control characters are shown as \xNN, not sent
// to the terminal.
std::string quoted(std::string_view text);

// message with its first mention of path quoted as above (the serial port's own messages name
// the path as given).
std::string withQuotedPath(std::string message, std::string_view path);

struct UnsignedRule {
    std::uint64_t minimum = 0;
    std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    bool hexadecimal = true; // "0x" or "0X" followed by hexadecimal digits is taken too
    std::size_t maxLength = std::numeric_limits<std::size_t>::max(); // of the whole text
    std::string expected; // what the value should be, for the error: "a byte (0 to 255)"
};

// Decimal digits (or 0x and hexadecimal digits where the rule allows), no sign, no blanks,
// within [minimum, maximum]. On failure error is "'text' is not <expected>".
bool parseUnsigned(std::string_view text, const UnsignedRule& rule, std::uint64_t& out,
                   std::string& error);

struct DecimalRule {
    double minimum = 0; // the smallest value taken (with zeroAllowed false, above 0 in any case)
    double maximum = 0;
    bool zeroAllowed = false;   // false: the value must be above 0
    bool trailingPoint = false; // "2." read as 2
    std::size_t maxWholeDigits = std::numeric_limits<std::size_t>::max();
    std::size_t maxFractionDigits = std::numeric_limits<std::size_t>::max();
    std::string expected;
};

// Digits with an optional fraction after "." (whatever the locale): "2", "0.5", ".5"; no sign,
// no exponent, no blanks, at most maximum. On failure error is "'text' is not <expected>".
bool parseDecimal(std::string_view text, const DecimalRule& rule, double& out, std::string& error);

} // namespace kelvane::toolkit
