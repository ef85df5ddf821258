/*
 * Answers an agent view's queries from vectors that a test fills in beforehand. The lookups by
 * name first ask status() whether analyzers lists the name and give nullopt if it does not, so a
 * name found in histories alone counts as unknown. For a known name, history() hands out one
 * item's points and trend() lays the items' points out as columns.
 */
#include "tests/support/agent_snapshot.h"

#include <limits>

namespace kelvane::test {

using agent::AnalyzerStatus;
using agent::EnergyDays;
using agent::LocalDay;
using agent::TrendColumns;
using agent::TrendPoint;
using agent::TrendValues;

std::optional<AnalyzerStatus> AgentSnapshot::status(std::string_view name) const {
    for (const AnalyzerStatus& analyzer : analyzers) {
        if (analyzer.name == name) {
            return analyzer;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<TrendPoint>> AgentSnapshot::history(std::string_view name,
                                                              std::size_t trendIndex) const {
    if (!status(name)) {
        return std::nullopt;
    }
    for (const auto& [analyzer, items] : histories) {
        if (analyzer == name && trendIndex < items.size()) {
            return items[trendIndex];
        }
    }
    // Known analyzer without such an item: an empty vector, kept apart from the nullopt of an
    // unknown name.
    return std::vector<TrendPoint>{};
}

std::optional<TrendColumns> AgentSnapshot::trend(std::string_view name,
                                                 std::optional<std::int64_t> afterMs) const {
    if (!status(name)) {
        return std::nullopt;
    }
    TrendColumns columns;
    for (const auto& [analyzer, items] : histories) {
        if (analyzer != name || items.empty()) {
            continue;
        }
        // Items are matched by position n, not by their own times; points beyond the first item's
        // length are left out.
        for (std::size_t n = 0; n < items[0].size(); ++n) {
            const std::int64_t ms = items[0][n].epochMs;
            // Set before the filter: times 10, 20, 30 with afterMs 20 give one row, 30, yet
            // oldestMs 10.
            columns.oldestMs = columns.oldestMs.value_or(ms);
            if (afterMs && ms <= *afterMs) {
                continue;
            }
            columns.epochMs.push_back(ms);
            for (std::size_t item = 0; item < columns.values.size(); ++item) {
                // Missing or shorter items get a filler, so each value column stays as long as
                // epochMs.
                const bool held = item < items.size() && n < items[item].size();
                const float none = std::numeric_limits<float>::quiet_NaN(); // written as null
                columns.values[item].push_back(held ? items[item][n].value : none);
            }
        }
    }
    return columns;
}

std::optional<EnergyDays> AgentSnapshot::energyDays(std::string_view name, LocalDay,
                                                    std::size_t) const {
    if (!status(name)) {
        return std::nullopt;
    }
    return EnergyDays{};
}

std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
AgentSnapshot::historyReadouts(std::string_view name, std::int64_t, std::int64_t) const {
    if (!status(name)) {
        return std::nullopt;
    }
    return std::vector<std::pair<std::int64_t, TrendValues>>{};
}

} // namespace kelvane::test
