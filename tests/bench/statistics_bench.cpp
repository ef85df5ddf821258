// Figures of the long-term statistics, for scripts/bench-statistics.sh: the cost of the writer's
// minute (one transaction adding a minute of N analyzers, in steady state) in time, CPU and bytes
// handed to the system; the disk a year of one analyzer takes, per table; and what an analyzer's
// thread spends on a readout given to the statistics.
//   statistics_bench FOLDER
#include "agent/statistics_sink.h"
#include "agent/statistics_store.h"
#include "http/statistics_answer.h"
#include "toolkit/gzip.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kelvane::agent;

// Bytes this process has handed to write() so far (Linux's /proc/self/io, "wchar").
long long writtenBytes() {
    // Returns the running total since the process began, so a caller takes it before and after the
    // work and subtracts. The counter grows with what is passed to the system, whether or not it
    // has reached the disk.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    // Each line of the file is a name ending in a colon and a number, so one extraction of both
    // consumes a line.
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    // Reached when the file cannot be opened or has no such line. Two such results subtract to 0,
    // so the figure then printed is 0 KiB.
    return -1;
}

double cpuMs() {
    timespec now{};
    // This clock adds up the CPU time of all threads of the process; time spent waiting for the
    // disk does not count.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// A minute of plausible readouts (values with two decimals that change from minute to minute).
StepSummary minuteAt(std::int64_t startMs, int analyzer) {
    StepSummary step;
    step.startMs = startMs;
    // A minute moves the phase by 0.01 rad and the next analyzer's curve lies 1 rad further on, so
    // neither two minutes nor two analyzers store the same rows.
    const double phase = static_cast<double>(startMs / kMinuteMs) * 0.01 + analyzer;
    for (int readout = 0; readout < 6; ++readout) {
        TrendDecimals values{};
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The sine keeps values within 225 to 235; scaling by 100 around the rounding leaves
            // two decimals: 231.4567 becomes 23146, then 231.46.
            values[i] = std::round((230 + 5 * std::sin(phase + i + readout * 0.1)) * 100) / 100;
        }
        addValues(step, values);
    }
    step.importWh = 12.345 + std::sin(phase);
    return step;
}

// Sorts its own copy, so the caller's samples keep their order. The vector must not be empty; for
// an even count the upper of the two middle values is taken, for 60 samples the one at index 30.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::unique_ptr<StatisticsStore> openStore(const std::string& path) {
    std::string note, error;
    // A database left by an earlier run would add its rows to the sizes and costs. Its log and
    // shared-memory files go with it, since they belong to that database; removing a file that
    // does not exist is no error.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    auto store = StatisticsStore::open(path, 0, note, error);
    if (store == nullptr) {
        std::cerr << "statistics_bench: " << error << "\n";
        // Ends the process, so callers use the returned store without testing it for null.
        std::exit(1);
    }
    return store;
}

void writeCost(const std::string& folder, int analyzers) {
    const std::string path = folder + "/cost.sqlite";
    auto store = openStore(path);
    const StatisticsRetention retention;
    const std::int64_t start = 1798761600000; // a midnight (UTC)
    std::vector<double> wall, cpu, bytes;
    for (int minute = 0; minute < 120; ++minute) {
        std::vector<AnalyzerMinute> batch;
        const std::int64_t at = start + minute * kMinuteMs;
        for (int a = 0; a < analyzers; ++a) {
            // The minute's values are computed before the clocks are read, so the cost of the
            // sines stays out of the figures.
            batch.push_back({"analyzer-" + std::to_string(a), minuteAt(at, a)});
        }
        const auto began = std::chrono::steady_clock::now();
        const double cpuBefore = cpuMs();
        const long long bytesBefore = writtenBytes();
        std::string error;
        // The time passed along is the end of the minute being written, as if the writer ran right
        // after it closed.
        if (!store->write(batch, at + kMinuteMs, retention, error)) {
            std::cerr << "statistics_bench: " << error << "\n";
            std::exit(1);
        }
        if (minute >= 60) { // steady state: the hour's record exists, the file has its pages
            // Of the 120 minutes the first 60 are written but not measured, which leaves 60
            // samples for each median.
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                    .count());
            cpu.push_back(cpuMs() - cpuBefore);
            bytes.push_back(static_cast<double>(writtenBytes() - bytesBefore));
        }
    }
    std::cout << "  " << analyzers << (analyzers == 1 ? " analyzer: " : " analyzers: ") << "median "
              << median(wall) << " ms wall (with the commit's fsync), " << median(cpu)
              << " ms CPU, " << median(bytes) / 1024 << " KiB handed to the system"
              << "\n";
}

void yearSize(const std::string& folder) {
    const std::string path = folder + "/year.sqlite";
    auto store = openStore(path);
    const StatisticsRetention retention;      // 35 days of minutes, five years of hours
    const std::int64_t start = 1767225600000; // 2026-01-01T00:00Z
    for (int day = 0; day < 365; ++day) {
        std::vector<AnalyzerMinute> batch;
        for (int minute = 0; minute < 1440; ++minute) {
            // The LL keeps the product in 64 bits: a year is 31,536,000,000 ms, far beyond a
            // 32-bit int.
            const std::int64_t at = start + (day * 1440LL + minute) * kMinuteMs;
            batch.push_back({"a", minuteAt(at, 0)});
        }
        std::string error;
        const std::int64_t end = start + (day + 1) * 1440LL * kMinuteMs;
        // One write takes a whole day of 1440 minutes, so the year needs 365 writes instead of
        // 525,600.
        if (!store->write(batch, end, retention, error)) {
            std::cerr << "statistics_bench: " << error << "\n";
            std::exit(1);
        }
    }
    // What the dashboard fetches for a 30-day view of one analyzer: its hours, every item.
    std::vector<StepSummary> hours;
    std::string error;
    const std::int64_t end = start + 365LL * 1440 * kMinuteMs;
    store->read("a", StatisticsStep::Hour, end - 30LL * 1440 * kMinuteMs, end, hours, error);
    kelvane::http::StatisticsQuery query;
    query.step = StatisticsStep::Hour;
    // The query names items by their index in kTrendItems; listing them all gives the largest
    // answer for this span.
    for (std::size_t i = 0; i < kTrendItems.size(); ++i) {
        query.items.push_back(i);
    }
    const std::string answer = kelvane::http::statisticsJson("a", query, hours);
    std::cout << "  a 30-day answer by hour, every item (" << hours.size()
              << " steps): " << answer.size() / 1024 << " KiB, gzipped as served "
              << kelvane::toolkit::gzipped(answer, kelvane::toolkit::kGzipFastest).size() / 1024
              << " KiB\n";
    // Must come before the size is taken: file_size sees the main file alone and would miss pages
    // still in the log.
    store.reset(); // the last connection checkpoints the log into the file
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // dbstat yields a row per page, so the sum of pgsize by name is the bytes of each table; an
    // index is listed under its own name.
    const char* sql = "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY name";
    std::cout << "  one analyzer after a year (35 days of minutes, 365 days of hours and days): "
              << std::filesystem::file_size(path) / 1024 << " KiB in all\n";
    // dbstat exists only in an SQLite built with it; without it preparing fails and the else
    // branch says so.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const std::string name =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const double kib = sqlite3_column_double(statement, 1) / 1024;
            std::cout << "    " << name << ": " << kib << " KiB";
            if (name == "minutes") {
                // The table holds the 35 days the retention keeps, not the year, so a day's share
                // is the total divided by 35.
                std::cout << " (" << kib / 35 << " KiB a day)";
            } else if (name == "hours" || name == "days") {
                std::cout << " (a year)";
            }
            std::cout << "\n";
        }
    } else {
        std::cout << "    (this SQLite has no dbstat table: no figures per table)\n";
    }
    // Finalizing comes first because sqlite3_close refuses while a statement is open. After a
    // failed prepare the statement is null, and finalizing that does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

void takeCost(const std::string& folder) {
    StatisticsSink sink(folder + "/take.sqlite", {}, 1); // not started: take alone
    kelvane::MeasurementImage image{};
    EnergyStatus energy;
    const std::string name = "a";
    constexpr int kReadouts = 200000;
    const double before = cpuMs();
    for (int n = 0; n < kReadouts; ++n) {
        // Readouts are stamped one second apart from the clock's epoch, so the 200,000 of them
        // cross 3,333 minute boundaries and the average covers those as well.
        const WholeReadout readout{name, WallClock::time_point(std::chrono::seconds(n)), 900, image,
                                   energy};
        sink.take(readout);
    }
    std::cout << "  a readout given to the statistics on its analyzer's thread: "
              << (cpuMs() - before) * 1e6 / kReadouts << " ns CPU\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: statistics_bench FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::cout << "The writer's minute (one transaction, steady state):\n";
    for (const int analyzers : {1, 8, 32}) {
        writeCost(folder, analyzers);
    }
    std::cout << "Disk:\n";
    yearSize(folder);
    std::cout << "Readouts:\n";
    takeCost(folder);
    return 0;
}
