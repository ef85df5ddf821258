// Reply lines of the analyzer: ':' , digit count, sequence number, data, check digit, CR LF.
// Every multi-digit field is sent least significant digit first.
#pragma once

#include <cstdint>

namespace kelvane {

// Longest and shortest record: 16 data bytes give 42 characters, an empty record 10.
inline constexpr std::int32_t kMinRecordLength = 10;
inline constexpr std::int32_t kMaxRecordLength = 42;
inline constexpr std::int32_t kMaxRecordDataBytes = 16;

// Result codes of parseLineRecord.
inline constexpr std::int32_t kRecordBadDigit = -1;
inline constexpr std::int32_t kRecordBadLength = -2;
inline constexpr std::int32_t kRecordBadStart = -3; // no ':' or digit count wrong
inline constexpr std::int32_t kRecordBadEnd = -4;
inline constexpr std::int32_t kRecordBadCheckDigit = -5;

// The check digit value (0..15) of the characters line[0 .. count-1].
std::uint8_t recordCheckValue(const std::uint8_t* line, std::int32_t count);

// Checks one received line of n characters (CR LF included) and stores its data bytes into
// destination, at most room of them; the rest are validated and dropped. Returns the number of
// data bytes in the record (0..16) or one of the codes above. sequence may be null.
std::int32_t parseLineRecord(const std::uint8_t* line, std::int32_t n, std::int32_t* sequence,
                             std::uint8_t* destination, std::int32_t room);

// Builds a record with the given sequence number and data (count 0..16) into out, which must
// hold kMaxRecordLength characters. Returns the record's length, or kRecordBadLength for a count
// outside 0..16 (nothing written). Used by whatever plays the analyzer's part.
std::int32_t encodeLineRecord(std::uint16_t sequence, const std::uint8_t* data, std::int32_t count,
                              std::uint8_t* out);

} // namespace kelvane
