// InfluxDB line protocol of a readout: the worked lines of known items, the escaping, and a real
// InfluxDB that ingests what `kelvane-cli watch --format influx` printed and gives back the
// values the simulator served.
#include "measurement/image_items.h"
#include "recording/influx_line.h"
#include "sim/pty_server.h"
#include "tests/support/influx_server.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::recording;

// A final newline adds no empty element, so the size of the result is the number of lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(InfluxLine, OneLinePerMeasuredItemWithTheMetricTagsAndTheSentValue) {
    // Items not set below stay zero and still get a line with value=0, as tan phi shows.
    MeasurementImage image{};
    const auto put = [&](std::int32_t offset, std::initializer_list<std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            image[static_cast<std::size_t>(offset++)] = byte;
        }
    };
    // Values are stored low byte first: 0x89, 0x13 is 0x1389 = 5001. Frequency and power factor
    // have a fixed scale; the three-byte items carry a signed power of ten in the last byte, so
    // 0xFD is -3 and 4363 becomes 4.363.
    put(0, {0x89, 0x13});         // frequency 5001 * 10^-2
    put(2, {0x0B, 0x11, 0xFD});   // current l1 4363 * 10^-3
    put(14, {0x40, 0x0C, 0xFC});  // current n 3136 * 10^-4
    put(36, {0x39, 0x30, 0x02});  // active power inst l1 12345 * 10^2
    // The two value bytes are signed: 0xFA24 is 64036, less 65536 is -1500.
    put(84, {0x24, 0xFA, 0x00});  // reactive power inst l1 -1500
    put(87, {0x7B, 0x00, 0x07});  // reactive power inst l2 123 * 10^7
    // The largest single-precision float is about 3.4 * 10^38, so 10^39 becomes infinite and has
    // to be left out.
    put(60, {0x01, 0x00, 0x27});  // apparent power inst l1 10^39: no float, no line
    put(124, {0xDB, 0x03});       // power factor inst l1 0.987
    put(29, {1, 2, 3, 4, 5, 6, 7}); // line-to-line voltages: raw, no line

    const std::vector<std::string> got = lines(influxLines("sim1", 1766381405123456789, image));
    const std::string stamp = " 1766381405123456789";
    // The number is compared as text, so its form counts too: 12345 * 10^2 is written out as
    // 1234500, while 123 * 10^7 keeps an exponent as 123e7.
    const std::string expected[] = {
        "kelvane_frequency,analyzer=sim1 value=50.01" + stamp,
        "kelvane_current,analyzer=sim1,phase=l1 value=4.363" + stamp,
        "kelvane_current,analyzer=sim1,phase=n value=0.3136" + stamp,
        "kelvane_active_power,analyzer=sim1,phase=l1,stat=inst value=1234500" + stamp,
        "kelvane_reactive_power,analyzer=sim1,phase=l1,stat=inst value=-1500" + stamp,
        "kelvane_reactive_power,analyzer=sim1,phase=l2,stat=inst value=123e7" + stamp,
        "kelvane_power_factor,analyzer=sim1,phase=l1,stat=inst value=0.987" + stamp,
        "kelvane_tan_phi,analyzer=sim1,phase=l1,stat=mean value=0" + stamp,
    };
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
    }
    // Counted from the item table, so the expected total follows when items are added.
    std::size_t measured = 0;
    for (const ImageItem& item : imageItems()) {
        measured += item.measured ? 1 : 0;
    }
    EXPECT_EQ(got.size(), measured - 1); // all but the infinite apparent power
    for (const std::string& line : got) {
        // The space after stat=inst ends the tags, so this matches the l1 instantaneous item
        // alone; the other apparent powers keep their lines.
        EXPECT_EQ(line.find("apparent_power,analyzer=sim1,phase=l1,stat=inst "), std::string::npos);
        EXPECT_EQ(line.find("aux"), std::string::npos);
    }
}

// Measurement and tag differ in one rule: an equals sign is escaped in a tag only, where it
// separates key from value.
TEST(InfluxLine, EscapesWhatTheProtocolGivesAMeaning) {
    struct Case {
        const char* text;
        const char* measurement;
        const char* tag;
    };
    // Control characters turn into visible text such as \x0A, since a raw newline would end the
    // line. Bytes that are not valid UTF-8 each become U+FFFD, so the overlong and surrogate row
    // gives five of them for five bytes. A backslash inside stays, but a last one becomes \x5C, as
    // it would otherwise escape the comma, space or equals sign that follows.
    const Case cases[] = {
        {"plain-name_1.2", "plain-name_1.2", "plain-name_1.2"},
        {"a,b", "a\\,b", "a\\,b"},
        {"a b", "a\\ b", "a\\ b"},
        {"a=b", "a=b", "a\\=b"},
        {"\"q\"", "\"q\"", "\"q\""},
        {"a\nb\rc\x7f", "a\\x0Ab\\x0Dc\\x7F", "a\\x0Ab\\x0Dc\\x7F"},
        {"caf\xe9", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"}, // Latin-1
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},     // UTF-8 stays
        {"\xc0\xaf\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong, surrogate
        {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // cut short
        {"a\\b\\", "a\\b\\x5C", "a\\b\\x5C"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(influxMeasurementEscaped(c.text), c.measurement) << c.text;
        EXPECT_EQ(influxTagEscaped(c.text), c.tag) << c.text;
    }
    // Shows that influxLines itself applies the tag escaping to the analyzer name.
    EXPECT_EQ(lines(influxLines("site 1,a=b", 5, MeasurementImage{})).front(),
              "kelvane_frequency,analyzer=site\\ 1\\,a\\=b value=0 5");
}

TEST(InfluxLine, InfluxDbIngestsWatchOutputAndGivesBackTheServedValues) {
    sim::PtyServerOptions options;
    options.analyzer.seed = 7;
    std::string error;
    const auto analyzer = sim::PtyServer::start(options, error);
    ASSERT_NE(analyzer, nullptr) << error;
    InfluxServer influx;
    ASSERT_TRUE(influx.start());

    test::ToolProcess watch({"watch", "--port", analyzer->slavePath(), "--interval", "0.1",
                              "--count", "3", "--format", "influx"});
    // Waiting for the end makes the output complete and leaves no readout running when the served
    // images are fetched below.
    ASSERT_EQ(watch.finish(), 0) << watch.err();
    ASSERT_EQ(influx.query("CREATE DATABASE kelvane").status, 200);
    const test::HttpReply written = influx.write("kelvane", watch.out());
    // A write that InfluxDB accepts in full is answered with 204 and no body.
    ASSERT_EQ(written.status, 204) << written.body;

    // What InfluxDB holds, by measurement, phase, stat and time.
    using Key = std::tuple<std::string, std::string, std::string, std::int64_t>;
    std::map<Key, double> stored;
    // The analyzer tag is the last part of the port's path, so /dev/pts/5 would be stored as 5.
    // Grouping by phase and stat puts those tags on each series, where they can be read back as
    // part of the key.
    const test::HttpReply result =
        influx.query("SELECT value FROM /^kelvane_/ WHERE analyzer = '" +
                         analyzer->slavePath().substr(analyzer->slavePath().rfind('/') + 1) +
                         "' GROUP BY phase, stat",
                     "kelvane");
    ASSERT_EQ(result.status, 200) << result.body;
    const nlohmann::json answer = nlohmann::json::parse(result.body);
    std::vector<std::int64_t> times;
    for (const auto& series : answer.at("results").at(0).at("series")) {
        const auto& tags = series.at("tags");
        for (const auto& point : series.at("values")) {
            // Needs times as integers; the JSON library throws if the answer holds them as text.
            const std::int64_t time = point.at(0).get<std::int64_t>();
            // The empty default gives items without a phase or stat the same key as their empty
            // fields in the item table.
            stored[{series.at("name"), tags.value("phase", ""), tags.value("stat", ""), time}] =
                point.at(1).get<double>();
            if (std::find(times.begin(), times.end(), time) == times.end()) {
                times.push_back(time);
            }
        }
    }
    // Series come in no useful order of time. Once sorted, the first time belongs to the first
    // served image, and so on.
    std::sort(times.begin(), times.end());
    const std::vector<MeasurementImage> served = analyzer->model().servedImages();
    // Two readouts with the same timestamp would leave fewer than three times; both counts must
    // hold before times is indexed by readout.
    ASSERT_EQ(times.size(), 3u);
    ASSERT_EQ(served.size(), 3u);

    std::size_t compared = 0;
    for (std::size_t readout = 0; readout < served.size(); ++readout) {
        for (const ImageItem& item : imageItems()) {
            if (!item.measured) {
                continue;
            }
            const Key key{"kelvane_" + std::string(item.quantity), std::string(item.phase),
                          std::string(item.stat), times[readout]};
            const auto found = stored.find(key);
            ASSERT_NE(found, stored.end()) << item.name << " of readout " << readout;
            // Exact comparison without a tolerance works because both sides come from the same
            // decimal text.
            EXPECT_EQ(found->second, std::strtod(itemNumber(item, served[readout]).c_str(),
                                                 nullptr))
                << item.name << " of readout " << readout;
            ++compared;
        }
    }
    // The loop proves that every measured item arrived; equal counts prove that nothing else was
    // stored.
    EXPECT_EQ(stored.size(), compared);
}

TEST(InfluxLine, InfluxDbTakesTheLinesOfAPortWhoseNameHoldsWhatTheProtocolGivesAMeaning) {
    sim::PtyServerOptions options;
    options.analyzer.seed = 8;
    std::string error;
    const auto analyzer = sim::PtyServer::start(options, error);
    ASSERT_NE(analyzer, nullptr) << error;
    InfluxServer influx;
    ASSERT_TRUE(influx.start());
    // The default analyzer name is the port's last path part: a device link named with every
    // kind of character the line protocol cannot take as it stands.
    const TempDir links("influx-links");
    // Holds a space, comma, equals sign, newline, tab and a lone Latin-1 byte, all of which a file
    // name may contain.
    const std::string name = "site 1,a=b\nline\tcaf\xe9";
    // The tool is given the link, so the tag comes from the link's name and not from the terminal
    // it leads to.
    ASSERT_EQ(::symlink(analyzer->slavePath().c_str(), links.file(name).c_str()), 0);

    test::ToolProcess watch({"watch", "--port", links.file(name), "--interval", "0.1", "--count",
                             "2", "--format", "influx"});
    ASSERT_EQ(watch.finish(), 0) << watch.err();
    ASSERT_EQ(influx.query("CREATE DATABASE kelvane").status, 200);
    const test::HttpReply written = influx.write("kelvane", watch.out());
    ASSERT_EQ(written.status, 204) << written.body;
    const test::HttpReply tags =
        influx.query("SHOW TAG VALUES FROM kelvane_frequency WITH KEY = analyzer", "kelvane");
    ASSERT_EQ(tags.status, 200) << tags.body;
    const nlohmann::json values =
        nlohmann::json::parse(tags.body).at("results").at(0).at("series").at(0).at("values");
    // One value for both readouts: a name broken apart at the newline or a comma would not come
    // back as this single entry.
    ASSERT_EQ(values.size(), 1u) << tags.body;
    // InfluxDB removes the protocol's own escapes, so space, comma and equals sign return plain.
    // The newline and tab stay as the visible text \x0A and \x09, and the Latin-1 byte stays
    // U+FFFD.
    EXPECT_EQ(values.at(0).at(1), "site 1,a=b\\x0Aline\\x09caf\xEF\xBF\xBD");
    const test::HttpReply count =
        influx.query("SELECT count(value) FROM kelvane_frequency", "kelvane");
    // A result row is a time and the count, so ",2]" is its end: one frequency point for each of
    // the two readouts.
    EXPECT_NE(count.body.find(",2]"), std::string::npos) << count.body;
}

} // namespace
} // namespace kelvane::test
