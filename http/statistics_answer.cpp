/*
 * Turns a request's query text into a checked StatisticsQuery, and writes a list of step summaries
 * out as JSON or CSV. parseStatisticsQuery checks the bounds, then the step and the items, and
 * counts the steps last, because the count needs both bounds in order and a known step; the first
 * failure ends it. Both writers take the summaries in the order given, without sorting them or
 * filling gaps, and use the query's item numbers as indices into each summary. They share
 * itemValue and appendNumber, so both formats agree on which values are absent and on the digits
 * of the rest.
 */
#include "http/statistics_answer.h"

#include "agent/iso_timestamp.h"
#include "http/history_csv.h"
#include "recording/formats.h"

#include <charconv>
#include <chrono>

namespace kelvane::http {

namespace {

// 1970-01-01 to 9999-12-31: what an ISO 8601 text can name and a local day can hold.
constexpr std::int64_t kLastMomentMs = 253402300799999;

constexpr std::string_view kMomentForm =
    "an ISO 8601 time with an offset (2026-12-22T06:30:00+01:00) or milliseconds since 1970";

// Seven significant digits, the precision of the values sent (single precision): a decimal the
// analyzer sent reads as sent (230.02), a mean without the noise of its sums (4.1542, not
// 4.1541999999999994) and of no more digits than the values it is made of.
void appendNumber(std::string& text, double value) {
    char digits[32];
    // The result's error code needs no check: seven digits with sign, point and exponent stay far
    // below 32 characters. From 10000000 up the general format turns to an exponent, so 12345678
    // is written 1.234568e+07, which JSON accepts too.
    const auto written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 7);
    text.append(digits, written.ptr);
}

// Writes one entry per step, null included, so entry n belongs to entry n of times_ms. Value is
// called with a StepSummary and returns an optional double.
template <typename Value>
void appendColumn(std::string& text, const std::vector<agent::StepSummary>& steps, Value value) {
    text += '[';
    for (std::size_t n = 0; n < steps.size(); ++n) {
        if (n > 0) {
            text += ',';
        }
        const std::optional<double> one = value(steps[n]);
        if (one) {
            appendNumber(text, *one);
        } else {
            text += "null";
        }
    }
    text += ']';
}

// The position here is the kind that itemValue takes, so a change of order must be made in both
// places.
constexpr std::array<std::string_view, 3> kKinds = {"mean", "min", "max"};

std::optional<double> itemValue(const agent::StepSummary& step, std::size_t item,
                                std::size_t kind) {
    // The count decides, not the value: a summary of no readouts has no mean, min or max, while a
    // measured 0 is a value like others.
    const agent::ItemSummary& summary = step.items[item];
    if (summary.count == 0) {
        return std::nullopt;
    }
    return kind == 0 ? summary.mean : kind == 1 ? summary.min : summary.max;
}

} // namespace

std::optional<std::int64_t> momentOfText(std::string text) {
    std::optional<std::int64_t> ms;
    // Digits alone are milliseconds, so "2026" means 2.026 seconds after 1970 and not the year. A
    // number too large for 64 bits leaves ms empty and is refused below.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size()) {
            ms = number;
        }
    } else {
        // A '+' of the offset sent unescaped in a form's encoding arrives as a space.
        if (text.size() > 6 && text[text.size() - 6] == ' ') {
            // An offset such as +01:00 is six characters long, so its sign stands sixth from the
            // end; "2026-12-22T06:30:00 01:00" gets its '+' back there. A space elsewhere is left
            // for the parser to judge.
            text[text.size() - 6] = '+';
        }
        ms = agent::parseIsoTimestampMs(text);
    }
    if (!ms || *ms < 0 || *ms > kLastMomentMs) {
        return std::nullopt;
    }
    return ms;
}

std::optional<std::int64_t> parseQueryMoment(std::string_view value) {
    const auto decoded = percentDecoded(value);
    return decoded ? momentOfText(*decoded) : std::nullopt;
}

std::optional<StatisticsQuery> parseStatisticsQuery(std::string_view query, std::string& error) {
    StatisticsQuery parsed;
    const std::pair<std::string_view, std::int64_t*> bounds[] = {{"from", &parsed.fromMs},
                                                                 {"to", &parsed.toMs}};
    for (const auto& [key, bound] : bounds) {
        const auto value = queryValue(query, key);
        const auto ms = value ? parseQueryMoment(*value) : std::nullopt;
        if (!ms) {
            // A bound that was sent but cannot be read and one that is absent get different
            // messages.
            error = std::string(key) + (value ? " is not " : " is missing; it takes ") +
                    std::string(kMomentForm) + " from 1970 to 9999";
            return std::nullopt;
        }
        *bound = *ms;
    }
    if (parsed.fromMs > parsed.toMs) {
        error = "from is later than to";
        return std::nullopt;
    }
    const auto stepText = queryValue(query, "step");
    const auto step = stepText ? agent::parseStatisticsStep(*stepText) : std::nullopt;
    if (!step) {
        error = "step takes 1m, 1h or 1d";
        return std::nullopt;
    }
    parsed.step = *step;
    const auto itemsText = percentDecoded(queryValue(query, "items").value_or(""));
    if (!itemsText) {
        error = "items holds a '%' that starts no %XX escape";
        return std::nullopt;
    }
    auto items = parseTrendItemList(*itemsText, error);
    if (!items) {
        return std::nullopt;
    }
    parsed.items = std::move(*items);
    // Both ends count, so from and to in the same step make 1. Days are counted by the local
    // calendar rather than by division, since a local day lasts 23 or 25 hours when the clocks
    // change.
    const std::int64_t steps =
        *step == agent::StatisticsStep::Day
            ? agent::localDayOf(agent::withinLocalClock(parsed.toMs)) -
                  agent::localDayOf(agent::withinLocalClock(parsed.fromMs)) + 1
            : [&] {
                  // The step that holds from counts from its start.
                  const std::int64_t stepMs = agent::statisticsStepSeconds(*step) * 1000;
                  // With 1m, 06:30:30 to 06:32:10 counts from 06:30:00: 130000 / 60000 + 1 = 3
                  // steps. A range from a full minute to exactly 7 days later makes 10081 and is
                  // refused; ending one millisecond earlier it makes 10080 and passes.
                  return (parsed.toMs - agent::stepStartMs(parsed.fromMs, stepMs)) / stepMs + 1;
              }();
    if (steps > kMaxStatisticsSteps) {
        error = "the range from .. to spans " + std::to_string(steps) + " steps of " +
                std::string(agent::statisticsStepName(*step)) + ", more than the " +
                std::to_string(kMaxStatisticsSteps) +
                " an answer holds; ask for a shorter range or a longer step";
        return std::nullopt;
    }
    return parsed;
}

std::string statisticsJson(std::string_view analyzer, const StatisticsQuery& query,
                           const std::vector<agent::StepSummary>& steps) {
    // The name needs no escape: analyzer names are letters, digits and _ . - only.
    std::string text = "{\"analyzer\":\"" + std::string(analyzer) +
                       "\",\"step_s\":" + std::to_string(agent::statisticsStepSeconds(query.step)) +
                       ",\"times_ms\":[";
    for (std::size_t n = 0; n < steps.size(); ++n) {
        text += (n > 0 ? "," : "") + std::to_string(steps[n].startMs);
    }
    text += "],\"items\":{";
    for (std::size_t i = 0; i < query.items.size(); ++i) {
        const std::size_t item = query.items[i];
        text += (i > 0 ? ",\"" : "\"") + std::string(agent::kTrendItems[item]) + "\":{";
        for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
            text += (kind > 0 ? ",\"" : "\"") + std::string(kKinds[kind]) + "\":";
            // The lambda holds item and kind by reference, which is sound because appendColumn
            // calls it only before returning.
            appendColumn(text, steps, [&](const agent::StepSummary& step) {
                return itemValue(step, item, kind);
            });
        }
        text += '}';
    }
    text += "},\"energy\":{\"import_wh\":";
    appendColumn(text, steps, [](const agent::StepSummary& step) {
        return std::optional<double>(step.importWh);
    });
    text += ",\"export_wh\":";
    appendColumn(text, steps, [](const agent::StepSummary& step) {
        return std::optional<double>(step.exportWh);
    });
    return text + "}}\n";
}

std::string statisticsCsv(const StatisticsQuery& query,
                          const std::vector<agent::StepSummary>& steps) {
    std::string text = "timestamp";
    for (const std::size_t item : query.items) {
        const agent::TrendItemInfo& info = agent::trendItemInfo(item);
        const std::string unit = info.unit.empty() ? "" : "[" + std::string(info.unit) + "]";
        for (const std::string_view kind : kKinds) {
            text += "," + std::string(info.name) + "_" + std::string(kind) + unit;
        }
    }
    text += ",import[Wh],export[Wh]\r\n";
    for (const agent::StepSummary& step : steps) {
        text += recording::isoTimestamp(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(step.startMs)));
        for (const std::size_t item : query.items) {
            for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
                // The comma is written before the value is looked up, so an absent value still
                // leaves its empty field and the row keeps the header's columns: with two items, 1
                // + 2 * 3 + 2 = 9 fields.
                text += ',';
                if (const auto value = itemValue(step, item, kind)) {
                    appendNumber(text, *value);
                }
            }
        }
        text += ',';
        appendNumber(text, step.importWh);
        text += ',';
        appendNumber(text, step.exportWh);
        text += "\r\n";
    }
    return text;
}

} // namespace kelvane::http
