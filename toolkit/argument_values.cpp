/*
 * Turns command-line text into numbers by the rule of each option, and words the refusal when the
 * text does not fit. parseUnsigned and parseDecimal look at the shape of the text first, convert
 * it with from_chars, then check the range, and write to out only after the last check. Their
 * failures go through refuse, which fills error and supplies the false they return. Messages show
 * the offending text by way of quoted, which withQuotedPath uses too.
 */
#include "toolkit/argument_values.h"

#include "measurement/hex_digits.h"

#include <charconv>
#include <system_error>

namespace kelvane::toolkit {

namespace {

bool refuse(std::string_view text, const std::string& expected, std::string& error) {
    error = quoted(text) + " is not " + expected;
    return false;
}

// True for empty text as well, so parseDecimal has to refuse a lone "." by a test of its own.
bool allDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string quoted(std::string_view text) {
    return "'" + withControlsEscaped(text) + "'";
}

std::string withQuotedPath(std::string message, std::string_view path) {
    // An empty path would be found at position 0 and put a stray pair of quotes before the
    // message, hence the second test.
    if (const std::size_t at = message.find(path); at != std::string::npos && !path.empty()) {
        message.replace(at, path.size(), quoted(path));
    }
    return message;
}

bool parseUnsigned(std::string_view text, const UnsignedRule& rule, std::uint64_t& out,
                   std::string& error) {
    std::string_view digits = text;
    int base = 10;
    // "0x1F" leaves "1F" in base 16, so 31. A bare "0x" stays decimal and is refused below,
    // because from_chars stops at the x.
    if (rule.hexadecimal && digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // from_chars takes no sign of its own for unsigned types, but a leading '-' is refused here
    // before it could be read as part of a hexadecimal prefix.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
        text.size() > rule.maxLength) {
        return refuse(text, rule.expected, error);
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, failure] = std::from_chars(digits.data(), end, value, base);
    // A stop before end means trailing characters, as in "12a"; a number too large for 64 bits
    // comes back as failure.
    if (failure != std::errc() || stop != end || value < rule.minimum || value > rule.maximum) {
        return refuse(text, rule.expected, error);
    }
    out = value;
    return true;
}

bool parseDecimal(std::string_view text, const DecimalRule& rule, double& out, std::string& error) {
    // Only the first point splits: "1.2.3" gets the fraction "2.3", which allDigits refuses.
    // Without a point, whole is the entire text.
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const bool pointWithoutFraction = point != std::string_view::npos && fraction.empty();
    if ((whole.empty() && fraction.empty()) || !allDigits(whole) || !allDigits(fraction) ||
        (pointWithoutFraction && !rule.trailingPoint) || whole.size() > rule.maxWholeDigits ||
        fraction.size() > rule.maxFractionDigits) {
        return refuse(text, rule.expected, error);
    }
    // The digits are checked above; from_chars gives the correctly rounded value.
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (failure != std::errc() || stop != end || value > rule.maximum || value < rule.minimum ||
        (!rule.zeroAllowed && !(value > 0))) {
        return refuse(text, rule.expected, error);
    }
    out = value;
    return true;
}

} // namespace kelvane::toolkit
