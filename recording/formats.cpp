/*
 * Turns a measurement image into the text that is printed or logged, and a moment into a local
 * timestamp. The table is taken from buildTableContent, while CSV and JSON walk imageItems(), so a
 * CSV header and its rows have the same columns in the same order. jsonLine wraps the object from
 * jsonItems with the readout's time and duration. A ReadoutRecord only points to its image, which
 * must be set and stay alive during the call.
 */
#include "recording/formats.h"

#include "measurement/hex_digits.h"

#include "display/labels.h"
#include "display/table_content.h"
#include "recording/local_time.h"
#include "toolkit/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace kelvane::recording {

namespace {

// Escapes quotes and backslashes only, so callers have to pass text without control characters,
// which JSON does not allow bare in a string.
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

} // namespace

std::string utf8FromUtf16(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Joins a surrogate pair, and ++i consumes its second half. D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD; // a lone surrogate
        }
        toolkit::appendUtf8(out, c);
    }
    return out;
}

TableText tableCells(const MeasurementImage& image) {
    TableText table;
    const TableContent content = buildTableContent(image);
    for (std::size_t row = 0; row < content.size(); ++row) {
        table[row][0] = labelTextUtf8(content[row].labelId);
        for (std::size_t channel = 0; channel < content[row].cells.size(); ++channel) {
            // Column 0 holds the label, so each channel moves one column to the right.
            table[row][channel + 1] = utf8FromUtf16(content[row].cells[channel]);
        }
    }
    return table;
}

std::string tableText(const MeasurementImage& image) {
    std::string text;
    for (const auto& row : tableCells(image)) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            text += column == 0 ? "" : "\t";
            text += row[column];
        }
        text += '\n';
    }
    return text;
}

std::string csvHeader() {
    std::string text = "timestamp,readout_ms";
    for (const ImageItem& item : imageItems()) {
        text += ',';
        text += item.name;
        // The mark tells a reader that csvRow writes this column as hex digits, not as a number.
        // An item with neither coding Raw nor a unit keeps its bare name.
        if (item.coding == ItemCoding::Raw) {
            text += "[hex]";
        } else if (!item.unit.empty()) {
            text += '[';
            text += item.unit;
            text += ']';
        }
    }
    return text + '\n';
}

// Fields are joined without quoting, so no timestamp or item text may contain a comma.
std::string csvRow(const ReadoutRecord& record) {
    std::string text = record.timestamp + ',' + std::to_string(record.elapsedMs);
    for (const ImageItem& item : imageItems()) {
        text += ',';
        text += item.coding == ItemCoding::Raw ? itemRawHex(item, *record.image)
                                               : itemNumber(item, *record.image);
    }
    return text + '\n';
}

std::string jsonLine(const ReadoutRecord& record) {
    std::string text = "{\"timestamp\":";
    appendJsonString(text, record.timestamp);
    text += ",\"readout_ms\":" + std::to_string(record.elapsedMs) + ",\"items\":";
    return text + jsonItems(*record.image) + "}\n";
}

// Returns the object without a line break, so that jsonLine can embed it. Raw items carry a "raw"
// string and no unit; the others carry "value" and "unit".
std::string jsonItems(const MeasurementImage& image) {
    std::string text = "{";
    bool first = true;
    for (const ImageItem& item : imageItems()) {
        if (!first) {
            text += ',';
        }
        first = false;
        appendJsonString(text, item.name);
        if (item.coding == ItemCoding::Raw) {
            text += ":{\"raw\":";
            appendJsonString(text, itemRawHex(item, image));
            text += '}';
            continue;
        }
        // JSON has no infinities: such a value is null.
        text += ":{\"value\":";
        text += itemExactNumber(item, image).value_or("null");
        text += ",\"unit\":";
        appendJsonString(text, item.unit);
        text += '}';
    }
    return text + '}';
}

std::string imageHex(const MeasurementImage& image) {
    return imageToHex(image) + '\n';
}

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    // Rounds down, where duration_cast would round toward zero. A moment 250 ms before 1970 gives
    // second -1 and 750 ms, so millis stays within 0 to 999.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t time = static_cast<std::time_t>(seconds.count());
    const std::tm local = localTime(time);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset is the local clock's reading, taken as if it were UTC, minus the moment.
    const std::chrono::sys_days day = std::chrono::year{local.tm_year + 1900} /
                                      std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
                                      std::chrono::day{static_cast<unsigned>(local.tm_mday)};
    // Counting the days as well keeps the difference right when the local date is not the UTC
    // date: 23:30 UTC is 00:30 of the next day at +01:00.
    const long long localSeconds = static_cast<long long>(day.time_since_epoch().count()) * 86400 +
                                   local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const long offsetMinutes =
        static_cast<long>((localSeconds - static_cast<long long>(time)) / 60);
    // The sign is printed on its own, since / and % would both carry it: -210 minutes becomes 210,
    // then 3 and 30, printed as -03:30.
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03lld%c%02ld:%02ld", date, static_cast<long long>(millis),
                  offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

} // namespace kelvane::recording
