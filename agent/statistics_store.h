// The long-term statistics on disk: one SQLite database in the state folder (statistics.sqlite)
// for every analyzer, in write-ahead-log mode so that readers see the last whole write while the
// next one is under way. Each write is one transaction that adds finished minutes into their
// minute, hour and local-day records (a record met again, as after a restart within the same
// minute, takes the new readouts in) and deletes what the retention no longer keeps, row by row
// (the file is never rewritten whole; freed pages are used again).
//
// Tables: analyzers(id, name); minutes and hours(analyzer, start_ms, readouts, for each plotted
// item ITEM_mean, ITEM_min and ITEM_max, import_wh, export_wh); days(analyzer, day, import_wh,
// export_wh), day being the local date as days since 1970-01-01.
#pragma once

#include "agent/statistics.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kelvane::agent {

inline constexpr std::string_view kStatisticsFileName = "statistics.sqlite";
std::string statisticsPath(const std::string& stateFolder);

struct StatisticsRetention {
    std::int64_t minutesMs = 35 * 24 * kHourMs;
    std::int64_t hoursMs = 1826 * 24 * kHourMs; // five years; the days are kept as long
};

struct AnalyzerMinute {
    std::string analyzer;
    StepSummary minute;
};

// How the writing of the statistics goes, for the outputs' state.
struct StatisticsStatus {
    std::string path;
    bool writing = false; // the last write (or the open) worked
    std::uint64_t minutesWritten = 0;
    std::uint64_t minutesDropped = 0;
    std::size_t minutesHeld = 0; // finished, waiting for a write that works
    std::string lastError;       // of the last failed write; empty once one works
};

// What the HTTP side reads of the statistics.
class StatisticsReader {
  public:
    virtual ~StatisticsReader() = default;
    // The steps of analyzer whose span meets fromMs..toMs, oldest first (for days: the local
    // days from that of fromMs to that of toMs); an item without a value in a step has count 0.
    // False with error when the statistics cannot be read.
    virtual bool read(std::string_view analyzer, StatisticsStep step, std::int64_t fromMs,
                      std::int64_t toMs, std::vector<StepSummary>& steps,
                      std::string& error) const = 0;
};

class StatisticsStore final : public StatisticsReader {
  public:
    // Opens the database at path, creating it when missing, never through a symbolic link. A
    // file that is no statistics database (or a damaged one) is renamed to
    // damagedPathOf(path, nowMs) and a new one made, and note says so. Nothing, with error set,
    // when it cannot be opened or made (a newer program's database is left as it is).
    static std::unique_ptr<StatisticsStore> open(const std::string& path, std::int64_t nowMs,
                                                 std::string& note, std::string& error);
    ~StatisticsStore() override;
    StatisticsStore(const StatisticsStore&) = delete;
    StatisticsStore& operator=(const StatisticsStore&) = delete;

    // Adds minutes (any order, any analyzers) in one transaction and deletes the records older
    // than retention before nowMs. False with error: nothing of it was written. One writer at a
    // time.
    bool write(std::span<const AnalyzerMinute> minutes, std::int64_t nowMs,
               const StatisticsRetention& retention, std::string& error);
    // Safe from several threads at once, and while a write is under way.
    bool read(std::string_view analyzer, StatisticsStep step, std::int64_t fromMs,
              std::int64_t toMs, std::vector<StepSummary>& steps,
              std::string& error) const override;

  private:
    StatisticsStore(sqlite3* writer, sqlite3* reader);
    sqlite3* writer_;
    sqlite3* reader_;
    mutable std::mutex readMutex_;
};

} // namespace kelvane::agent
