// Moments as ISO 8601 texts with their offset, the way the machine formats write them
// (2026-12-22T06:30:05.123+01:00), read back: for the logs read at start and for the bounds of
// a history export.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::agent {

// YYYY-MM-DDTHH:MM:SS, optionally a fraction of a second ('.' and 1-9 digits, kept to the
// millisecond), then Z or +HH:MM / -HH:MM; milliseconds since 1970. Nothing for any other text
// (a time without an offset names no single moment).
std::optional<std::int64_t> parseIsoTimestampMs(std::string_view text);

} // namespace kelvane::agent
