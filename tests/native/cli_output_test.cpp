// What kelvane-cli prints of an image: the table, CSV, JSON and hex.
#include "tools/cli_options.h"
#include "recording/formats.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;
using namespace kelvane::recording;

// Bytes land one after another from offset, and the bytes not listed keep what they held. The
// index is not checked, so offset plus the number of bytes must stay within the image.
void put(MeasurementImage& image, std::int32_t offset, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        image[static_cast<std::size_t>(offset++)] = byte;
    }
}

// Items with the worked values of the decoding rules, at their image offsets.
MeasurementImage sampleImage() {
    // The braces zero the whole image, so an item that is not set below reads as 0, which later
    // expectations rely on, such as the last CSV cell.
    MeasurementImage image{};
    // Two-byte items come low byte first and take their scale from the item, not from the bytes:
    // 0x1389 is 5001, and two decimals give 50.01.
    put(image, 0, {0x89, 0x13});              // frequency 5001 * 10^-2
    // Three-byte items hold a signed 16-bit number, low byte first, and then a signed power of
    // ten: 0x110B is 4363 and 0xFD is -3, giving 4.363.
    put(image, 2, {0x0B, 0x11, 0xFD});        // current phase 1: 4363 * 10^-3
    put(image, 17, {0x01, 0x09, 0xFF});       // voltage phase 1: 230.5
    put(image, 29, {1, 2, 3, 4, 5, 6, 0xAB}); // line-to-line voltages, carried raw
    put(image, 36, {0x39, 0x30, 0x02});       // active power phase 1: 1234500
    // The number is signed: 0xFA24 is 64036, less 65536 is -1500, and exponent 0 leaves it so.
    put(image, 84, {0x24, 0xFA, 0x00});       // reactive power phase 1: -1500
    put(image, 124, {0xDB, 0x03});            // power factor phase 1: 0.987
    put(image, 126, {0x18, 0xFC});            // power factor phase 2: -1
    // The exponent 0x27 is 39, and 10^39 is above the largest single-precision value, about 3.4 *
    // 10^38.
    put(image, 60, {0x01, 0x00, 0x27});       // apparent power phase 1: 1 * 10^39, infinite
    put(image, 152, {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0x01}); // an energy, raw
    return image;
}

// A separator at the very end adds no empty part, so a table of six lines ending in a newline
// gives six rows. Splitting at commas leaves the newline inside the last cell, which the CSV
// checks have to allow for.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

TEST(CliItems, EveryItemOfTheImageOnceInImageOrderWithItsPlaceAndMeasurementTags) {
    const auto items = imageItems();
    // This has to stop the test on a mismatch, because the cases below index items without a
    // check.
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kImageItemCount));
    struct Case {
        std::size_t index;
        const char* name;
        const char* unit;
        ItemCoding coding;
        std::int32_t offset;
        const char* measuredQuantity; // null: not exported as a measurement
        const char* phase;
        const char* stat;
    };
    // The offsets check the item widths too, since a wrong width moves the items behind it. Item 0
    // takes 2 bytes, so item 1 starts at 2; eight more 3-byte items put item 9 at 2 + 8 * 3 = 26.
    // The raw energies take 9 bytes: items 55 to 62 fill 152 to 223, and item 63 starts at 224.
    const Case cases[] = {
        {0, "frequency", "Hz", ItemCoding::FixedPoint, 0, "frequency", "", ""},
        {1, "current_l1", "A", ItemCoding::Scaled, 2, "current", "l1", ""},
        {5, "current_n", "A", ItemCoding::Scaled, 14, "current", "n", ""},
        {9, "voltage_sum", "V", ItemCoding::Scaled, 26, "voltage", "sum", ""},
        {10, "line_voltages", "", ItemCoding::Raw, 29, nullptr, "", ""},
        {15, "active_power_mean_l1", "W", ItemCoding::Scaled, 48, "active_power", "l1", "mean"},
        {43, "power_factor_inst_l1", "", ItemCoding::FixedPoint, 124, "power_factor", "l1",
         "inst"},
        {51, "tan_phi_mean_l1", "", ItemCoding::Scaled, 140, "tan_phi", "l1", "mean"},
        {55, "active_energy_l1", "", ItemCoding::Raw, 152, nullptr, "l1", ""},
        {63, "aux_sum", "", ItemCoding::Scaled, 224, nullptr, "sum", ""},
        {64, "aux_extra", "", ItemCoding::Scaled, 227, nullptr, "extra", ""},
        {65, "active_power_peak_l1", "W", ItemCoding::Scaled, 230, "active_power", "l1", "peak"},
        {80, "distortion_peak_sum", "%", ItemCoding::FixedPoint, 272, "distortion", "sum",
         "peak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(items[c.index].name, c.name);
        EXPECT_EQ(items[c.index].unit, c.unit);
        EXPECT_EQ(items[c.index].coding, c.coding);
        EXPECT_EQ(items[c.index].offset, c.offset);
        EXPECT_EQ(items[c.index].measured, c.measuredQuantity != nullptr);
        // The quantity is compared only when one is given, because a null pointer must not be
        // turned into a string. Phase and stat are checked for unmeasured items as well.
        if (c.measuredQuantity != nullptr) {
            EXPECT_EQ(items[c.index].quantity, c.measuredQuantity);
        }
        EXPECT_EQ(items[c.index].phase, c.phase);
        EXPECT_EQ(items[c.index].stat, c.stat);
    }
    // Names serve as JSON keys and, with a unit, as CSV column titles, so two equal names would
    // make an item ambiguous. Starting j at i + 1 compares a pair once and never an item with
    // itself.
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            EXPECT_NE(items[i].name, items[j].name);
        }
    }
}

TEST(CliTable, SixRowsOfLabelAndFourCellsSeparatedByTabs) {
    // With an all-zero image the complete text is predictable, so labels, tabs and line ends are
    // compared exactly. The bytes CF 86 are the Greek letter phi in UTF-8.
    EXPECT_EQ(tableText(MeasurementImage{}),
              "Spannung [V]\t0\t0\t0\t0\n"
              "Strom [A]\t0\t0\t0\t0\n"
              "Wirkleistung [W]\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\n"
              "Scheinleistung [VA]\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\n"
              "Blindleistung [var]\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\t0 / 0 / 0\n"
              "Leistungsfaktor (cos \xCF\x86)\t0\t0\t0\t0\n");

    const std::vector<std::string> rows = split(tableText(sampleImage()), '\n');
    ASSERT_EQ(rows.size(), 6u);
    // Cell 0 of a row is the label, so index 1 is phase 1 and index 2 is phase 2.
    EXPECT_EQ(split(rows[0], '\t')[1], "230.5");
    // The table has its own number style: 1234500 appears with a three-digit exponent here but in
    // plain digits in the CSV, while -1500 stays plain in both.
    EXPECT_EQ(split(rows[2], '\t')[1], "1.2345E+006 / 0 / 0");
    EXPECT_EQ(split(rows[4], '\t')[1], "-1500 / 0 / 0");
    EXPECT_EQ(split(rows[5], '\t')[1], "0.987");
    EXPECT_EQ(split(rows[5], '\t')[2], "-1");
}

TEST(CliMachineFormats, CsvRowMatchesItsHeaderAndCarriesExactValues) {
    const MeasurementImage image = sampleImage();
    // The record holds a pointer to the image, so the image has to outlive it.
    const ReadoutRecord record{"2026-12-22T06:30:05.123+01:00", 31, &image};
    const std::vector<std::string> header = split(csvHeader(), ',');
    const std::vector<std::string> row = split(csvRow(record), ',');
    ASSERT_EQ(header.size(), row.size());
    // Two columns, timestamp and readout_ms, stand before the items.
    ASSERT_EQ(header.size(), 2u + kImageItemCount);
    // Cells are found by title, so a failed check names the column and not a position. The second
    // comparison is for the last title, which still carries the line end. An unknown title gives a
    // readable text that cannot match an expected value.
    const auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name || header[i] == name + "\n") {
                return row[i];
            }
        }
        return std::string("(no column ") + name + ")";
    };
    EXPECT_EQ(column("timestamp"), "2026-12-22T06:30:05.123+01:00");
    EXPECT_EQ(column("readout_ms"), "31");
    EXPECT_EQ(column("frequency[Hz]"), "50.01");
    EXPECT_EQ(column("current_l1[A]"), "4.363"); // not 4.3630004
    EXPECT_EQ(column("voltage_l1[V]"), "230.5");
    EXPECT_EQ(column("active_power_inst_l1[W]"), "1234500");
    EXPECT_EQ(column("reactive_power_inst_l1[var]"), "-1500");
    EXPECT_EQ(column("power_factor_inst_l1"), "0.987");
    EXPECT_EQ(column("power_factor_inst_l2"), "-1");
    EXPECT_EQ(column("apparent_power_inst_l1[VA]"), "inf");
    // Raw items are upper-case hex digits without separators, two per byte, with "hex" in the
    // place of the unit.
    EXPECT_EQ(column("line_voltages[hex]"), "010203040506AB");
    EXPECT_EQ(column("active_energy_l1[hex]"), "DEADBEEF0000000001");
    EXPECT_EQ(row.back(), "0\n"); // the last item, and the line ends
}

TEST(CliMachineFormats, JsonLineNamesEveryItemWithValueAndUnitOrRaw) {
    const MeasurementImage image = sampleImage();
    const ReadoutRecord record{"2026-12-22T06:30:05.123+01:00", 31, &image};
    const std::string line = jsonLine(record);
    // The first newline must also be the last character, so a record takes exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The first fragment fixes the start of the line and the last one its closing braces. A number
    // without a unit still has an empty unit field, and an infinite value becomes null because
    // JSON has no infinity.
    const char* expected[] = {
        "{\"timestamp\":\"2026-12-22T06:30:05.123+01:00\",\"readout_ms\":31,\"items\":{",
        "\"frequency\":{\"value\":50.01,\"unit\":\"Hz\"}",
        "\"current_l1\":{\"value\":4.363,\"unit\":\"A\"}",
        "\"reactive_power_inst_l1\":{\"value\":-1500,\"unit\":\"var\"}",
        "\"power_factor_inst_l1\":{\"value\":0.987,\"unit\":\"\"}",
        "\"apparent_power_inst_l1\":{\"value\":null,\"unit\":\"VA\"}",
        "\"line_voltages\":{\"raw\":\"010203040506AB\"}",
        "\"distortion_peak_sum\":{\"value\":0,\"unit\":\"%\"}}}",
    };
    for (const char* part : expected) {
        EXPECT_NE(line.find(part), std::string::npos) << part;
    }
}

TEST(CliMachineFormats, NumbersAreTheExactValueSentTheSameInCsvAndJson) {
    struct Case {
        std::initializer_list<std::uint8_t> bytes; // a ScaledValue at the voltage of phase 1
        const char* csv;
        const char* json; // where it differs from csv
    };
    // Numbers follow the decimal digits sent, not a rounded float. 0x0FA0 with 0xFF is 4000 *
    // 10^-1, printed as 400. 0xFF9C with 0xFE is -100 * 10^-2, printed as -1. 34 with exponent 37
    // stays 34e37 and is not rewritten as 3.4e38. Small values change from plain digits to
    // exponent form between 7 * 10^-38 and 7 * 10^-39.
    const Case cases[] = {
        {{0x00, 0x00, 0x05}, "0", nullptr},
        {{0x00, 0x00, 0x27}, "0", nullptr}, // 0 times 10^39 is 0, not nan
        {{0x00, 0x00, 0x7F}, "0", nullptr},
        {{0x05, 0x00, 0xFD}, "0.005", nullptr},
        {{0xA0, 0x0F, 0xFF}, "400", nullptr},
        {{0x9C, 0xFF, 0xFE}, "-1", nullptr},
        {{0x00, 0x80, 0x00}, "-32768", nullptr},
        {{0x07, 0x00, 0x07}, "7e7", nullptr},
        {{0x22, 0x00, 0x25}, "34e37", nullptr}, // 3.4e38, just inside single precision
        {{0x07, 0x00, 0x26}, "inf", "null"},    // 7e38 is beyond it
        {{0xFF, 0x7F, 0x26}, "inf", "null"},    // 32767e38
        {{0xF9, 0xFF, 0x27}, "-inf", "null"},
        {{0x07, 0x00, 0xDA}, "0.00000000000000000000000000000000000007", nullptr},
        {{0x07, 0x00, 0xD9}, "7e-39", nullptr},  // as sent, below the normal range
        {{0xE8, 0x03, 0x80}, "1e-125", nullptr}, // 1000e-128
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        MeasurementImage image{};
        put(image, 17, c.bytes);
        const ReadoutRecord record{"t", 0, &image};
        const std::vector<std::string> row = split(csvRow(record), ',');
        // The 2 skips timestamp and readout_ms, and 6 is the item at offset 17: item 1 starts at 2
        // and the items are 3 bytes wide, so 1 + (17 - 2) / 3 = 6.
        EXPECT_EQ(row[2 + 6], c.csv);
        const std::string json = jsonLine(record);
        // The closing comma ends the number, so an expected 0 does not match 0.005.
        const std::string item =
            std::string("\"voltage_l1\":{\"value\":") + (c.json != nullptr ? c.json : c.csv) + ",";
        EXPECT_NE(json.find(item), std::string::npos) << json.substr(0, 300);
    }
    // A float prints with few digits, not with the long tail of its binary value. Its exponent has
    // two digits, as in -1e-05, unlike the 7e7 of an item.
    EXPECT_EQ(machineNumber(0.987f), "0.987");
    EXPECT_EQ(machineNumber(-1e-5f), "-1e-05");
}

TEST(CliMachineFormats, HexRoundTripsThroughShow) {
    const MeasurementImage image = sampleImage();
    std::string hex = imageHex(image);
    // 274 bytes at two digits each make 548, and the newline is one more.
    ASSERT_EQ(hex.size(), 549u);
    EXPECT_EQ(hex.back(), '\n');
    // The parser is given the digits alone, without the line end.
    hex.pop_back();
    MeasurementImage back{};
    std::string error;
    EXPECT_TRUE(toolkit::parseImageHex(hex, back, error)) << error;
    EXPECT_EQ(back, image);
}

TEST(CliMachineFormats, TimestampIsIso8601WithTheLocalOffset) {
    struct Case {
        const char* zone;
        const char* text;
    };
    // 2026-12-22 05:30:05.123 UTC
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1797917405123));
    // The sign in a POSIX TZ value is the reverse of the ISO one: IST-5:30 lies east of UTC and
    // prints +05:30. The half-hour zones check the minutes on both sides of zero: 05:30 UTC
    // becomes 11:00 and 02:00.
    const Case cases[] = {
        {"UTC0", "2026-12-22T05:30:05.123+00:00"},
        {"IST-5:30", "2026-12-22T11:00:05.123+05:30"},
        {"NST3:30", "2026-12-22T02:00:05.123-03:30"},
    };
    const char* previous = std::getenv("TZ");
    // The text is copied before the first setenv, which may invalidate the pointer from getenv.
    // After that, previous is only compared with null.
    const std::string saved = previous != nullptr ? previous : "";
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        // The C library may keep the old zone until tzset reads TZ again.
        tzset();
        EXPECT_EQ(isoTimestamp(when), c.text);
    }
    // TZ belongs to the whole process, so later tests would see the last zone. An unset TZ is
    // restored as unset, because an empty one means UTC and not the system's zone.
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(CliCommands, PlanAndShowPrintOnStandardOutput) {
    // The first 548 characters are the digits without the newline. The string has a name because
    // the cases hold views into it, which must stay valid until runCli has returned.
    const std::string hex = imageHex(sampleImage()).substr(0, 548);
    struct Case {
        std::vector<std::string_view> args;
        std::string out;
    };
    // Flags of 0 are valid and plan nothing. The show case expects the same text as tableText, so
    // the image has to survive the way through hex and back.
    const Case cases[] = {
        {{"plan", "0x473F3FFE"},
         "Anzahl Messwerte: 147\nAnfragen: 1, Records: 58\nGesch\xC3\xA4tzte Transferzeit: 4890 "
         "ms\n"},
        {{"plan", "0"},
         "Anzahl Messwerte: 0\nAnfragen: 0, Records: 0\nGesch\xC3\xA4tzte Transferzeit: 0 ms\n"},
        {{"show", "--image-hex", hex}, tableText(sampleImage())},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(runCli(c.args, out, err), 0);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), "");
    }
    std::ostringstream out;
    std::ostringstream err;
    // The prefix without digits is refused with exit code 2 and leaves standard output empty, so a
    // script never takes the message for a result.
    const std::vector<std::string_view> bad{"plan", "0x"};
    EXPECT_EQ(runCli(bad, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "kelvane-cli: FLAGS '0x' is not a 32-bit number in decimal or 0x hexadecimal\n");
}

} // namespace
} // namespace kelvane::test
