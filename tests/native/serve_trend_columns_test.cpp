// The trend table of one analyzer as the ring holds it: oldest first across the ring's wrap, the
// readouts after a time only, a column per plotted item as long as the times.
#include "agent/trend_history.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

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
