// The one freshness rule: a whole readout's values are fresh while its end is at most three
// times the interval or its duration, the longer, ago; what the API, the metrics and MQTT say.
#include "agent/agent_view.h"
#include "recording/freshness.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

using std::chrono::milliseconds;

TEST(Freshness, TheWindowIsThreePeriodsOfTheIntervalOrTheReadoutWhicheverIsLonger) {
    const struct {
        double intervalSeconds;
        std::uint32_t readoutMs;
        std::int64_t windowMs;
    } cases[] = {
        {10, 931, 30000},   // 9600 bit/s every 10 s: the interval rules
        {0.9, 931, 2793},   // a readout a little longer than the interval
        {2, 7448, 22344},   // 1200 bit/s every 2 s
        {10, 29792, 89376}, // 300 bit/s at the default 10 s
        {0.001, 0, 3},      // the shortest interval
        {86400, 931, 259200000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording::freshnessWindow(c.intervalSeconds, c.readoutMs).count(), c.windowMs)
            << c.intervalSeconds << " s, " << c.readoutMs << " ms";
    }
}

// At 300 bit/s a readout takes about 30 s, three times the default interval: every readout
// succeeds, so the values must never be stale between them (age and freshness count from the
// end of the readout).
TEST(Freshness, ALowRateAnalyzerIsFreshBetweenItsReadoutsAndStaleOnlyAfterThreeOfThem) {
    agent::AnalyzerStatus status;
    const agent::WallClock::time_point start{std::chrono::seconds(1'000'000)};
    status.lastReadout = start;
    status.readoutMs = 29792;
    const double interval = 10;
    const auto end = start + milliseconds(status.readoutMs);
    const struct {
        milliseconds afterEnd;
        bool fresh;
        double ageSeconds;
    } cases[] = {
        {milliseconds(0), true, 0},
        {milliseconds(29792 + 100), true, 29.892}, // the next readout is under way
        {milliseconds(89376), true, 89.376},       // the last moment
        {milliseconds(89377), false, 89.377},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::isFresh(status, end + c.afterEnd, interval), c.fresh)
            << c.afterEnd.count();
        EXPECT_NEAR(*agent::ageSeconds(status, end + c.afterEnd), c.ageSeconds, 1e-9);
    }
    EXPECT_EQ(agent::freshnessWindow(status, interval), milliseconds(89376));
    EXPECT_FALSE(agent::isFresh(agent::AnalyzerStatus{}, end, interval)); // no readout yet
    EXPECT_FALSE(agent::ageSeconds(agent::AnalyzerStatus{}, end));
}

} // namespace
} // namespace kelvane::test
