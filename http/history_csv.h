// A stretch of an analyzer's trend history as CSV (RFC 4180: a header row, CRLF line ends): the
// time as ISO 8601 with its offset, then the chosen plotted items with their units in the
// header, each value as the decimal the analyzer sent, as the CSV format writes it.
#pragma once

#include "agent/trend_history.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::http {

inline constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8; header=present";

// The plotted items named in a comma list ("voltage_l1,current_l1"), in the order given; all of
// them for an empty list. Nothing, with error naming the first unknown or repeated one, else.
std::optional<std::vector<std::size_t>> parseTrendItemList(std::string_view text,
                                                           std::string& error);

std::string historyCsv(std::span<const std::pair<std::int64_t, agent::TrendValues>> readouts,
                       std::span<const std::size_t> items);

// The value of key in a query such as "item=voltage_l1&x=1", as sent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key);

// A query value with its %XX escapes decoded; nothing for a broken escape. A '+' stays a '+'
// (an ISO 8601 offset sent as typed).
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace kelvane::http
