// The monitoring agent: reads several analyzers at once, each on a thread of its own with its own
// port and schedule (one analyzer never waits for another), and keeps for each its state,
// counters, last whole readout and trend history for the HTTP side to show. Values come only
// from whole readouts; a failed readout changes the state and the counters, never the values.
#pragma once

#include "agent/energy_counter.h"
#include "agent/energy_state.h"
#include "agent/trend_history.h"
#include "measurement/measurement_image.h"
#include "serial/port_settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent {

using WallClock = std::chrono::system_clock;

struct AnalyzerSetup {
    std::string name; // 1-64 of A-Z a-z 0-9 _ . - (see isAnalyzerName)
    std::string port; // device path; for a simulated analyzer what is shown as its port
    PortSettings settings = kDefaultPortSettings;
    // Above 0: no device, but the built-in simulated analyzer with this seed on a line of its own
    // in memory, paced at the rate of settings (where the system has no pseudo-terminals).
    std::uint32_t simulatedSeed = 0;
};

inline constexpr std::size_t kMaxAnalyzerNameLength = 64;
// Names are safe as they stand in URLs, HTML, metric labels and file names (so neither "." nor "..").
bool isAnalyzerName(std::string_view name);
// Empty when every file the agent names after the analyzer (its logs, its energy state, their
// temporary and set-aside names) is a file on every system; else why one is not ("'COM5.csv' is
// the device COM5 on Windows"), since Windows opens such a name as the device.
std::string analyzerFileNameProblem(std::string_view name);
// Empty unless two of the analyzers (not simulated) are given one port, in any spelling of it
// (recording::portIdentity); else which two, for a message.
std::string duplicatePortProblem(const std::vector<AnalyzerSetup>& analyzers);

enum class LogFormat : std::uint8_t { Csv, Influx };

// The energy of an analyzer as clients see it: always a value already on the disk when the
// agent keeps a state folder.
struct EnergyStatus {
    std::int64_t sinceMs = 0;
    PhaseValues importJ{};
    PhaseValues exportJ{};
    double gapSeconds = 0;
    LocalDay lastDay = 0;      // the local day of the last counted readout
    DailyEnergy lastDayEnergy; // the sum channel on that day
    bool persistent = false;   // kept in a state file
    std::optional<EnergyRestart> restarted;
};

// One whole readout of an analyzer, as its outputs get it, with the energy counted up to it.
struct WholeReadout {
    const std::string& analyzer;
    WallClock::time_point startedAt;
    std::uint32_t readoutMs;
    const MeasurementImage& image;
    const EnergyStatus& energy;
};

// An output of whole readouts (the log files, a publisher), registered with the agent: told of
// each on that analyzer's thread, after the log files and before the next readout, so it must
// not wait for anything it does not own.
class ReadoutSink {
  public:
    virtual ~ReadoutSink() = default;
    // When the agent starts, before any readout: false and error set when the output cannot
    // work (nothing is started then); report takes what is worth telling.
    virtual bool start(const std::function<void(const std::string&)>& report, std::string& error);
    // Empty, or what failed in a way that must end the agent (as watch ends on a log it cannot
    // write).
    virtual std::string take(const WholeReadout& readout) = 0;
};

// A sink that hands each whole readout to observer.
using ReadoutObserver = std::function<void(const WholeReadout& readout)>;
std::shared_ptr<ReadoutSink> observerSink(ReadoutObserver observer);

struct AgentOptions {
    double intervalSeconds = 10;
    double historySeconds = 24 * 3600;
    // Empty: no logs; else one file per analyzer in the format of watch: DIR/NAME.csv, or with
    // LogFormat::Influx DIR/NAME.lp in InfluxDB's line protocol.
    std::string logDir;
    LogFormat logFormat = LogFormat::Csv;
    // Empty: the energy counters live in memory only; else one state file per analyzer there,
    // DIR/NAME.energy.json (see energy_state.h).
    std::string stateDir;
    std::vector<AnalyzerSetup> analyzers;
    // The outputs of whole readouts after the log files (a value is written down before it is
    // published), in this order: the publishers.
    std::vector<std::shared_ptr<ReadoutSink>> sinks;
    // One line for a person (state changes, a port that went away or came back); called from
    // the analyzers' threads.
    std::function<void(const std::string&)> report;
};

enum class AnalyzerState : std::uint8_t { Ok, Failing, NoPort };
std::string_view analyzerStateName(AnalyzerState state); // "ok", "failing", "no port"

struct AnalyzerStatus {
    std::string name;
    std::string port;
    AnalyzerState state = AnalyzerState::Ok;
    std::optional<WallClock::time_point> failingSince;
    std::optional<std::string> lastError;
    std::optional<WallClock::time_point> lastReadout; // start of the last whole readout
    std::uint32_t readoutMs = 0;                      // its duration
    std::uint64_t readoutsOk = 0;
    std::uint64_t readoutsFailed = 0;
    MeasurementImage image{}; // of the last whole readout; all zero before the first
    EnergyStatus energy;
};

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

// What the HTTP side reads of the agent: a read-only view of its analyzers, so that routes and
// metrics read an AgentSnapshot in tests exactly as they read the running agent.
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

// A view of fixed contents.
struct AgentSnapshot final : AgentView {
    double interval = 10;
    std::size_t capacity = 1;
    std::vector<AnalyzerStatus> analyzers;
    // Per analyzer (by name) the points of each plotted item (kTrendItems' order).
    std::vector<std::pair<std::string, std::vector<std::vector<TrendPoint>>>> histories;

    double intervalSeconds() const override { return interval; }
    std::size_t historyCapacity() const override { return capacity; }
    std::vector<AnalyzerStatus> statuses() const override { return analyzers; }
    std::optional<AnalyzerStatus> status(std::string_view name) const override;
    std::optional<std::vector<TrendPoint>> history(std::string_view name,
                                                   std::size_t trendIndex) const override;
    // The table of the histories' points, the first item's times heading it.
    std::optional<TrendColumns> trend(std::string_view name,
                                      std::optional<std::int64_t> afterMs) const override;
    // Nothing is counted in a snapshot: no days, no readouts beyond the analyzers'.
    std::optional<EnergyDays> energyDays(std::string_view name, LocalDay today,
                                         std::size_t count) const override;
    std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
    historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const override;
};

class Agent final : public AgentView {
  public:
    explicit Agent(AgentOptions options);
    ~Agent() override; // stops
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Loads (or creates) the energy state files, opens the log files, fills the history from
    // their tails and starts one thread per analyzer; false and error set when a state file or
    // a log file cannot be opened (nothing is started then).
    bool start(std::string& error);
    // Asks every analyzer to end after its current readout and waits for them; idempotent.
    void stop();
    // Opens every analyzer's log file afresh by its path (after a rotation renamed it away);
    // a log that cannot be opened is reported and its old file kept. False when one failed.
    // Safe while the analyzers run.
    bool reopenLogs();

    double intervalSeconds() const override;
    std::size_t historyCapacity() const override;
    std::vector<AnalyzerStatus> statuses() const override;
    std::optional<AnalyzerStatus> status(std::string_view name) const override;
    std::optional<std::vector<TrendPoint>> history(std::string_view name,
                                                   std::size_t trendIndex) const override;
    std::optional<TrendColumns> trend(std::string_view name,
                                      std::optional<std::int64_t> afterMs) const override;
    using EnergyDays = agent::EnergyDays;
    std::optional<EnergyDays> energyDays(std::string_view name, LocalDay today,
                                         std::size_t count) const override;
    std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
    historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const override;
    // Set when an analyzer could not write its log file: the agent must end (as watch does).
    std::optional<std::string> fatalError() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::agent
