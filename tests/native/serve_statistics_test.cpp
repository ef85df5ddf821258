// The long-term statistics: the steps made of readouts, the store on a real SQLite file in a
// temporary folder (merges, restarts, gaps, retention, a file that is not ours, a write that
// cannot be done), the sink's minutes, and the API's answers and refusals.
#include "agent/statistics.h"
#include "agent/statistics_sink.h"
#include "agent/statistics_store.h"
#include "http/agent_routes.h"
#include "http/history_csv.h"
#include "http/statistics_answer.h"
#include "tests/support/agent_snapshot.h"
#include "tests/support/image_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvane::test {
namespace {

using agent::StatisticsStep;
using agent::StepSummary;
using json = nlohmann::json;

// NaN compares unequal to everything, itself included, so it serves below as an input value and
// not as an expected one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2026-12-22T00:00:00Z, a Tuesday.
constexpr std::int64_t kDayMs = 1797897600000;
constexpr std::int64_t kMinute = agent::kMinuteMs;
constexpr std::int64_t kHour = agent::kHourMs;

// Item 0 is the one the tests vary and check (voltage_l1 in the sink test below). The other items
// all get rest, so a test can tell a fault in one item from a fault in the whole step.
agent::TrendDecimals decimals(double first, double rest = 1) {
    agent::TrendDecimals values{};
    values.fill(rest);
    values[0] = first;
    return values;
}

// Builds a step the way readouts do: one addValues call per voltage, so {230, 232} gives 2
// readouts with a mean of 231 in item 0 and 1 in the other items. The energy is set directly and
// does not follow from the values. With no voltages the step stays at 0 readouts.
StepSummary minuteOf(std::int64_t startMs, std::initializer_list<double> voltages,
                     double importWh = 0, double exportWh = 0) {
    StepSummary step;
    step.startMs = startMs;
    for (const double voltage : voltages) {
        agent::addValues(step, decimals(voltage));
    }
    step.importWh = importWh;
    step.exportWh = exportWh;
    return step;
}

// Runs each list of values through addValues one by one and checks item 0 against the table. count
// is the number of finite values, not of calls. An item that never got a number keeps mean 0,
// minimum +infinity and maximum -infinity, so the first real value replaces both bounds.
TEST(StatisticsSteps, MeanMinimumAndMaximumOverTheReadoutsOfAStep) {
    const struct {
        std::vector<double> values;
        std::uint32_t count;
        double mean, min, max;
    } cases[] = {
        {{230.02}, 1, 230.02, 230.02, 230.02},
        {{230.02, 230.02, 230.02}, 3, 230.02, 230.02, 230.02}, // a fixed value stays exact
        {{229, 231, 233}, 3, 231, 229, 233},
        {{-5, 5}, 2, 0, -5, 5},
        {{kNaN, 7, INFINITY}, 1, 7, 7, 7}, // what is no number is left out
        {{kNaN}, 0, 0, INFINITY, -INFINITY},
    };
    for (const auto& c : cases) {
        StepSummary step;
        for (const double value : c.values) {
            agent::addValues(step, decimals(value));
        }
        const agent::ItemSummary& item = step.items[0];
        // A readout counts even where item 0 had no number in it: {NaN, 7, infinity} gives 3
        // readouts but an item count of 1.
        EXPECT_EQ(step.readouts, c.values.size());
        EXPECT_EQ(item.count, c.count) << c.values.size();
        // The mean is computed, so it gets the few units of rounding that DOUBLE_EQ allows;
        // minimum and maximum are copies of an input value and must match to the bit.
        EXPECT_DOUBLE_EQ(item.mean, c.mean) << c.values.size();
        EXPECT_EQ(item.min, c.min);
        EXPECT_EQ(item.max, c.max);
        EXPECT_EQ(step.items[1].count, c.values.size()); // the other items saw every readout
    }
    // Merged summaries weigh their means by their counts.
    StepSummary hour = minuteOf(0, {1, 1, 1}, 2, 0);
    // Three readouts at 1 and one at 5 give (3 * 1 + 5) / 4 = 2. A plain mean of the two means
    // would give 3.
    agent::mergeStep(hour, minuteOf(60000, {5}, 0.5, 1));
    EXPECT_EQ(hour.readouts, 4u);
    EXPECT_DOUBLE_EQ(hour.items[0].mean, 2);
    EXPECT_EQ(hour.items[0].max, 5);
    EXPECT_DOUBLE_EQ(hour.importWh, 2.5);
    EXPECT_DOUBLE_EQ(hour.exportWh, 1);
}

// Covers the arithmetic without a store: rounding a time down to its step, the names of the steps,
// and the grouping of hours into local days.
TEST(StatisticsSteps, StepsEnergyAndDays) {
    EXPECT_EQ(agent::stepStartMs(kDayMs + 59999, kMinute), kDayMs);
    EXPECT_EQ(agent::stepStartMs(kDayMs + 3 * kHour + 1, kHour), kDayMs + 3 * kHour);
    // Rounding goes down, not toward zero: a plain integer division would put -1 ms into the
    // minute that starts at 0.
    EXPECT_EQ(agent::stepStartMs(-1, kMinute), -kMinute);
    for (const StatisticsStep step :
         {StatisticsStep::Minute, StatisticsStep::Hour, StatisticsStep::Day}) {
        EXPECT_EQ(agent::parseStatisticsStep(agent::statisticsStepName(step)), step);
    }
    // A step is known by its name alone; a length that comes to the same time is refused.
    EXPECT_FALSE(agent::parseStatisticsStep("60s"));

    // Hours fall into the local days that hold their starts; a day's own energy wins.
    const ScopedTimeZone berlin("Europe/Berlin");
    // Berlin is at UTC+1 in December, so the three hours start at 23:00 on the 21st and at 00:00
    // and 01:00 on the 22nd. The first makes one day, the other two the next, with a mean of (3 +
    // 5) / 2 = 4.
    const std::int64_t lateOn21st = kDayMs - 2 * kHour; // 22:00Z = 23:00 local on the 21st
    const std::vector<StepSummary> hours = {minuteOf(lateOn21st, {1}, 1),
                                            minuteOf(lateOn21st + kHour, {3}, 2),
                                            minuteOf(lateOn21st + 2 * kHour, {5}, 4)};
    const agent::LocalDay day22 = agent::localDayOf(kDayMs);
    // Only the 22nd comes with energy of its own, 10 Wh in and 0.5 Wh out. It replaces the 2 + 4 =
    // 6 Wh of that day's hours and is not added to them; the 21st has none and falls back to its
    // hour.
    const auto days = agent::groupIntoDays(hours, {{day22, 10, 0.5}});
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].startMs, kDayMs - 25 * kHour); // local midnight, 23:00Z the day before
    EXPECT_EQ(days[1].startMs, kDayMs - kHour);
    EXPECT_EQ(days[0].readouts, 1u);
    EXPECT_DOUBLE_EQ(days[1].items[0].mean, 4);
    EXPECT_DOUBLE_EQ(days[0].importWh, 1); // from its hour
    EXPECT_DOUBLE_EQ(days[1].importWh, 10);
    EXPECT_DOUBLE_EQ(days[1].exportWh, 0.5);
}

// The files may not grow while it lives (as on a full disk): the system refuses to write more.
class FullDisk {
  public:
    // The limit holds for the whole process, so it also reaches a writer on another thread. Only
    // the soft limit is lowered: the hard one stays as it was, so the destructor may raise the
    // soft one again without special rights.
    explicit FullDisk(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error that SQLite can report, so it must be in place before the limit is lowered.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        ::rlimit small = before_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Undoes the constructor in reverse order: the limit goes up first, so no write can meet the
    // old signal handling while the small limit still holds.
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would put the limit and the handler back a second time, possibly while another object
    // still needs them changed.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

  private:
    ::rlimit before_{};
    void (*previous_)(int) = nullptr;
};

// Gives each test its own folder and database path. The tests open the store themselves, so they
// can close and reopen it on the same file.
class StatisticsStoreTest : public ::testing::Test {
  protected:
    // Also checks that the opening had nothing to note, which a file set aside would cause. The
    // checks here do not end the test, so a caller must still assert that the store is not null
    // before using it.
    std::unique_ptr<agent::StatisticsStore> open() {
        std::string note, error;
        auto store = agent::StatisticsStore::open(path_, kDayMs, note, error);
        EXPECT_NE(store, nullptr) << error;
        EXPECT_EQ(note, "");
        return store;
    }
    // A failed read marks the test as failed and goes on with whatever was filled in, so an empty
    // result that a test expects cannot hide an error.
    static std::vector<StepSummary> read(const agent::StatisticsStore& store,
                                         std::string_view analyzer, StatisticsStep step,
                                         std::int64_t from, std::int64_t to) {
        std::vector<StepSummary> steps;
        std::string error;
        EXPECT_TRUE(store.read(analyzer, step, from, to, steps, error)) << error;
        return steps;
    }
    static std::vector<std::int64_t> times(const std::vector<StepSummary>& steps) {
        std::vector<std::int64_t> all;
        for (const StepSummary& step : steps) {
            all.push_back(step.startMs);
        }
        return all;
    }

    // Must stay before path_, which is built from it; members are initialised in the order of
    // their declaration.
    TempDir dir_{"statistics"};
    std::string path_ = agent::statisticsPath(dir_.path());
    // Starts with the defaults of the type; a test that needs shorter times changes it before it
    // calls write.
    agent::StatisticsRetention retention_;
};

// Writes, closes and reopens the store, then writes one minute that is already there and one after
// a gap. The result is checked at all three steps, as hours and days must agree with the merged
// minutes.
TEST_F(StatisticsStoreTest, RecordsStayAcrossAReopenMergeWhenMetAgainAndGapsStayGaps) {
    // Days follow the local time zone, so it is fixed here; elsewhere the day might not start at
    // kDayMs.
    const ScopedTimeZone utc("UTC");
    {
        auto store = open();
        ASSERT_NE(store, nullptr);
        std::string error;
        const agent::AnalyzerMinute first[] = {{"a", minuteOf(kDayMs, {230, 232}, 1, 0)},
                                               {"a", minuteOf(kDayMs + kMinute, {231}, 2, 0.5)},
                                               {"b", minuteOf(kDayMs, {100})}};
        ASSERT_TRUE(store->write(first, kDayMs + 2 * kMinute, retention_, error)) << error;
    }
    auto store = open();
    ASSERT_NE(store, nullptr);
    // After the restart: more readouts of the second minute, then one after a gap.
    std::string error;
    // The second minute is already stored with 231 V, 2 Wh in and 0.5 Wh out. The new part is
    // added to it: 2 readouts, a mean of (231 + 237) / 2 = 234 and 2 + 1 = 3 Wh in.
    const agent::AnalyzerMinute second[] = {{"a", minuteOf(kDayMs + kMinute, {237}, 1, 0)},
                                            {"a", minuteOf(kDayMs + 4 * kMinute, {229}, 0.25)}};
    ASSERT_TRUE(store->write(second, kDayMs + 5 * kMinute, retention_, error)) << error;

    const auto minutes = read(*store, "a", StatisticsStep::Minute, kDayMs, kDayMs + kHour);
    EXPECT_EQ(times(minutes),
              (std::vector<std::int64_t>{kDayMs, kDayMs + kMinute, kDayMs + 4 * kMinute}));
    ASSERT_EQ(minutes.size(), 3u);
    EXPECT_DOUBLE_EQ(minutes[0].items[0].mean, 231);
    EXPECT_EQ(minutes[1].readouts, 2u);
    EXPECT_DOUBLE_EQ(minutes[1].items[0].mean, 234);
    EXPECT_EQ(minutes[1].items[0].min, 231);
    EXPECT_EQ(minutes[1].items[0].max, 237);
    EXPECT_DOUBLE_EQ(minutes[1].importWh, 3);
    EXPECT_DOUBLE_EQ(minutes[1].exportWh, 0.5);
    // A range that starts within a minute still gets that minute; the ends are included.
    EXPECT_EQ(
        times(read(*store, "a", StatisticsStep::Minute, kDayMs + 90000, kDayMs + 4 * kMinute)),
        (std::vector<std::int64_t>{kDayMs + kMinute, kDayMs + 4 * kMinute}));
    // Minutes 2 and 3 were never written. They are left out of the answer and do not come back as
    // steps with zeros.
    EXPECT_TRUE(
        read(*store, "a", StatisticsStep::Minute, kDayMs + 2 * kMinute, kDayMs + 3 * kMinute)
            .empty());
    // An analyzer the store has never met is no error: the read succeeds and gives nothing.
    EXPECT_TRUE(read(*store, "nobody", StatisticsStep::Minute, 0, kDayMs * 2).empty());

    const auto hours = read(*store, "a", StatisticsStep::Hour, kDayMs, kDayMs);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].startMs, kDayMs);
    // Two readouts from the first minute, two from the merged one and one after the gap. The
    // energy adds up the same way: 1 + 2 + 1 + 0.25 = 4.25 Wh.
    EXPECT_EQ(hours[0].readouts, 5u);
    // Each readout weighs the same: 1159 / 5 = 231.8. The plain mean of the three minutes (231,
    // 234 and 229) would be 231.33.
    EXPECT_DOUBLE_EQ(hours[0].items[0].mean, (230 + 232 + 231 + 237 + 229) / 5.0);
    EXPECT_EQ(hours[0].items[0].min, 229);
    EXPECT_DOUBLE_EQ(hours[0].importWh, 4.25);
    // Both ends lie at 01:00, within the day, and the whole day still comes back under its start
    // at midnight.
    const auto days = read(*store, "a", StatisticsStep::Day, kDayMs + kHour, kDayMs + kHour);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].startMs, kDayMs);
    EXPECT_DOUBLE_EQ(days[0].importWh, 4.25);
    EXPECT_DOUBLE_EQ(days[0].exportWh, 0.5);
    EXPECT_EQ(read(*store, "b", StatisticsStep::Minute, 0, kDayMs * 2).size(), 1u);
}

// One write call both stores the minutes and deletes what is too old as seen from now, so the
// result can be read straight after it. Minutes and hours have separate limits.
TEST_F(StatisticsStoreTest, RetentionDeletesOnlyWhatIsOlderThanItKeeps) {
    const ScopedTimeZone utc("UTC");
    auto store = open();
    ASSERT_NE(store, nullptr);
    retention_.minutesMs = 2 * kHour;
    retention_.hoursMs = 3 * 24 * kHour;
    std::string error;
    // Noon on the 22nd. The minute at kDayMs is then 12 hours old: beyond the 2 hours for minutes,
    // but well within the 3 days for hours.
    const std::int64_t now = kDayMs + 12 * kHour;
    const agent::AnalyzerMinute minutes[] = {
        {"a", minuteOf(kDayMs - 5 * 24 * kHour, {1}, 1)}, // beyond both
        {"a", minuteOf(kDayMs, {2}, 2)},                  // an hour kept, its minute not
        {"a", minuteOf(now - kHour, {3}, 3)}};            // both kept
    ASSERT_TRUE(store->write(minutes, now, retention_, error)) << error;
    const std::int64_t all = kDayMs * 2;
    EXPECT_EQ(times(read(*store, "a", StatisticsStep::Minute, 0, all)),
              (std::vector<std::int64_t>{now - kHour}));
    EXPECT_EQ(times(read(*store, "a", StatisticsStep::Hour, 0, all)),
              (std::vector<std::int64_t>{kDayMs, now - kHour}));
    const auto days = read(*store, "a", StatisticsStep::Day, 0, all);
    // The hours kept on the 22nd give 2 + 3 = 5 Wh. The day five days back, with its 1 Wh, gives
    // no step.
    ASSERT_EQ(days.size(), 1u);
    EXPECT_DOUBLE_EQ(days[0].importWh, 5);
}

TEST_F(StatisticsStoreTest, AFileThatIsNotOursIsSetAsideAndALinkIsNeverFollowed) {
    dir_.write("statistics.sqlite", "no database at all\n");
    std::string note, error;
    auto store = agent::StatisticsStore::open(path_, kDayMs, note, error);
    ASSERT_NE(store, nullptr) << error;
    // The new name follows from the path and the time given to open, so the test can work it out.
    // The old content must survive under it, as the first line read back shows.
    const std::string aside = agent::damagedPathOf(path_, kDayMs);
    EXPECT_NE(note.find(aside), std::string::npos) << note;
    std::ifstream kept(aside);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "no database at all");
    // Closes the new database before the variable is used for the next one.
    store.reset();

    // Another program's database is not ours either.
    const std::string other = dir_.file("other.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // SQLite creates the file lazily, so a table is needed to get a real and valid database on the
    // disk. It is refused for what it holds, not for being unreadable.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    store = agent::StatisticsStore::open(other, kDayMs + 1000, note, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_NE(note.find("no statistics database of this program"), std::string::npos) << note;
    store.reset();

    // A link planted where the database or its logs go is never followed.
    const std::string target = dir_.file("elsewhere");
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        // A new folder for each suffix, so that a link left by an earlier round cannot be the one
        // that is reported.
        const TempDir fresh("statistics-link");
        const std::string path = agent::statisticsPath(fresh.path());
        dir_.write("elsewhere", "");
        std::filesystem::create_symlink(target, path + suffix);
        note.clear();
        EXPECT_EQ(agent::StatisticsStore::open(path, kDayMs, note, error), nullptr) << suffix;
        // The message must name the very path that is the link, suffix included, so an error left
        // over from the round before would not match.
        EXPECT_NE(error.find("'" + path + suffix + "' is a symbolic link"), std::string::npos)
            << error;
        // The target was emptied before the link was made; any size above 0 would mean that
        // something was written through the link.
        EXPECT_EQ(std::filesystem::file_size(target), 0u) << suffix;
    }
}

// A batch goes in as a whole or not at all. One minute is stored first, then a batch too large for
// the limit fails, and the same batch succeeds once the limit is gone.
TEST_F(StatisticsStoreTest, AWriteThatCannotBeDoneLeavesNothingHalfWrittenAndTheNextOneWorks) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    std::string error;
    const agent::AnalyzerMinute one[] = {{"a", minuteOf(kDayMs, {1})}};
    ASSERT_TRUE(store->write(one, kDayMs, retention_, error)) << error;
    std::vector<agent::AnalyzerMinute> many;
    // Starts at 1 so that no minute of the batch meets the one stored already: 1 + 2000 = 2001 at
    // the end. The time passed to write lies before all of them, so none counts as old.
    for (int n = 1; n <= 2000; ++n) {
        many.push_back({"a", minuteOf(kDayMs + n * kMinute, {2})});
    }
    bool written = true;
    {
        // The limit lives only in this block; the result is kept outside it, so the checks and the
        // read run with normal limits again.
        const FullDisk full(64 * 1024);
        written = store->write(many, kDayMs, retention_, error);
    }
    EXPECT_FALSE(written);
    EXPECT_FALSE(error.empty());
    // Still just the minute from before: the part of the batch that fitted under the limit was
    // undone.
    EXPECT_EQ(read(*store, "a", StatisticsStep::Minute, 0, kDayMs * 2).size(), 1u);

    ASSERT_TRUE(store->write(many, kDayMs, retention_, error)) << error;
    EXPECT_EQ(read(*store, "a", StatisticsStep::Minute, 0, kDayMs * 2).size(), 2001u);
}

// A whole readout of analyzer a at ms with voltage_l1 at decivolts / 10 and the sum's active
// power at watts.
struct Readout {
    std::int64_t ms;
    std::int16_t decivolts;
    // The sign gives the direction: power above 0 counts as import, below 0 as export.
    std::int16_t watts;
};

// Feeds five readouts by hand into a sink, stops it, and reads the file through a store of its
// own, so the checks see what reached the disk and not what the sink holds in memory.
TEST(StatisticsSink, ReadoutsBecomeMinutesWithTheEnergyDrawnInThemAndAStopWritesTheLast) {
    TempDir dir("statistics-sink");
    const std::string path = agent::statisticsPath(dir.path());
    // Now, so that the writer finds nothing of it due before the stop.
    const std::int64_t now =
        agent::stepStartMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                               agent::WallClock::now().time_since_epoch())
                               .count(),
                           kMinute);
    // At an interval of 15 s pauses up to 45 s are counted.
    const Readout readouts[] = {{now - 2 * kMinute, 2300, 1200},
                                {now - 2 * kMinute + 30000, 2320, 1200}, // 10 Wh
                                {now - kMinute + 5000, 2310, 1200},      // 11.67 Wh
                                {now - kMinute + 6000, 2310, -1200},     // 1/12 Wh each way
                                {now - kMinute + 59000, 2310, -1200}};   // a gap: nothing
    {
        agent::StatisticsSink sink(path, {}, 15);
        std::vector<std::string> reports;
        std::string error;
        ASSERT_TRUE(sink.start([&](const std::string& line) { reports.push_back(line); }, error));
        const std::string name = "a";
        const agent::EnergyStatus energy; // the clients' counters play no part
        for (const Readout& readout : readouts) {
            MeasurementImage image{};
            ASSERT_TRUE(setScaledItem(image, "voltage_l1", readout.decivolts, -1));
            ASSERT_TRUE(setScaledItem(image, "active_power_inst_sum", readout.watts, 0));
            const agent::WholeReadout whole{
                name, agent::WallClock::time_point(std::chrono::milliseconds(readout.ms)), 900,
                image, energy};
            EXPECT_EQ(sink.take(whole), "");
        }
        // Must come before the checks below: the last minute is written by the stop, and the lines
        // reported are read only after it.
        sink.stop();
        EXPECT_TRUE(reports.empty()) << reports.front();
        EXPECT_GE(sink.status().minutesWritten, 2u);
        EXPECT_TRUE(sink.status().writing);
    }
    std::string note, error;
    const auto store = agent::StatisticsStore::open(path, now, note, error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<StepSummary> steps;
    ASSERT_TRUE(store->read("a", StatisticsStep::Minute, now - kHour, now, steps, error));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].startMs, now - 2 * kMinute);
    EXPECT_EQ(steps[0].readouts, 2u);
    EXPECT_DOUBLE_EQ(steps[0].items[0].mean, 231);
    EXPECT_EQ(steps[0].items[0].min, 230);
    EXPECT_DOUBLE_EQ(steps[0].importWh, 10); // the first readout has none before it
    EXPECT_DOUBLE_EQ(steps[0].exportWh, 0);
    EXPECT_DOUBLE_EQ(steps[1].items[0].mean, 231);
    EXPECT_EQ(steps[1].readouts, 3u);
    // The 35 s between the second and the third readout cross the end of the minute, yet count
    // whole in the minute of the later one; that is why the first minute has exactly 10 Wh. The 53
    // s before the last readout exceed 45 s and add nothing.
    EXPECT_NEAR(steps[1].importWh, 1200 * 35 / 3600.0 + 1 / 12.0, 1e-9);
    EXPECT_NEAR(steps[1].exportWh, 1 / 12.0, 1e-9);
}

// Follows the sink through a fault and back: writes fail while the limit stands, minutes pile up
// to a fixed number, and lifting the limit lets the held ones through. The status, the reports and
// the file must tell the same story.
TEST(StatisticsSink, AWriteThatFailsHoldsTheMinutesAndTheNextThatWorksWritesThem) {
    TempDir dir("statistics-full");
    const std::string path = agent::statisticsPath(dir.path());
    const std::int64_t now =
        agent::stepStartMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                               agent::WallClock::now().time_since_epoch())
                               .count(),
                           kMinute);
    // Guards the lines, which the sink may add while the test reads them. Both stand before the
    // sink so that they outlive it, as its callback refers to them.
    std::mutex mutex;
    std::vector<std::string> reports;
    agent::StatisticsSink sink(path, {}, 10, std::chrono::milliseconds(50));
    std::string error;
    ASSERT_TRUE(sink.start(
        [&](const std::string& line) {
            const std::lock_guard lock(mutex);
            reports.push_back(line);
        },
        error));
    // Polls every 25 ms for up to 400 rounds, about 10 s, then asks once more, so a state reached
    // during the last pause still counts.
    const auto waitFor = [&](const std::function<bool(const agent::StatisticsStatus&)>& done) {
        for (int n = 0; n < 400 && !done(sink.status()); ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return done(sink.status());
    };
    const std::string name = "a";
    MeasurementImage image{};
    const agent::EnergyStatus energy;
    // An optional lets the test lift the limit midway. It is set only after start has opened the
    // database, and as it is declared after the sink, a test that ends early lifts it before the
    // sink is destroyed.
    std::optional<FullDisk> full;
    full.emplace(0); // not a byte more
    // Many finished minutes, so that their pages do not fit where the file already has room.
    for (int minute = 300; minute >= 2; --minute) {
        const agent::WholeReadout readout{
            name, agent::WallClock::time_point(std::chrono::milliseconds(now - minute * kMinute)),
            900, image, energy};
        sink.take(readout);
    }
    // Every minute went through a failed write: the newest held, the oldest dropped beyond that.
    ASSERT_TRUE(waitFor(
        [](const auto& status) { return status.minutesHeld + status.minutesDropped == 299; }));
    const agent::StatisticsStatus failed = sink.status();
    EXPECT_FALSE(failed.writing);
    EXPECT_EQ(failed.minutesWritten, 0u);
    // The 299 minutes fed in run from 300 back to 2 before now. Those beyond the limit on held
    // minutes are dropped from the old end, and the two counts together still come to 299.
    EXPECT_EQ(failed.minutesHeld, agent::kMaxHeldMinutes); // the oldest dropped beyond it
    EXPECT_EQ(failed.minutesDropped, 299u - agent::kMaxHeldMinutes);
    full.reset();
    ASSERT_TRUE(waitFor([](const auto& status) { return status.writing; }));
    EXPECT_EQ(sink.status().minutesWritten, agent::kMaxHeldMinutes);
    EXPECT_EQ(sink.status().minutesHeld, 0u);
    {
        const std::lock_guard lock(mutex);
        // One line when the writing starts to fail and one when it works again, however many tries
        // failed in between.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_NE(reports[0].find("statistics: cannot write " + path), std::string::npos);
        EXPECT_EQ(reports[1], "statistics: written again to " + path);
    }
    std::vector<StepSummary> steps;
    // Six hours reach back past all 300 minutes, so a dropped minute that had been written after
    // all would show in the count.
    ASSERT_TRUE(sink.read("a", StatisticsStep::Minute, now - kHour * 6, now, steps, error));
    ASSERT_EQ(steps.size(), agent::kMaxHeldMinutes);
    // The newest minute fed in lies 2 minutes before now, so with N held the oldest lies N + 1
    // minutes before it.
    EXPECT_EQ(steps.front().startMs, now - agent::kMaxHeldMinutes * kMinute - kMinute);
}

// Two minutes of analyzer a, with the minute between them left out, and a snapshot that names the
// analyzer. The routes are asked directly, with no server or socket.
class StatisticsRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string note, error;
        store_ =
            agent::StatisticsStore::open(agent::statisticsPath(dir_.path()), kDayMs, note, error);
        ASSERT_NE(store_, nullptr) << error;
        StepSummary gapless = minuteOf(kDayMs, {230.02}, 1.5, 0);
        // Clears the item to a count of 0 while the step keeps its readout, which the answers must
        // show as null and not as 0.
        gapless.items[3] = {}; // current_l1 gave no number in that minute
        const agent::AnalyzerMinute minutes[] = {
            {"a", gapless}, {"a", minuteOf(kDayMs + 2 * kMinute, {229.5, 230.5}, 0.25, 2)}};
        ASSERT_TRUE(store_->write(minutes, kDayMs + 3 * kMinute, {}, error)) << error;
        agent::AnalyzerStatus a;
        a.name = "a";
        snapshot_.analyzers.push_back(a);
    }
    // Builds the routes anew for each request. They get a plain pointer to the store, which the
    // fixture owns and keeps until the test is over.
    http::Response get(const std::string& target) const {
        const http::AgentRoutes routes(snapshot_, {}, {store_.get(), http::Tariff{0.32, "EUR"}});
        return routes.respond(target);
    }

    TempDir dir_{"statistics-routes"};
    std::unique_ptr<agent::StatisticsStore> store_;
    AgentSnapshot snapshot_;
};

// Asks for the same data as minutes, hours and days, with the times given both as milliseconds and
// as ISO 8601 text.
TEST_F(StatisticsRoutes, TheJsonAndTheCsvOfARange) {
    const ScopedTimeZone utc("UTC");
    const http::Response answer =
        get("/api/v1/analyzers/a/statistics?from=" + std::to_string(kDayMs) +
            "&to=2026-12-22T00:05:00Z&step=1m&items=voltage_l1,current_l1");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    const json body = json::parse(answer.body);
    const json expected = {
        {"analyzer", "a"},
        {"step_s", 60},
        {"times_ms", {kDayMs, kDayMs + 2 * kMinute}}, // the minute between has no record
        {"items",
         {{"voltage_l1",
           {{"mean", {230.02, 230}}, {"min", {230.02, 229.5}}, {"max", {230.02, 230.5}}}},
          {"current_l1", {{"mean", {nullptr, 1}}, {"min", {nullptr, 1}}, {"max", {nullptr, 1}}}}}},
        {"energy", {{"import_wh", {1.5, 0.25}}, {"export_wh", {0, 2}}}}};
    EXPECT_EQ(body, expected) << answer.body;
    // The items in the order asked.
    EXPECT_LT(answer.body.find("voltage_l1"), answer.body.find("current_l1"));

    // The plus of the offset is sent as %2B, as a bare plus in a query is commonly read as a
    // space. 01:00 at +01:00 is midnight UTC, that is kDayMs.
    const http::Response csv =
        get("/api/v1/analyzers/a/statistics.csv?from=2026-12-22T01:00:00%2B01:00&to=" +
            std::to_string(kDayMs + kHour) + "&step=1h&items=current_l1");
    ASSERT_EQ(csv.status, 200u) << csv.body;
    EXPECT_EQ(csv.contentType, http::kCsvContentType);
    // The hour joins both minutes: 1.5 + 0.25 = 1.75 Wh in and 2 Wh out. The current comes from
    // the second minute alone, as the first had no number. The end at 01:00 is included, but no
    // record starts there, so one row remains.
    EXPECT_EQ(csv.body, "timestamp,current_l1_mean[A],current_l1_min[A],current_l1_max[A],"
                        "import[Wh],export[Wh]\r\n"
                        "2026-12-22T00:00:00.000+00:00,1,1,1,1.75,2\r\n");
    const json days =
        json::parse(get("/api/v1/analyzers/a/statistics?from=" + std::to_string(kDayMs) +
                        "&to=" + std::to_string(kDayMs) + "&step=1d&items=")
                        .body);
    EXPECT_EQ(days["step_s"], 86400);
    EXPECT_EQ(days["times_ms"], json({kDayMs}));
    // An items parameter that names nothing selects every plotted item.
    EXPECT_EQ(days["items"].size(), agent::kTrendItems.size());
    EXPECT_EQ(days["energy"]["import_wh"], json({1.75}));
}

TEST_F(StatisticsRoutes, AFaultOfTheQueryIsA400NamingIt) {
    const std::string from = "from=" + std::to_string(kDayMs);
    // The limit is 10080 steps, which is 7 * 24 * 60 minutes, and both ends count: seven full days
    // touch 10081 minutes, and 421 days touch 421 * 24 + 1 = 10105 hours. The end with twenty
    // digits does not fit in 64 bits and must be refused, not wrapped round.
    const struct {
        std::string query;
        std::string error; // a part of the message
    } cases[] = {
        {"to=1&step=1m", "from is missing"},
        {from + "&step=1m", "to is missing"},
        {"from=yesterday&to=1&step=1m", "from is not an ISO 8601 time"},
        {from + "&to=2026-12-22T00:00:00&step=1m", "to is not"}, // no offset
        {"from=-5&to=1&step=1m", "from is not"},
        {from + "&to=99999999999999999999&step=1m", "to is not"},
        {from + "&to=2%ZZ&step=1m", "to is not"},
        {from + "&to=1&step=1m", "from is later than to"},
        {from + "&to=" + std::to_string(kDayMs) + "&step=5m", "step takes 1m, 1h or 1d"},
        {from + "&to=" + std::to_string(kDayMs), "step takes"},
        {from + "&to=" + std::to_string(kDayMs) + "&step=1m&items=voltage_l9",
         "items names no plotted item 'voltage_l9'"},
        {from + "&to=" + std::to_string(kDayMs) + "&step=1m&items=voltage_l1,voltage_l1", "twice"},
        {from + "&to=" + std::to_string(kDayMs + 7 * 24 * kHour) + "&step=1m",
         "spans 10081 steps of 1m, more than the 10080"},
        {"from=" + std::to_string(kDayMs + 30000) +
             "&to=" + std::to_string(kDayMs + 7 * 24 * kHour) + "&step=1m",
         "spans 10081 steps"}, // the minute that holds from counts whole
        {from + "&to=" + std::to_string(kDayMs + 421 * 24 * kHour) + "&step=1h",
         "spans 10105 steps of 1h"},

    };
    for (const auto& c : cases) {
        // Both routes refuse the same queries, and the CSV one too answers with an error in JSON.
        for (const std::string suffix : {"statistics", "statistics.csv"}) {
            const http::Response answer = get("/api/v1/analyzers/a/" + suffix + "?" + c.query);
            EXPECT_EQ(answer.status, 400u) << c.query;
            // Parsing without exceptions gives a value that is no object when the body is not
            // JSON, so the next line can fail with the body in its message.
            const json body = json::parse(answer.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << answer.body;
            EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos)
                << c.query << " gives " << answer.body;
        }
    }
    // The longest range allowed is answered.
    EXPECT_EQ(get("/api/v1/analyzers/a/statistics?" + from +
                  "&to=" + std::to_string(kDayMs + 7 * 24 * kHour - 1) + "&step=1m")
                  .status,
              200u);
}

// Uses three sets of routes: the fixture's with a store and a tariff, off with neither, and
// watched with only a source for the writer's state.
TEST_F(StatisticsRoutes, AnUnknownAnalyzerStatisticsOffTheWritersStateAndTheTariff) {
    // The range and the step are valid, so the 404 can come only from the analyzer or the missing
    // store and not from the query.
    const std::string query = "?from=0&to=1&step=1h";
    EXPECT_EQ(get("/api/v1/analyzers/b/statistics" + query).status, 404u);
    const http::AgentRoutes off(snapshot_);
    const http::Response none = off.respond("/api/v1/analyzers/a/statistics" + query);
    EXPECT_EQ(none.status, 404u);
    EXPECT_NE(none.body.find("no statistics are kept"), std::string::npos) << none.body;

    // The writer's state in the outputs and the metrics.
    agent::StatisticsStatus status;
    status.path = "/var/lib/kelvane/statistics.sqlite";
    status.minutesWritten = 7;
    status.minutesDropped = 2;
    status.minutesHeld = 180;
    status.lastError = "database or disk is full";
    http::OutputStatusSources outputs;
    // The source is a function that refers to the local status, so status must live as long as the
    // routes that ask for it.
    outputs.statistics = [&status] { return status; };
    const http::AgentRoutes watched(snapshot_, outputs);
    EXPECT_EQ(json::parse(watched.respond("/api/v1/outputs").body)["statistics"],
              json({{"path", status.path},
                    {"writing", false},
                    {"minutes_written", 7},
                    {"minutes_held", 180},
                    {"minutes_dropped", 2},
                    {"last_error", "database or disk is full"}}));
    // writing was left at its default of false, which the outputs show as false and the metrics as
    // 0. The line break at the end of each text makes the whole value count: 7 would otherwise
    // also match 70.
    const std::string metrics = watched.respond("/metrics").body;
    for (const char* line :
         {"kelvane_statistics_minutes_total{result=\"written\"} 7\n",
          "kelvane_statistics_minutes_total{result=\"dropped\"} 2\n",
          "# TYPE kelvane_statistics_minutes_total counter\n",
          "kelvane_statistics_minutes_held 180\n", "kelvane_statistics_up 0\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(json::parse(off.respond("/api/v1/outputs").body)["statistics"], nullptr);
    // Without a source the metrics leave the statistics out altogether; a 0 would look like a
    // writer that has failed.
    EXPECT_EQ(off.respond("/metrics").body.find("kelvane_statistics"), std::string::npos);

    EXPECT_EQ(json::parse(get("/api/v1/tariff").body),
              json({{"price_per_kwh", 0.32}, {"currency", "EUR"}}));
    // With no tariff set the answer keeps both keys with null in them, so a client finds the same
    // shape either way.
    EXPECT_EQ(json::parse(off.respond("/api/v1/tariff").body),
              json({{"price_per_kwh", nullptr}, {"currency", nullptr}}));
}

} // namespace
} // namespace kelvane::test
