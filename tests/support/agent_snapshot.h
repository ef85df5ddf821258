// A view of the agent of fixed contents, for the routes' and the metrics' tests.
#pragma once

#include "agent/agent_view.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::test {

struct AgentSnapshot final : agent::AgentView {
    double interval = 10;
    std::size_t capacity = 1;
    std::vector<agent::AnalyzerStatus> analyzers;
    // Per analyzer (by name) the points of each plotted item (kTrendItems' order).
    std::vector<std::pair<std::string, std::vector<std::vector<agent::TrendPoint>>>> histories;

    double intervalSeconds() const override { return interval; }
    std::size_t historyCapacity() const override { return capacity; }
    std::vector<agent::AnalyzerStatus> statuses() const override { return analyzers; }
    std::optional<agent::AnalyzerStatus> status(std::string_view name) const override;
    std::optional<std::vector<agent::TrendPoint>> history(std::string_view name,
                                                          std::size_t trendIndex) const override;
    // The table of the histories' points, the first item's times heading it.
    std::optional<agent::TrendColumns> trend(std::string_view name,
                                             std::optional<std::int64_t> afterMs) const override;
    // Nothing is counted in a snapshot: no days, no readouts beyond the analyzers'.
    std::optional<agent::EnergyDays> energyDays(std::string_view name, agent::LocalDay today,
                                                std::size_t count) const override;
    std::optional<std::vector<std::pair<std::int64_t, agent::TrendValues>>>
    historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const override;
};

} // namespace kelvane::test
