// What the HTTP side reads of the agent: for each analyzer its state, counters, last whole
// readout, energy and trend history, and the one freshness rule for its values.
#pragma once

#include "agent/trend_history.h"
#include "agent/whole_readout.h"
#include "recording/verdict.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent {

enum class AnalyzerState : std::uint8_t { Ok, Failing, NoPort };
std::string_view analyzerStateName(AnalyzerState state); // "ok", "failing", "no port"

struct AnalyzerStatus {
    std::string name;
    std::string port;
    AnalyzerState state = AnalyzerState::Ok;
    std::optional<WallClock::time_point> failingSince;
    std::optional<std::string> lastError;
    recording::Reason lastErrorReason; // lastError's code, for a client's own words
    std::optional<WallClock::time_point> lastReadout; // start of the last whole readout
    // Until this run has one: the start of the last whole readout of an earlier run, from the
    // energy state or the log (its values and duration are not kept).
    std::optional<WallClock::time_point> earlierReadout;
    std::uint32_t readoutMs = 0; // its duration
    std::uint64_t readoutsOk = 0;
    std::uint64_t readoutsFailed = 0;
    MeasurementImage image{}; // of the last whole readout; all zero before the first
    EnergyStatus energy;
};

// The start of the last whole readout known, of this run or an earlier one.
std::optional<WallClock::time_point> lastKnownReadout(const AnalyzerStatus& status);
// The end of the last whole readout; nothing before the first.
std::optional<WallClock::time_point> lastReadoutEnd(const AnalyzerStatus& status);
// Seconds since the end of the last whole readout at now; nothing before the first.
std::optional<double> ageSeconds(const AnalyzerStatus& status, WallClock::time_point now);
// How long after its end the last whole readout's values stay fresh (recording/freshness.h).
std::chrono::milliseconds freshnessWindow(const AnalyzerStatus& status, double intervalSeconds);
// Whether the values of the last whole readout are fresh at now: the one rule for the API, the
// metrics and the dashboard.
bool isFresh(const AnalyzerStatus& status, WallClock::time_point now, double intervalSeconds);

struct EnergyDays {
    std::int64_t sinceMs = 0;
    std::vector<std::pair<LocalDay, DailyEnergy>> days;
};

// A read-only view of the agent's analyzers, so that routes and metrics read a snapshot of fixed
// contents in tests exactly as they read the running agent.
class AgentView {
  public:
    virtual ~AgentView() = default;
    virtual double intervalSeconds() const = 0;
    virtual std::size_t historyCapacity() const = 0; // readouts kept per analyzer
    virtual std::vector<AnalyzerStatus> statuses() const = 0;
    virtual std::optional<AnalyzerStatus> status(std::string_view name) const = 0;
    // The kept points of one plotted item; nothing when there is no analyzer of that name.
    virtual std::optional<std::vector<TrendPoint>> history(std::string_view name,
                                                           std::size_t trendIndex) const = 0;
    // The kept readouts after afterMs (all of them for nothing), every plotted item; nothing when
    // there is no analyzer of that name.
    virtual std::optional<TrendColumns> trend(std::string_view name,
                                              std::optional<std::int64_t> afterMs) const = 0;
    // The energy of the sum channel on the last count local days up to today, oldest first, and
    // when the counting began; nothing when there is no analyzer of that name.
    virtual std::optional<EnergyDays> energyDays(std::string_view name, LocalDay today,
                                                 std::size_t count) const = 0;
    // The kept readouts of one analyzer taken from fromMs to toMs, oldest first.
    virtual std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
    historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const = 0;
};

} // namespace kelvane::agent
