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
// Names are safe as they stand in URLs, HTML, metric labels and file names.
bool isAnalyzerName(std::string_view name);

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

// Called on an analyzer's thread after each of its whole readouts, with the energy counted up
// to it; must not wait for anything.
using ReadoutObserver = std::function<void(const std::string& name, WallClock::time_point startedAt,
                                           std::uint32_t readoutMs, const MeasurementImage& image,
                                           const EnergyStatus& energy)>;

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
    ReadoutObserver onWholeReadout; // optional: a publisher
    // One line for a person (state changes, a port that went away or came back); called from
    // the analyzers' threads.
    std::function<void(const std::string&)> report;
};

enum class AnalyzerState : std::uint8_t { Ok, Failing, NoPort };
std::string_view analyzerStateName(AnalyzerState state); // "ok", "failing", "no port"

// A whole readout is fresh while it is at most this many intervals old.
inline constexpr double kFreshIntervals = 3;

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

// Seconds since the last whole readout at now; nothing before the first.
std::optional<double> ageSeconds(const AnalyzerStatus& status, WallClock::time_point now);
bool isFresh(const AnalyzerStatus& status, WallClock::time_point now, double intervalSeconds);

class Agent {
  public:
    explicit Agent(AgentOptions options);
    ~Agent(); // stops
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

    double intervalSeconds() const;
    std::size_t historyCapacity() const; // readouts kept per analyzer
    std::vector<AnalyzerStatus> statuses() const;
    std::optional<AnalyzerStatus> status(std::string_view name) const;
    // The kept points of one plotted item; nothing when there is no analyzer of that name.
    std::optional<std::vector<TrendPoint>> history(std::string_view name,
                                                   std::size_t trendIndex) const;
    // The kept readouts after afterMs, all plotted items; nothing when there is no analyzer of
    // that name.
    std::optional<TrendColumns> trend(std::string_view name,
                                      std::optional<std::int64_t> afterMs) const;
    // The energy of the sum channel on the last count local days up to today, oldest first, and
    // when the counting began; nothing when there is no analyzer of that name.
    struct EnergyDays {
        std::int64_t sinceMs = 0;
        std::vector<std::pair<LocalDay, DailyEnergy>> days;
    };
    std::optional<EnergyDays> energyDays(std::string_view name, LocalDay today,
                                         std::size_t count) const;
    // The kept readouts of one analyzer taken from fromMs to toMs, oldest first.
    std::optional<std::vector<std::pair<std::int64_t, TrendValues>>>
    historyReadouts(std::string_view name, std::int64_t fromMs, std::int64_t toMs) const;
    // Set when an analyzer could not write its log file: the agent must end (as watch does).
    std::optional<std::string> fatalError() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::agent
