// The agent's state in the Prometheus text exposition format 0.0.4: per analyzer (label
// "analyzer") whether its values are fresh, its readout counters, the duration and time of its
// last whole readout, and one gauge per decoded item (labels "phase" and "stat" where the item
// has them). A stale analyzer exports none of its value gauges.
#pragma once

#include "agent/agent_view.h"
#include "agent/statistics_store.h"
#include "recording/influx_status.h"
#include "recording/log_status.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::http {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition as data: families of samples, written by writeExposition alone, which escapes
// what the format wants escaped.
struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels; // name and value, as they are
    std::string value;                                       // the number as the format writes it
};
struct MetricFamily {
    std::string name;
    std::string type; // "gauge", "counter"
    std::string help;
    std::vector<MetricSample> samples;
    // Further samples held elsewhere as the lines writeSampleLines made of them (an analyzer's
    // kept value gauges), written after samples in turn, so that a scrape neither copies nor
    // writes them again; they must outlive the family.
    std::vector<std::string_view> keptLines = {};
};

// HELP and TYPE lines and the samples of each family; in help text \ and line feeds are escaped,
// in label values also ".
std::string writeExposition(std::span<const MetricFamily> families);
// The lines of samples of the family named name, as writeExposition writes them.
std::string writeSampleLines(std::string_view name, std::span<const MetricSample> samples);

// The value gauges' sample lines of one analyzer's last whole image, per family: they change only
// with a new readout, so a caller may keep them.
inline constexpr std::size_t kValueFamilyCount = 9;
using ValueGaugeLines = std::array<std::string, kValueFamilyCount>;
ValueGaugeLines valueGaugeLines(const agent::AnalyzerStatus& status);

// The families of the agent's state; gauges[i] are valueGaugeLines(statuses[i]).
std::vector<MetricFamily> agentMetrics(const std::vector<agent::AnalyzerStatus>& statuses,
                                       std::span<const ValueGaugeLines* const> gauges,
                                       agent::WallClock::time_point now, double intervalSeconds);
// The whole exposition.
std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        std::span<const ValueGaugeLines* const> gauges,
                        agent::WallClock::time_point now, double intervalSeconds);
std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        agent::WallClock::time_point now, double intervalSeconds);

// The log files' families: rows by result, and whether the log is being written.
std::string logMetricsText(const recording::LogStatus& status);

// The InfluxDB writer's families: its points by result (written, dropped from a full buffer,
// rejected as malformed), the readouts it holds and can hold, and whether InfluxDB answered.
std::string influxMetricsText(const recording::InfluxStatus& status);
// The statistics writer's families: its minutes by result (written, dropped), the minutes it
// holds, and whether its last write worked.
std::string statisticsMetricsText(const agent::StatisticsStatus& status);

} // namespace kelvane::http
