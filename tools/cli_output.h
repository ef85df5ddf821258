// What kelvane-cli prints of an image: the display's table as text, and every item of the image
// in CSV or JSON with its unit. Machine formats use "." decimals whatever the locale.
#pragma once

#include "display/table_content.h"
#include "measurement/measurement_image.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

enum class ItemCoding : std::uint8_t { Scaled, FixedPoint, Raw };

struct ImageItem {
    ItemCode code;
    std::string name;      // such as "voltage_l1", "active_power_peak_sum", "line_voltages"
    std::string_view unit; // empty for ratios and for raw items
    ItemCoding coding;
    std::int8_t exponent; // of FixedPoint items
    std::int32_t offset;
    std::int32_t size;
};

// The 81 items of the image in image order.
std::span<const ImageItem> imageItems();

// A Scaled or FixedPoint item's value as the machine formats write it: exactly as sent (4.363),
// times 10^exponentShift (-2 turns a percentage into a ratio); "inf" or "-inf" beyond the
// single-precision range.
std::string itemNumber(const ImageItem& item, const MeasurementImage& image,
                       std::int32_t exponentShift = 0);
// Its single-precision value, as the table shows it.
float itemValue(const ImageItem& item, const MeasurementImage& image);

// The six rows of the table: the label, then the cell texts of phases 1-3 and the sum, as the
// table draws them (UTF-8).
using TableText = std::array<std::array<std::string, kTableColumns>, kTableRows>;
TableText tableCells(const MeasurementImage& image);

// The six rows of the table, one per line: the label, then the four cell texts, separated by
// tabs, as the table draws them (UTF-8).
std::string tableText(const MeasurementImage& image);

// One readout as printed by read and watch.
struct ReadoutRecord {
    std::string timestamp; // ISO 8601 with offset
    std::uint32_t elapsedMs;
    const MeasurementImage* image;
};

std::string csvHeader();
std::string csvRow(const ReadoutRecord& record);
std::string jsonLine(const ReadoutRecord& record);
// 548 upper-case hexadecimal digits, as show --image-hex takes them.
std::string imageHex(const MeasurementImage& image);

// Shortest text that reads back as the same single-precision value, "." as separator; "inf",
// "-inf" or "nan" for the values without a number. The machine formats do not use it: they
// write an item's value exactly as sent (mantissa times a power of ten, 4.363 rather than
// 4.3630004, 0 for a mantissa of 0 whatever the exponent), and a value beyond the
// single-precision range as inf/-inf (CSV) or null (JSON).
std::string machineNumber(float value);

// Local time as 2026-12-22T06:30:05.123+01:00.
std::string isoTimestamp(std::chrono::system_clock::time_point when);

std::string utf8FromUtf16(std::u16string_view text);

} // namespace kelvane::cli
