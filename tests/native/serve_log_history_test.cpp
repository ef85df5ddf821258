// The history read back from the tail of a log at start: both layouts as the agent writes them,
// only as far back as asked and only as many readouts as kept, damaged and foreign rows skipped
// and counted, and a large log read only at its end.
#include "agent/iso_timestamp.h"
#include "agent/log_history.h"
#include "agent/trend_history.h"
#include "measurement/image_items.h"
#include "recording/formats.h"
#include "recording/influx_line.h"
#include "tests/support/image_values.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelvane::test {
namespace {

using Clock = std::chrono::system_clock;

TEST(IsoTimestamp, ReadsTheMachineFormatsTimes) {
    // An empty ms means the text has to be refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The offset is subtracted: 01:00:00.5 at +01:00 is half a second after midnight UTC, so 500.
    // At -02:30, 06:30:05 becomes 09:00:05 UTC, 3.5 hours after the 05:30:05 of the +01:00 case,
    // and the two numbers differ by 12'600'000. Digits beyond the milliseconds are cut off.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T01:00:00.5+01:00", 500},
        {"2026-12-22T06:30:05.123+01:00", 1'797'917'405'123},
        {"2026-12-22T06:30:05.123456789-02:30", 1'797'930'005'123},
        {"2026-12-22T06:30:05", std::nullopt}, // no offset
        {"2026-12-22 06:30:05Z", std::nullopt},
        {"2026-02-30T06:30:05Z", std::nullopt},
        {"2026-12-22T24:00:00Z", std::nullopt},
        {"2026-12-22T06:30:05.Z", std::nullopt},
        {"2026-12-22T06:30:05+0100", std::nullopt},
        {"2026-12-22T06:30:05Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent::parseIsoTimestampMs(c.text), c.ms) << c.text;
    }
    // What isoTimestamp writes reads back as the same moment.
    const Clock::time_point at{std::chrono::milliseconds(1'798'090'205'123)};
    EXPECT_EQ(agent::parseIsoTimestampMs(recording::isoTimestamp(at)), 1'798'090'205'123);
}

// An image whose plotted items carry n: voltage_l1 reads n + 0.5 and so on.
MeasurementImage imageFor(int n) {
    MeasurementImage image{};
    for (const ImageItem& item : imageItems()) {
        // Items that are not plotted, or not stored as scaled numbers, keep their initial state.
        if (agent::trendItemIndex(item.name) && item.coding == ItemCoding::Scaled) {
            // For n = 49 the raw number is 495 and the exponent -1 makes it 49.5. The raw number
            // is an int16_t, so this holds up to n = 3276 (32765); tests with larger n should
            // check counts and times, not values.
            setScaledItem(image, item, static_cast<std::int16_t>(n * 10 + 5), -1);
        }
    }
    return image;
}

// Readout n of a log lies at this time plus n * 10'000 ms; the limits and expected times in the
// tests are counted from here.
constexpr std::int64_t kStartMs = 1'798'090'000'000;

// A log of count readouts ten seconds apart, as the agent writes it.
std::string logText(agent::LogFormat format, int count) {
    // Only the CSV layout opens with a header line, which the tests that insert rows have to step
    // over.
    std::string text = format == agent::LogFormat::Csv ? recording::csvHeader() : "";
    for (int n = 0; n < count; ++n) {
        const MeasurementImage image = imageFor(n);
        const Clock::time_point at{std::chrono::milliseconds(kStartMs + n * 10'000)};
        // The influx log of serve carries the energy counters beside each readout.
        text += format == agent::LogFormat::Csv
                    ? recording::csvRow({recording::isoTimestamp(at), 100, &image})
                    : recording::influxLines("a1", at, image) +
                          recording::influxEnergyLines(
                              "a1",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  at.time_since_epoch())
                                  .count(),
                              {1, 2, 3, 6}, {0, 0, 0, 0});
    }
    return text;
}

// Plays the file for readLogTail from a string. The string is captured by reference and must
// outlive the reader. With bytesRead given, the bytes handed out are added up there, so a test can
// tell how much of the log was touched.
recording::ReadAt readerOf(const std::string& text, std::int64_t* bytesRead = nullptr) {
    return [&text, bytesRead](char* buffer, std::size_t count, std::int64_t offset) {
        const std::size_t at = static_cast<std::size_t>(offset);
        // Near the end fewer bytes come back than asked for: with 100 bytes of text, 64 asked at
        // offset 80 give 20, and offset 100 gives 0.
        const std::size_t n = at >= text.size() ? 0 : std::min(count, text.size() - at);
        // An offset beyond the end makes copy throw std::out_of_range, so a read outside the log
        // fails the test.
        text.copy(buffer, n, at);
        if (bytesRead != nullptr) {
            *bytesRead += static_cast<std::int64_t>(n);
        }
        return static_cast<std::int64_t>(n);
    };
}

TEST(LogHistory, ReadsBothLayoutsBackAsFarAsAsked) {
    for (const agent::LogFormat format : {agent::LogFormat::Csv, agent::LogFormat::Influx}) {
        SCOPED_TRACE(format == agent::LogFormat::Csv ? "csv" : "influx");
        const std::string text = logText(format, 50);
        const auto size = static_cast<std::int64_t>(text.size());
        // From readout 40 on; all of them; the newest 5 of them.
        auto tail = agent::readLogTail(readerOf(text), size, format, "a1", kStartMs + 400'000, 100);
        // The limit is 400 s after the start, which is readout 40 itself; 40 to 49 are ten, so the
        // limit is inclusive.
        ASSERT_EQ(tail.readouts.size(), 10u);
        // Holds for the influx layout too, so the energy lines beside each readout do not count as
        // skipped.
        EXPECT_EQ(tail.skipped, 0u);
        EXPECT_TRUE(tail.reachesBack);
        EXPECT_EQ(tail.readouts.front().first, kStartMs + 400'000);
        EXPECT_EQ(tail.readouts.back().first, kStartMs + 490'000);
        // The last image was made with n = 49, so its plotted items read 49.5.
        EXPECT_FLOAT_EQ(tail.readouts.back().second[0], 49.5f);
        EXPECT_FLOAT_EQ(tail.readouts.back().second[9], 49.5f);
        tail = agent::readLogTail(readerOf(text), size, format, "a1", 0, 100);
        EXPECT_EQ(tail.readouts.size(), 50u);
        EXPECT_FALSE(tail.reachesBack); // an older log may hold more
        EXPECT_FLOAT_EQ(tail.readouts.front().second[4], 0.5f);
        // Here the number kept is the limit: readouts 45 to 49 remain, the first at 45 * 10 s. The
        // log holds more than was asked for, so reachesBack is true although the time limit of 0
        // was not met.
        tail = agent::readLogTail(readerOf(text), size, format, "a1", 0, 5);
        ASSERT_EQ(tail.readouts.size(), 5u);
        EXPECT_TRUE(tail.reachesBack);
        EXPECT_EQ(tail.readouts.front().first, kStartMs + 450'000);
    }
}

TEST(LogHistory, SkipsDamagedAndForeignRows) {
    std::string csv = logText(agent::LogFormat::Csv, 3);
    // Both lines go in right after the header: one that is no row at all, and one with a valid
    // time but too few fields.
    csv.insert(csv.find('\n') + 1, "garbage\n2026-12-22T06:30:05Z,1,2\n");
    // The third bad line comes last, with a carriage return, so the reader meets it before any
    // good row when it starts from the end.
    csv += "not,a,row\r\n";
    auto tail = agent::readLogTail(readerOf(csv), static_cast<std::int64_t>(csv.size()),
                                   agent::LogFormat::Csv, "a1", 0, 100);
    EXPECT_EQ(tail.readouts.size(), 3u);
    EXPECT_EQ(tail.skipped, 3u);

    std::string influx = logText(agent::LogFormat::Influx, 2);
    influx += recording::influxLines(
        "other", Clock::time_point{std::chrono::seconds(1'798'100'000)}, imageFor(7));
    influx += "kelvane_voltage,analyzer=a1,phase=l1 value=x 1798100000000000000\n";
    tail = agent::readLogTail(readerOf(influx), static_cast<std::int64_t>(influx.size()),
                              agent::LogFormat::Influx, "a1", 0, 100);
    EXPECT_EQ(tail.readouts.size(), 2u);
    // Lines are counted here, not readouts. The damaged line is only one, so the rest must come
    // from the other analyzer, whose readout takes one line per item.
    EXPECT_GT(tail.skipped, 10u);
}

TEST(LogHistory, ReadsALargeLogOnlyAtItsEnd) {
    const std::string text = logText(agent::LogFormat::Csv, 20000); // some 14 MB
    std::int64_t bytesRead = 0;
    const auto tail =
        agent::readLogTail(readerOf(text, &bytesRead), static_cast<std::int64_t>(text.size()),
                           agent::LogFormat::Csv, "a1", 0, 100);
    EXPECT_EQ(tail.readouts.size(), 100u);
    // At 14 MB for 20000 rows a row takes some 700 bytes, so 100 rows need about 70 KB. The limit
    // leaves room for reading in blocks but not for going through the file.
    EXPECT_LT(bytesRead, 200 * 1024) << "of " << text.size();
}

// A CSV row of readout n at ms.
std::string csvRowAt(std::int64_t ms, int n) {
    const MeasurementImage image = imageFor(n);
    return recording::csvRow(
        {recording::isoTimestamp(Clock::time_point{std::chrono::milliseconds(ms)}), 100, &image});
}

TEST(LogHistory, RowsStampedWrongLongLinesAndOtherLinesLeaveItInTimeOrderAndBounded) {
    // The rows end 90 s after the start and now is 1000 s after it, so no regular row is ahead of
    // now.
    constexpr std::int64_t kNowMs = kStartMs + 1'000'000;
    // A year is 31'536'000'000 ms, more than a 32-bit int holds, so the product has to start as
    // long long.
    constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;
    const std::string rows = logText(agent::LogFormat::Csv, 10); // readouts 0 to 9
    // Skips the header and readouts 0 and 1, which leaves the start of the row of readout 2.
    const std::size_t third = rows.find('\n', rows.find('\n', rows.find('\n') + 1) + 1) + 1;
    const auto inserted = [&](const std::string& line) {
        std::string text = rows;
        text.insert(third, line);
        return text;
    };
    const std::string longLine(70 * 1024, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::size_t readouts;
        std::size_t outside;
        std::size_t skipped;
    };
    // A row that reads well but has an impossible time counts as outside; a line too long to be a
    // row counts as skipped, once, whatever its length. In the clock case a row of 25 s stands
    // between those of 10 s and 20 s, and it is the one left out, not the 20 s row after it.
    const Case cases[] = {
        {"a row a year ahead among them", inserted(csvRowAt(kStartMs + kYearMs, 1)), 10, 1, 0},
        {"a row ahead of now at the end", rows + csvRowAt(kNowMs + 60'000, 1), 10, 1, 0},
        {"a row of 1970 at the end (a clock not set yet)", rows + csvRowAt(5'000, 1), 10, 1, 0},
        {"a row of 1970 among them", inserted(csvRowAt(5'000, 1)), 10, 1, 0},
        {"a row later than the one after it (the clock stepped back)",
         inserted(csvRowAt(kStartMs + 25'000, 1)), 10, 1, 0},
        {"a line over 64 KiB at the end", rows + longLine + "\n", 10, 0, 1},
        {"a line over 64 KiB among them", inserted(longLine + "\n"), 10, 0, 1},
        {"a line over 64 KiB unfinished at the end", rows + longLine, 10, 0, 1},
    };
    for (const Case& c : cases) {
        const auto tail =
            agent::readLogTail(readerOf(c.text), static_cast<std::int64_t>(c.text.size()),
                               agent::LogFormat::Csv, "a1", kStartMs - kYearMs, 100, kNowMs);
        EXPECT_EQ(tail.readouts.size(), c.readouts) << c.what;
        EXPECT_EQ(tail.outsideWindow, c.outside) << c.what;
        EXPECT_EQ(tail.skipped, c.skipped) << c.what;
        EXPECT_TRUE(std::is_sorted(tail.readouts.begin(), tail.readouts.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }))
            << c.what;
        // Readout 9 at 90 s stays the newest, so a wrong row at the end neither takes its place
        // nor hides the rows before it.
        EXPECT_EQ(tail.readouts.back().first, kStartMs + 90'000) << c.what;
    }
    // The influx log alike: a readout of 1970 after the others.
    std::string influx = logText(agent::LogFormat::Influx, 3);
    influx += recording::influxLines("a1", Clock::time_point{std::chrono::seconds(5)}, imageFor(4));
    const auto tail =
        agent::readLogTail(readerOf(influx), static_cast<std::int64_t>(influx.size()),
                           agent::LogFormat::Influx, "a1", kStartMs - kYearMs, 100, kNowMs);
    EXPECT_EQ(tail.readouts.size(), 3u);
    // The readout of 1970 takes many lines but counts once, unlike the skipped lines of the influx
    // log.
    EXPECT_EQ(tail.outsideWindow, 1u);

    // Megabytes of lines that are no rows before the rows: read only as far as a few kilobytes
    // for each readout asked for.
    std::string junk = recording::csvHeader();
    while (junk.size() < 8 * 1024 * 1024) {
        junk += "this is no row of the log, nor of any log\n";
    }
    // The junk already starts with a header, so the one in front of the rows is cut off.
    const std::string text = junk + rows.substr(rows.find('\n') + 1);
    std::int64_t bytesRead = 0;
    // Only 10 of the 100 readouts asked for exist, so the search runs on into the junk, and
    // bounded tells that it gave up there without reaching the start.
    const auto bounded =
        agent::readLogTail(readerOf(text, &bytesRead), static_cast<std::int64_t>(text.size()),
                           agent::LogFormat::Csv, "a1", 0, 100, kNowMs);
    EXPECT_EQ(bounded.readouts.size(), 10u);
    EXPECT_TRUE(bounded.bounded);
    EXPECT_LT(bytesRead, 1024 * 1024) << "of " << text.size();
}

TEST(LogHistory, ReadsAFileAndTakesAMissingOneAsEmpty) {
    const TempDir dir("log-history");
    dir.write("a1.csv", logText(agent::LogFormat::Csv, 4));
    agent::LogTail tail;
    std::string error;
    ASSERT_TRUE(
        agent::readLogFileTail(dir.file("a1.csv"), agent::LogFormat::Csv, "a1", 0, 10, tail, error))
        << error;
    EXPECT_EQ(tail.readouts.size(), 4u);
    // The same tail still holds four readouts from the call before, so this also checks that a
    // missing file empties it and counts as success.
    ASSERT_TRUE(agent::readLogFileTail(dir.file("none.csv"), agent::LogFormat::Csv, "a1", 0, 10,
                                       tail, error))
        << error;
    EXPECT_TRUE(tail.readouts.empty());
}

} // namespace
} // namespace kelvane::test
