// What the agent and its outputs speak of: the setup of an analyzer, the energy counted up to a
// readout as clients see it, one whole readout, and an output that takes whole readouts (the log
// files, a publisher). Values come only from whole readouts; of a failed readout an output hears
// only the counters (takeFailure).
#pragma once

#include "agent/energy_counter.h"
#include "agent/energy_state.h"
#include "measurement/measurement_image.h"
#include "serial/port_settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// Names are safe as they stand in URLs, HTML, metric labels and file names (so neither "." nor
// "..").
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

// The reading of an analyzer after a readout, whole or failed: its counters since the agent
// started and its last whole readout, for outputs that report on the reading itself.
struct ReadoutTally {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    // Start of the last whole readout, of an earlier run too; its duration when this run took it.
    std::optional<WallClock::time_point> lastWhole;
    std::optional<std::uint32_t> lastWholeMs;
};

// One whole readout of an analyzer, as its outputs get it, with the energy counted up to it.
struct WholeReadout {
    const std::string& analyzer;
    WallClock::time_point startedAt;
    std::uint32_t readoutMs;
    const MeasurementImage& image;
    const EnergyStatus& energy;
    ReadoutTally tally = {}; // the reading as it is with this readout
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
    // After a failed readout, on the analyzer's thread as take; nothing by default.
    virtual void takeFailure(const std::string& analyzer, const ReadoutTally& tally);
};

// A sink that hands each whole readout to observer.
using ReadoutObserver = std::function<void(const WholeReadout& readout)>;
std::shared_ptr<ReadoutSink> observerSink(ReadoutObserver observer);

} // namespace kelvane::agent
