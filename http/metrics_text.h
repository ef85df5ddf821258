// The agent's state in the Prometheus text exposition format 0.0.4: per analyzer (label
// "analyzer") whether its values are fresh, its readout counters, the duration and time of its
// last whole readout, and one gauge per decoded item (labels "phase" and "stat" where the item
// has them). A stale analyzer exports none of its value gauges.
#pragma once

#include "agent/agent.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        agent::WallClock::time_point now, double intervalSeconds);

} // namespace kelvane::http
