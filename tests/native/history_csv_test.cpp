// The history as CSV: the chosen items in the order asked with their units, times with their
// offset, values as sent, CRLF rows; a bad item list and broken escapes refused with a reason.
#include "http/history_csv.h"

#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace kelvane::test {
namespace {

TEST(HistoryCsv, WritesTheChosenItemsAsSent) {
    const ScopedTimeZone zone("UTC-1"); // an hour east of UTC, whatever the machine's zone
    agent::TrendValues first{};
    first.fill(0);
    first[0] = 228.02f;
    first[9] = -1520.5f;
    agent::TrendValues second = first;
    second[0] = std::nanf("");
    const std::vector<std::pair<std::int64_t, agent::TrendValues>> readouts = {
        {1'797'917'405'123, first}, {1'797'917'415'000, second}};
    std::string error;
    std::vector<std::size_t> items;
    ASSERT_TRUE(http::parseTrendItemList("active_power_inst_sum,voltage_l1", items, error))
        << error;
    EXPECT_EQ(http::historyCsv(readouts, items),
              "timestamp,active_power_inst_sum[W],voltage_l1[V]\r\n"
              "2026-12-22T06:30:05.123+01:00,-1520.5,228.02\r\n"
              "2026-12-22T06:30:15.000+01:00,-1520.5,nan\r\n");
    std::vector<std::size_t> all;
    ASSERT_TRUE(http::parseTrendItemList("", all, error));
    EXPECT_EQ(all.size(), agent::kTrendItems.size());
}

TEST(HistoryCsv, RefusesBadItemListsAndEscapes) {
    struct Case {
        const char* items;
        const char* expected;
    };
    const Case cases[] = {
        {"voltage_l1,frequency", "no plotted item 'frequency'"},
        {"voltage_l1,", "no plotted item ''"},
        {"voltage_l1,voltage_l1", "voltage_l1 twice"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::vector<std::size_t> items;
        EXPECT_FALSE(http::parseTrendItemList(c.items, items, error)) << c.items;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    EXPECT_EQ(http::percentDecoded("2026-12-22T06%3A30%3a05+01:00%2C"),
              "2026-12-22T06:30:05+01:00,");
    for (const char* bad : {"%", "%2", "%zz", "a%2"}) {
        EXPECT_FALSE(http::percentDecoded(bad)) << bad;
    }
}

} // namespace
} // namespace kelvane::test
