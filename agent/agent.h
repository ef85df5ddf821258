// The monitoring agent: reads several analyzers at once, each on a thread of its own with its own
// port and schedule (one analyzer never waits for another), and keeps for each its state,
// counters, last whole readout and trend history for the HTTP side to show (agent_view.h). Values
// come only from whole readouts; a failed readout changes the state and the counters, never the
// values.
#pragma once

#include "agent/agent_view.h"
#include "agent/whole_readout.h"
#include "recording/formats.h"
#include "recording/log_status.h"
#include "toolkit/folder_lock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent {

// The folders the agent writes, as its messages (and serve --check's) name them.
inline constexpr toolkit::LockedFolder kLogFolder{"log directory", "--log-dir"};
inline constexpr toolkit::LockedFolder kStateFolder{"state directory", "--state-dir"};

struct AgentOptions {
    double intervalSeconds = 10;
    double historySeconds = 24 * 3600;
    // Empty: no logs; else one file per analyzer in the format of watch: with OutputFormat::Csv
    // DIR/NAME.csv, with OutputFormat::Influx DIR/NAME.lp in InfluxDB's line protocol (no other).
    std::string logDir;
    recording::OutputFormat logFormat = recording::OutputFormat::Csv;
    // Empty: the energy counters live in memory only; else one state file per analyzer there,
    // DIR/NAME.energy (see energy_store.h).
    std::string stateDir;
    // With a state folder: what is counted is saved at most this often per analyzer (0: after
    // every readout), and clients see the counters as last saved; a stop saves at once.
    double stateIntervalSeconds = 60;
    std::vector<AnalyzerSetup> analyzers;
    // The outputs of whole readouts after the log files (a value is written down before it is
    // published), in this order: the publishers.
    std::vector<std::shared_ptr<ReadoutSink>> sinks;
    // One line for a person (state changes, a port that went away or came back); called from
    // the analyzers' threads.
    std::function<void(const std::string&)> report;
};

// Empty, or why the analyzers cannot run together: two given one port (by one path twice, or
// by two paths to one device). The agent refuses to start on it; serve --check says it too.
std::string analyzerPortsProblem(const std::vector<AnalyzerSetup>& analyzers);
// Empty when every file the agent names after the analyzer (its logs, its energy state, the
// earlier versions' state file and the names they are set aside under) is a file on every system;
// else why one is not ("'COM5.csv' is the device COM5 on Windows"), since Windows opens such a name
// as the device.
std::string analyzerFileNameProblem(std::string_view name);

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
    // The log files' state (a full disk fails them alone); nullopt without a log directory.
    std::optional<recording::LogStatus> logStatus() const;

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
    // Set when an output failed in a way that must end the agent (none of the agent's own: a
    // log that cannot be written fails the log alone).
    std::optional<std::string> fatalError() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::agent
