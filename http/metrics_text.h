// The agent's state in the Prometheus text exposition format 0.0.4: per analyzer (label
// "analyzer") whether its values are fresh, its readout counters, the duration and time of its
// last whole readout, and one gauge per decoded item (labels "phase" and "stat" where the item
// has them). A stale analyzer exports none of its value gauges.
#pragma once

#include "agent/agent.h"
#include "publish/influx_writer.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The value gauges' sample lines of one analyzer's last whole image, per family: they change only
// with a new readout, so a caller may keep them.
inline constexpr std::size_t kValueFamilyCount = 9;
using ValueGaugeLines = std::array<std::string, kValueFamilyCount>;
ValueGaugeLines valueGaugeLines(const agent::AnalyzerStatus& status);

// The whole exposition; gauges[i] are valueGaugeLines(statuses[i]).
std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        std::span<const ValueGaugeLines* const> gauges,
                        agent::WallClock::time_point now, double intervalSeconds);
std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        agent::WallClock::time_point now, double intervalSeconds);

// The InfluxDB writer's families: its points by result (written, dropped from a full buffer,
// rejected as malformed), the readouts it holds and can hold, and whether InfluxDB answered.
std::string influxMetricsText(const publish::InfluxStatus& status);

} // namespace kelvane::http
