// The trend history of one analyzer (agent/trend_history.h): its capacity from the history and
// the interval, the ring that keeps the newest readouts, points that never span more than the
// history, and the trend table as the ring holds it (oldest first across the ring's wrap, the
// readouts after a time only, a column per plotted item as long as the times).
#include "agent/trend_history.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

MeasurementImage imageWith(std::uint8_t byte) {
    MeasurementImage image{};
    image.fill(byte);
    return image;
}

TEST(TrendHistory, CapacityFromHistoryAndInterval) {
    const struct {
        double historySeconds, intervalSeconds;
        std::size_t capacity;
    } cases[] = {
        {86400, 10, 8640},
        {1, 10, 1},
        {1, 0.2, 5},
        {10, 3, 4},                                       // a part readout counts whole
        {366 * 86400.0, 0.001, agent::kMaxTrendReadouts}, // capped
        {0, 10, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::trendCapacity(c.historySeconds, c.intervalSeconds), c.capacity)
            << c.historySeconds << " s at " << c.intervalSeconds << " s";
    }
}

TEST(TrendHistory, TheRingKeepsTheNewestReadoutsOldestFirst) {
    agent::TrendHistory history(3);
    EXPECT_TRUE(history.points(0).empty());
    for (std::int64_t t = 1; t <= 5; ++t) {
        history.add(t * 1000, imageWith(static_cast<std::uint8_t>(t)));
    }
    const auto points = history.points(0);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].epochMs, 3000);
    EXPECT_EQ(points[2].epochMs, 5000);
    EXPECT_TRUE(history.points(agent::kTrendItems.size()).empty()); // no such item
}

// --history 1s with readouts a second apart (each longer than a 0.2 s interval): the ring holds
// five, but only those of the last second are the history.
TEST(TrendHistory, PointsNeverSpanMoreThanTheHistory) {
    agent::TrendHistory history(agent::trendCapacity(1, 0.2), 1000);
    for (std::int64_t t = 0; t < 5; ++t) {
        history.add(10'000 + t * 1000, imageWith(1));
    }
    const auto points = history.points(0);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.back().epochMs - points.front().epochMs, 1000);
}

TEST(TrendColumns, TheReadoutsAfterATimeOldestFirstAcrossTheRingsWrap) {
    agent::TrendHistory history(3);
    EXPECT_FALSE(history.columns(std::nullopt).oldestMs.has_value());
    const MeasurementImage image{};
    for (std::int64_t ms = 1000; ms <= 5000; ms += 1000) {
        history.add(ms, image);
    }
    const struct {
        std::optional<std::int64_t> afterMs;
        std::vector<std::int64_t> times;
    } cases[] = {
        {std::nullopt, {3000, 4000, 5000}},
        {0, {3000, 4000, 5000}},
        {3000, {4000, 5000}},
        {3500, {4000, 5000}},
        {4999, {5000}},
        {5000, {}},
    };
    for (const auto& c : cases) {
        const agent::TrendColumns columns = history.columns(c.afterMs);
        EXPECT_EQ(columns.epochMs, c.times) << c.afterMs.value_or(-1);
        EXPECT_EQ(columns.oldestMs, 3000);
        for (const auto& values : columns.values) {
            EXPECT_EQ(values.size(), c.times.size());
        }
    }
}

} // namespace
} // namespace kelvane::test
