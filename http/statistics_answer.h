// The statistics of one analyzer as the API gives them: the query (?from=T&to=T&step=1m|1h|1d
// [&items=a,b], T as ISO 8601 with an offset or as milliseconds since 1970) checked whole, and
// the answer as JSON (times once, then per item the columns mean, min and max, then the energy)
// or as CSV (RFC 4180, one row per step). A step without readouts is absent; an item without a
// value in a step is null in JSON and an empty field in CSV.
#pragma once

#include "agent/statistics.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

// An answer covers at most this many steps: 7 days of minutes, 420 days of hours.
inline constexpr std::int64_t kMaxStatisticsSteps = 10080;

struct StatisticsQuery {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
    agent::StatisticsStep step = agent::StatisticsStep::Minute;
    std::vector<std::size_t> items; // indices into kTrendItems, in the order asked
};

// Nothing, with error saying what is wrong (a missing or bad bound, from after to, a bad step,
// an unknown or repeated item, more steps than kMaxStatisticsSteps), else the query.
std::optional<StatisticsQuery> parseStatisticsQuery(std::string_view query, std::string& error);

// A moment as text: ISO 8601 with an offset (a '+' that a form's encoding turned into a space
// taken back), or milliseconds since 1970; from 1970 to 9999.
std::optional<std::int64_t> momentOfText(std::string text);
// The same for a query value as sent, its %XX escapes decoded first.
std::optional<std::int64_t> parseQueryMoment(std::string_view value);

std::string statisticsJson(std::string_view analyzer, const StatisticsQuery& query,
                           const std::vector<agent::StepSummary>& steps);
std::string statisticsCsv(const StatisticsQuery& query,
                          const std::vector<agent::StepSummary>& steps);

} // namespace kelvane::http
