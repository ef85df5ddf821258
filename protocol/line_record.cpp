/*
 * Converts between the analyzer's text lines and data bytes, in both directions. Parsing checks
 * the frame from the outside in: length, start and end characters, check digit, digit count, and
 * only then the sequence number and data. Encoding lays the same fields out and computes the check
 * digit last. Both directions share the field offsets and the check calculation, so a change to
 * either affects reading and writing alike.
 */
#include "protocol/line_record.h"

#include "measurement/hex_digits.h"
#include "protocol/commands.h"
#include "serial/port_settings.h"

namespace kelvane {

// The serial port's read wait is sized for the longest record.
static_assert(kMaxRecordLength == static_cast<std::int32_t>(kLongestReplyCharacters));
static_assert(nextLineCommand.size() == kCommandCharacters);

namespace {

constexpr std::uint8_t kRecordStart = ':';
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLineFeed = 0x0A;

// Offsets of the fields counted from the colon.
constexpr std::int32_t kDigitCountOffset = 1;
constexpr std::int32_t kSequenceOffset = 3;
constexpr std::int32_t kDataOffset = 7;

// A byte sent as two digits, low digit first; negative when either digit is invalid.
std::int32_t decodeByte(const std::uint8_t* digits) {
    const std::int32_t low = hexDigitValue(digits[0]);
    const std::int32_t high = hexDigitValue(digits[1]);
    if (low < 0 || high < 0) {
        return -1;
    }
    return (high << 4) | low;
}

void encodeByte(std::uint8_t value, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(hexDigitOf(value));
    out[1] = static_cast<std::uint8_t>(hexDigitOf(value >> 4U));
}

} // namespace

// The sum wraps at 256, then its two halves are combined by exclusive or. An empty record with
// sequence 0 sums ':' and six '0' characters to 0x15A, kept as 0x5A, which gives 5 ^ 10 = 15.
std::uint8_t recordCheckValue(const std::uint8_t* line, std::int32_t count) {
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + line[i]);
    }
    return static_cast<std::uint8_t>((sum >> 4) ^ (sum & 0x0F));
}

std::int32_t parseLineRecord(const std::uint8_t* line, std::int32_t n, std::int32_t* sequence,
                             std::uint8_t* destination, std::int32_t room) {
    // Comes first because the checks below index from the end of the line. Two digits per byte on
    // top of 10 fixed characters make every valid length even.
    if (n % 2 != 0 || n < kMinRecordLength || n > kMaxRecordLength) {
        return kRecordBadLength;
    }
    if (line[0] != kRecordStart) {
        return kRecordBadStart;
    }
    if (line[n - 2] != kCarriageReturn || line[n - 1] != kLineFeed) {
        return kRecordBadEnd;
    }
    // The check digit is judged before any field is decoded.
    const std::uint8_t check = recordCheckValue(line, n - 3);
    if (line[n - 3] != static_cast<std::uint8_t>(hexDigitOf(check))) {
        return kRecordBadCheckDigit;
    }
    const std::int32_t digitCount = decodeByte(line + kDigitCountOffset);
    // This equality also keeps the data loop inside the line and k within 0..16: 42 characters
    // allow only a count of 32. An undecodable count returns the same code.
    if (digitCount < 0 || digitCount != n - kMinRecordLength) {
        return kRecordBadStart;
    }
    const std::int32_t sequenceLow = decodeByte(line + kSequenceOffset);
    const std::int32_t sequenceHigh = decodeByte(line + kSequenceOffset + 2);
    if (sequenceLow < 0 || sequenceHigh < 0) {
        return kRecordBadDigit;
    }
    // Stored before the data digits are checked, so it can be set even when the call fails.
    if (sequence != nullptr) {
        *sequence = (sequenceHigh << 8) | sequenceLow;
    }
    const std::int32_t k = digitCount / 2;
    for (std::int32_t i = 0; i < k; ++i) {
        const std::int32_t value = decodeByte(line + kDataOffset + 2 * i);
        // Earlier bytes of this record may already be in destination; readBlock does not count
        // them.
        if (value < 0) {
            return kRecordBadDigit;
        }
        // Bytes beyond room are still validated, and still counted in k.
        if (i < room) {
            destination[i] = static_cast<std::uint8_t>(value);
        }
    }
    return k;
}

std::int32_t encodeLineRecord(std::uint16_t sequence, const std::uint8_t* data, std::int32_t count,
                              std::uint8_t* out) {
    if (count < 0 || count > kMaxRecordDataBytes) {
        return kRecordBadLength;
    }
    const std::int32_t n = kMinRecordLength + 2 * count;
    out[0] = kRecordStart;
    encodeByte(static_cast<std::uint8_t>(2 * count), out + kDigitCountOffset);
    encodeByte(static_cast<std::uint8_t>(sequence & 0xFF), out + kSequenceOffset);
    encodeByte(static_cast<std::uint8_t>(sequence >> 8), out + kSequenceOffset + 2);
    for (std::int32_t i = 0; i < count; ++i) {
        encodeByte(data[i], out + kDataOffset + 2 * i);
    }
    // Covers everything before it, so the other fields must already be written.
    out[n - 3] = static_cast<std::uint8_t>(hexDigitOf(recordCheckValue(out, n - 3)));
    out[n - 2] = kCarriageReturn;
    out[n - 1] = kLineFeed;
    return n;
}

} // namespace kelvane
