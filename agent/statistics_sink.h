// The long-term statistics as an output of whole readouts. Each analyzer's thread only adds its
// readout into that analyzer's minute in memory; one writer thread for all analyzers writes the
// finished minutes to the store once a minute (a second after the minute ends), all in one
// transaction, so the disk sees one write a minute whatever the number of analyzers and the
// interval. A stop writes the minute in progress too; a kill loses at most the readouts not yet
// written (the minute in progress, and the one before in the second after it ended).
//
// A write that fails (a full disk) fails this output alone: its minutes are held in memory, at
// most kMaxHeldMinutes per analyzer (the oldest dropped first and counted), and written with the
// next write that works; the failure and the recovery are each reported once.
#pragma once

#include "agent/statistics_store.h"
#include "agent/whole_readout.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::agent {

inline constexpr std::size_t kMaxHeldMinutes = 180;

class StatisticsSink final : public ReadoutSink, public StatisticsReader {
  public:
    // The energy of a minute is counted as the energy counters count it (energy_counter.h), at
    // the agent's intervalSeconds. writeEvery above zero writes at that pace instead of a second
    // after each minute (for tests: the minutes due are the same).
    StatisticsSink(std::string path, StatisticsRetention retention, double intervalSeconds,
                   std::chrono::milliseconds writeEvery = {});
    ~StatisticsSink() override; // stops
    StatisticsSink(const StatisticsSink&) = delete;
    StatisticsSink& operator=(const StatisticsSink&) = delete;

    // Opens the store (one that cannot be opened is reported and tried again at each write; it
    // never stops the agent) and starts the writer.
    bool start(const std::function<void(const std::string&)>& report, std::string& error) override;
    std::string take(const WholeReadout& readout) override;
    // Writes what is held, the minutes in progress too, and ends the writer; idempotent.
    void stop();

    bool read(std::string_view analyzer, StatisticsStep step, std::int64_t fromMs,
              std::int64_t toMs, std::vector<StepSummary>& steps,
              std::string& error) const override;
    StatisticsStatus status() const;

  private:
    struct Current {
        std::optional<StepSummary> minute;
        EnergyCounter energy; // of this run, from the readouts' powers
    };

    void run();
    // Writes the finished minutes (all with everything) at nowMs.
    void writeDue(std::int64_t nowMs, bool everything);
    std::shared_ptr<StatisticsStore> store(std::int64_t nowMs);
    void report(const std::string& text) const;

    const std::string path_;
    const StatisticsRetention retention_;
    const double intervalSeconds_;
    const std::chrono::milliseconds writeEvery_;
    std::function<void(const std::string&)> report_;

    mutable std::mutex mutex_; // the minutes in memory, the held ones, the status
    std::map<std::string, Current, std::less<>> analyzers_;
    std::vector<AnalyzerMinute> held_;
    StatisticsStatus status_;
    bool stopping_ = false;
    std::condition_variable wake_;

    mutable std::mutex storeMutex_;
    std::shared_ptr<StatisticsStore> store_;
    std::string openError_;

    std::thread writer_;
};

} // namespace kelvane::agent
