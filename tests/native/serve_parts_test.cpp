// The agent's small parts, table-driven: the trend history's ring and span, the listen address
// of the HTTP server, and the rule for analyzer names.
#include "agent/trend_history.h"
#include "agent/whole_readout.h"
#include "http/http_server.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

// Fills the whole image with one byte value. The ring tests check only counts and timestamps, so
// the content merely has to be valid to pass to add().
MeasurementImage imageWith(std::uint8_t byte) {
    MeasurementImage image{};
    image.fill(byte);
    return image;
}

// The capacity is history divided by interval, rounded up and then held between 1 and
// kMaxTrendReadouts: 10 s at 3 s gives 3.33, so 4, while a history of 0 s still leaves room for
// one readout.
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
    // Five readouts go into three slots, so those at 1000 and 2000 ms are pushed out and 3000,
    // 4000 and 5000 remain.
    for (std::int64_t t = 1; t <= 5; ++t) {
        history.add(t * 1000, imageWith(static_cast<std::uint8_t>(t)));
    }
    const auto points = history.points(0);
    // ASSERT rather than EXPECT, because indexing a shorter vector below would be undefined
    // behaviour.
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].epochMs, 3000);
    EXPECT_EQ(points[2].epochMs, 5000);
    EXPECT_TRUE(history.points(agent::kTrendItems.size()).empty()); // no such item
}

// --history 1s with readouts a second apart (each longer than a 0.2 s interval): the ring holds
// five, but only those of the last second are the history.
TEST(TrendHistory, PointsNeverSpanMoreThanTheHistory) {
    // The second argument is the span in milliseconds. With the newest readout at 14000, the one
    // at 13000 is exactly 1000 ms older and still counts, while 12000 is left out although the
    // ring holds it.
    agent::TrendHistory history(agent::trendCapacity(1, 0.2), 1000);
    for (std::int64_t t = 0; t < 5; ++t) {
        history.add(10'000 + t * 1000, imageWith(1));
    }
    const auto points = history.points(0);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.back().epochMs - points.front().epochMs, 1000);
}

// Brackets are stripped from the host, and both ends of the port range, 0 and 65535, are accepted.
// A sign before the port is refused even though many number parsers would take it.
TEST(ListenAddress, FormsTakenAndRefused) {
    const struct {
        const char* text;
        const char* host; // nullptr: refused
        std::uint16_t port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:8750", "127.0.0.1", 8750, ""},
        {"[::1]:0", "::1", 0, ""},
        {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
        {"localhost:80", "localhost", 80, ""}, // a name: Server::start refuses it
        {"8750", nullptr, 0, "is not ADDRESS:PORT"},
        {":8750", nullptr, 0, "is not ADDRESS:PORT"},
        {"::1:8750", nullptr, 0, "needs brackets"},
        {"127.0.0.1:65536", nullptr, 0, "from 0 to 65535"},
        {"127.0.0.1:", nullptr, 0, "no port number"},
        {"127.0.0.1:+80", nullptr, 0, "no port number"},
    };
    for (const auto& c : cases) {
        // Set afresh for each case, so that a refused text which still overwrote the host would
        // show up below.
        http::ListenAddress address{"untouched", 1};
        std::string error;
        const bool taken = http::parseListenAddress(c.text, address, error);
        EXPECT_EQ(taken, c.host != nullptr) << c.text;
        if (c.host != nullptr) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            EXPECT_EQ(address.host, "untouched") << c.text;
            // Only a fragment of the message is matched, so its other wording can change freely.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(AnalyzerName, SafeInUrlsHtmlLabelsAndFileNames) {
    // Parentheses matter here: with braces, the string could be built from a list of two
    // characters instead of a count and a fill character.
    const std::string longest(agent::kMaxAnalyzerNameLength, 'a');
    // The names are std::string, not const char*, so that the last case keeps its embedded zero
    // byte; its explicit length of 3 stops it from being cut to "a".
    const struct {
        std::string name;
        bool taken;
    } cases[] = {
        {"ttyUSB0", true},
        {"hall-2.east_1", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a b", false},
        {"a/b", false},
        {"<b>", false},
        {"a\"b", false},
        {"ä", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::isAnalyzerName(c.name), c.taken) << c.name;
    }
}

} // namespace
} // namespace kelvane::test
