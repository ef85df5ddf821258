// What kelvane-cli prints of an image: the display's table as text, and every item of the image
// in CSV or JSON with its unit. Machine formats use "." decimals whatever the locale.
#pragma once

#include "display/table_content.h"
#include "measurement/image_items.h"
#include "measurement/measurement_image.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::recording {

// How read and watch print a readout, and what a log file holds.
enum class OutputFormat : std::uint8_t { Table, Csv, Json, Hex, Influx };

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
// The "items" object of that line alone.
std::string jsonItems(const MeasurementImage& image);
// 548 upper-case hexadecimal digits, as show --image-hex takes them.
std::string imageHex(const MeasurementImage& image);

// Local time as 2026-12-22T06:30:05.123+01:00.
std::string isoTimestamp(std::chrono::system_clock::time_point when);

std::string utf8FromUtf16(std::u16string_view text);

} // namespace kelvane::recording
