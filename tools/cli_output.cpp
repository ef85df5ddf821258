/*
 * Turns the bytes of a measurement image into text along two separate routes. The CSV and JSON
 * writers walk one shared item list, built on first use, so names, units and byte offsets agree
 * between header, row and JSON line. Their numbers come from the stored mantissa and exponent as
 * decimal digits, never by way of a float. The table route instead takes ready cell texts from
 * buildTableContent and only converts them to UTF-8. Apart from the item list no state outlives a
 * call.
 */
#include "tools/cli_output.h"

#include "measurement/hex_digits.h"

#include "display/labels.h"
#include "display/table_content.h"
#include "tools/local_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace kelvane::cli {

namespace {

struct QuantityNaming {
    std::string_view name;
    std::string_view unit;
    bool namesKind; // the quantity has items of several value kinds, or a kind worth naming
};

// Indexed by the quantity nibble. The energies' and the line-to-line voltages' inner layout is
// not the system's to decode; they are given raw.
constexpr QuantityNaming kQuantities[16] = {
    {},
    {"frequency", "Hz", false},
    {"current", "A", false},
    {"voltage", "V", false},
    {"active_power", "W", true},
    {"apparent_power", "VA", true},
    {"reactive_power", "var", true},
    {"distortion", "%", true},
    {"power_factor", "", true},
    {"tan_phi", "", true},
    {"active_energy", "", false},
    {"apparent_energy", "", false},
    {"reactive_energy", "", false},
    {"aux", "", false},
    {},
    {},
};

// The order is the index that itemValueKind and itemChannel return, and the lookups have no bounds
// check: a kind must stay below 3 and a channel below 4.
constexpr std::string_view kKinds[] = {"inst", "mean", "peak"};
constexpr std::string_view kChannels[] = {"l1", "l2", "l3", "sum"};
constexpr std::string_view kExtraChannels[16] = {
    {}, {}, "n", "line_voltages", {}, {}, {}, {}, {}, {}, {}, {}, {}, "extra", {}, {}};

// Works out everything about an item from its code alone, except the offset, which the caller has
// to count up.
ImageItem describe(ItemCode code, std::int32_t offset) {
    const QuantityNaming& quantity = kQuantities[itemQuantity(code)];
    ImageItem item{};
    item.code = code;
    item.offset = offset;
    const std::uint8_t entry = itemSize(code);
    item.size = entry & 0x0F;
    // The size byte holds two fields: the low nibble is the size, the high nibble a signed
    // exponent. The cast to a signed type before the shift keeps the sign: 0xD2 gives size 2 and
    // exponent -3, where an unsigned shift would give 13.
    item.exponent = static_cast<std::int8_t>(static_cast<std::int8_t>(entry) >> 4);
    item.coding = item.size == 3   ? ItemCoding::Scaled
                  : item.size == 2 ? ItemCoding::FixedPoint
                                   : ItemCoding::Raw;
    item.unit = item.coding == ItemCoding::Raw ? std::string_view() : quantity.unit;

    if (code == 0x3C) {
        item.name = "line_voltages";
    } else if (code == 0x1C) {
        item.name = std::string(quantity.name);
    } else if (isExtraChannelItem(code)) {
        // For these items the quantity index also picks the suffix, in place of a channel: index 2
        // gives "current_n".
        item.name =
            std::string(quantity.name) + "_" + std::string(kExtraChannels[itemQuantity(code)]);
    } else {
        item.name = std::string(quantity.name);
        // Kind index 1 and channel index 1 of active power give "active_power_mean_l2", while
        // voltage goes straight to "voltage_l2". A quantity with items of several kinds needs
        // namesKind, or their names would collide.
        if (quantity.namesKind) {
            item.name += "_" + std::string(kKinds[itemValueKind(code)]);
        }
        item.name += "_" + std::string(kChannels[itemChannel(code)]);
    }
    return item;
}

// Offsets are the running sum of the sizes before an item, so the list must follow the image's
// byte order, and one wrong size would shift every later item. A zero code ends the list early.
std::vector<ImageItem> buildItems() {
    std::vector<ImageItem> items;
    std::int32_t offset = 0;
    for (const ItemCode code : ImageItemList) {
        if (code == 0) {
            break;
        }
        items.push_back(describe(code, offset));
        offset += items.back().size;
    }
    return items;
}

// A value from this magnitude up rounds to infinity in single precision (2^128 - 2^103).
constexpr double kSingleOverflow = 0x1.ffffffp+127;
// Below this exponent a value is written with an exponent, not as a long run of zeros.
constexpr std::int32_t kSmallestPlainExponent = -38;

// The item's value as the analyzer sent it, mantissa times a power of ten, written exactly in
// decimal: 4363 with exponent -3 is 4.363, where the single-precision value would print as
// 4.3630004, times 10^exponentShift. Nothing for a value beyond the single-precision range,
// which the formats write as an infinity (CSV, metrics) or null (JSON).
std::optional<std::string> exactDecimal(const ImageItem& item, const MeasurementImage& image,
                                        std::int32_t exponentShift) {
    const std::uint8_t* bytes = image.data() + item.offset;
    // The mantissa is stored low byte first, as a signed 16-bit number.
    const auto mantissa = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
    std::int32_t exponent =
        (item.coding == ItemCoding::Scaled ? static_cast<std::int8_t>(bytes[2]) : item.exponent) +
        exponentShift;
    if (mantissa == 0) {
        return std::string("0"); // whatever the exponent
    }
    // Widened to 32 bits because the magnitude of -32768 does not fit in 16.
    const std::int32_t magnitude =
        mantissa < 0 ? -static_cast<std::int32_t>(mantissa) : static_cast<std::int32_t>(mantissa);
    // Compared in double, which holds even 32768 times 10^127. Mantissa 4 with exponent 38 is past
    // the limit and gives nothing; mantissa 3 passes and becomes "3e38".
    if (magnitude * std::pow(10.0, exponent) >= kSingleOverflow) {
        return std::nullopt;
    }
    const std::string sign = mantissa < 0 ? "-" : "";
    std::string digits = std::to_string(magnitude);
    if (exponent >= 0) {
        // Up to six zeros are written out: 12 with exponent 3 is "12000", with exponent 7 it is
        // "12e7".
        return exponent <= 6 ? sign + digits + std::string(exponent, '0')
                             : sign + digits + "e" + std::to_string(exponent);
    }
    if (exponent < kSmallestPlainExponent) {
        // Moves trailing zeros into the exponent: 1200 with exponent -40 becomes "12e-38".
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
            ++exponent;
        }
        return sign + digits + "e" + std::to_string(exponent);
    }
    const auto places = static_cast<std::size_t>(-exponent);
    // Pads with zeros until one digit is left before the point, which JSON requires: "45" with 3
    // places becomes "0045", then "0.045".
    if (digits.size() <= places) {
        digits.insert(0, places - digits.size() + 1, '0');
    }
    std::string text =
        digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    // Stops at the point, so zeros of the whole part survive: 1000 with exponent -1 goes from
    // "100.0" over "100." to "100".
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return sign + text;
}

// Reads the sign bit in the mantissa's high byte, which is the second byte in both numeric
// codings.
bool isNegative(const ImageItem& item, const MeasurementImage& image) {
    return (image[static_cast<std::size_t>(item.offset) + 1] & 0x80) != 0;
}

// A Scaled item carries its exponent in its own bytes, a FixedPoint item needs the one from its
// description. There is no branch for Raw, so callers must not pass such an item.
float decode(const ImageItem& item, const MeasurementImage& image) {
    const std::uint8_t* bytes = image.data() + item.offset;
    return item.coding == ItemCoding::Scaled ? decodeScaledValue(bytes)
                                             : decodeFixedPoint(bytes, item.exponent);
}

std::string rawHex(const ImageItem& item, const MeasurementImage& image) {
    return bytesToHex(image.data() + item.offset, static_cast<std::size_t>(item.size));
}

// Escapes quotes and backslashes only, so the text must hold no control characters. UTF-8 bytes
// pass unchanged.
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

std::string itemNumber(const ImageItem& item, const MeasurementImage& image,
                       std::int32_t exponentShift) {
    if (const auto exact = exactDecimal(item, image, exponentShift)) {
        return *exact;
    }
    return isNegative(item, image) ? "-inf" : "inf";
}

float itemValue(const ImageItem& item, const MeasurementImage& image) {
    return decode(item, image);
}

// The list is built once, on the first call, and lives until the program ends, so the span stays
// valid for callers that keep it. C++ makes this first construction thread-safe.
std::span<const ImageItem> imageItems() {
    static const std::vector<ImageItem> items = buildItems();
    return items;
}

std::string utf8FromUtf16(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD; // a lone surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Each further byte carries six bits under the prefix 10: U+03C6 becomes CF 86. The
            // replacement character set above takes the three-byte branch.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TableText tableCells(const MeasurementImage& image) {
    TableText table;
    const TableContent content = buildTableContent(image);
    for (std::size_t row = 0; row < content.size(); ++row) {
        table[row][0] = labelTextUtf8(content[row].labelId);
        for (std::size_t channel = 0; channel < content[row].cells.size(); ++channel) {
            // Column 0 holds the label, so each cell lands one column further right.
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

std::string machineNumber(float value) {
    // Handled before to_chars so that a NaN reads the same whatever its sign bit.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating zero, so the string's end comes from the returned pointer. It
    // also ignores the locale.
    return std::string(buffer, result.ptr);
}

// Columns must match those of csvRow, which holds because both walk imageItems in the same order.
// A numeric item without a unit gets its bare name, with no brackets.
std::string csvHeader() {
    std::string text = "timestamp,readout_ms";
    for (const ImageItem& item : imageItems()) {
        text += ',';
        text += item.name;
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

// Fields are joined without quoting, so the timestamp must contain no comma. The image pointer is
// dereferenced unchecked and must not be null.
std::string csvRow(const ReadoutRecord& record) {
    std::string text = record.timestamp + ',' + std::to_string(record.elapsedMs);
    for (const ImageItem& item : imageItems()) {
        text += ',';
        text += item.coding == ItemCoding::Raw ? rawHex(item, *record.image)
                                               : itemNumber(item, *record.image);
    }
    return text + '\n';
}

std::string jsonLine(const ReadoutRecord& record) {
    std::string text = "{\"timestamp\":";
    appendJsonString(text, record.timestamp);
    text += ",\"readout_ms\":" + std::to_string(record.elapsedMs) + ",\"items\":{";
    bool first = true;
    for (const ImageItem& item : imageItems()) {
        if (!first) {
            text += ',';
        }
        first = false;
        appendJsonString(text, item.name);
        if (item.coding == ItemCoding::Raw) {
            text += ":{\"raw\":";
            appendJsonString(text, rawHex(item, *record.image));
            text += '}';
            continue;
        }
        // JSON has no infinities: such a value is null.
        text += ":{\"value\":";
        // Written without quotes, as a JSON number or the literal null.
        text += exactDecimal(item, *record.image, 0).value_or("null");
        text += ",\"unit\":";
        appendJsonString(text, item.unit);
        text += '}';
    }
    return text + "}}\n";
}

std::string imageHex(const MeasurementImage& image) {
    return imageToHex(image) + '\n';
}

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    // Rounds down rather than towards zero, so the milliseconds stay non-negative even before
    // 1970: -0.5 s becomes second -1 plus 500 ms.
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
    const long long localSeconds = static_cast<long long>(day.time_since_epoch().count()) * 86400 +
                                   local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // A local reading of 06:30:05 at 05:30:05 UTC differs by 3600 s, which is 60 minutes.
    const long offsetMinutes = static_cast<long>((localSeconds - static_cast<long long>(time)) / 60);
    // The sign is split off first because / and % would both carry it: -210 minutes has to print
    // as -03:30.
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03lld%c%02ld:%02ld", date, static_cast<long long>(millis),
                  offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

} // namespace kelvane::cli
