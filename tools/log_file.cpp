/*
 * Describes how a log of each output format begins and judges by a file's first line whether it is
 * such a log. logLayout yields either a header to match exactly or a test for a row; logMismatch
 * applies it and otherwise names the format the line looks like.
 */
#include "tools/log_file.h"

#include "measurement/hex_digits.h"
#include "measurement/measurement_image.h"
#include "tools/cli_output.h"

namespace kelvane::cli {

namespace {

constexpr std::string_view kCsvStart = "timestamp,";
constexpr std::string_view kJsonStart = "{\"timestamp\":";
constexpr std::string_view kInfluxStart = "kelvane_";

// A line of the line protocol as the influx format writes it: measurement and tags, the value,
// the time.
bool isInfluxRow(std::string_view line) {
    return line.starts_with(kInfluxStart) && line.find(" value=") != std::string_view::npos;
}

bool isHexRow(std::string_view line) {
    if (line.size() != 2 * kImageSize) {
        return false;
    }
    for (const char c : line) {
        if (typedHexDigitValue(c) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string logMismatch(std::string_view firstLine, const LogLayout& layout) {
    // The header is compared without its last character, as firstLine comes without its line
    // break. For an empty header size() - 1 would wrap round, hence the 0.
    const std::string_view header =
        std::string_view(layout.header)
            .substr(0, layout.header.empty() ? 0 : layout.header.size() - 1);
    // isRow is called only when there is no header, since the CSV layout leaves it null.
    if (layout.header.empty() ? layout.isRow(firstLine) : firstLine == header) {
        return {};
    }
    if (firstLine.starts_with(kCsvStart)) {
        // An equal header has returned above, so here the columns differ.
        return layout.name == "CSV" ? "a CSV log with other columns" : "a CSV log";
    }
    if (firstLine.starts_with(kJsonStart)) {
        return "a JSON log";
    }
    if (isHexRow(firstLine)) {
        return "a log of image hex digits";
    }
    if (isInfluxRow(firstLine)) {
        return "a log of InfluxDB lines";
    }
    return "not a log of kelvane-cli (its first line is no header or row)";
}

LogLayout logLayout(OutputFormat format) {
    switch (format) {
    case OutputFormat::Json:
        return {"JSON", {}, [](std::string_view line) {
                    return line.starts_with(kJsonStart) && line.ends_with("}");
                }};
    case OutputFormat::Hex:
        return {"hex", {}, isHexRow};
    case OutputFormat::Influx:
        return {"InfluxDB line protocol", {}, isInfluxRow};
    case OutputFormat::Csv:
    case OutputFormat::Table:
    default:
        // A table has no log form of its own and is logged as CSV.
        return {"CSV", csvHeader(), nullptr};
    }
}

} // namespace kelvane::cli
