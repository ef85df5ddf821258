/*
 * Turns a measurement image into the texts of the table and a client width into its cell
 * rectangles. For each row, decodeRowValues follows kTableRowLayouts to pull floats out of the
 * image, cellText picks one channel's share of them, and formatValue writes each number through
 * formatG. The buffer forms work in the caller's memory, and the string forms wrap them with a
 * local buffer. Geometry is separate: tableGeometry derives the sizes that cellRect multiplies
 * out. Apart from constant tables no state is kept, so calls may come in any order.
 */
#include "display/table_content.h"

#include "display/labels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace kelvane {

namespace {

constexpr int kSignificantDigits = 6;
constexpr int kMinExponentDigits = 3;
constexpr std::int32_t kCellCount = 5;
constexpr std::int32_t kFontWidthNumerator = 10;
constexpr std::int32_t kFontWidthDenominator = 256;
constexpr char16_t kValueJoint[] = u" / ";

// Drops trailing zeros of a fraction and then a trailing point, as %G does.
std::size_t trimFraction(const char* digits, std::size_t length) {
    bool hasPoint = false;
    for (std::size_t i = 0; i < length; ++i) {
        hasPoint = hasPoint || digits[i] == '.';
    }
    // Without a point the zeros are significant: "100000" must stay as it is, while "230.500"
    // becomes "230.5".
    if (!hasPoint) {
        return length;
    }
    while (length > 0 && digits[length - 1] == '0') {
        --length;
    }
    if (length > 0 && digits[length - 1] == '.') {
        --length;
    }
    return length;
}

// The "%G" text in plain characters. std::to_chars is locale-free and rounds exactly, so the
// point is always "." and the digits are those of the exact double; the exponent is written here
// because C libraries disagree on its width.
std::size_t formatG(double value, char* out, std::size_t capacity) {
    std::size_t length = 0;
    // Counts every character but stores only those that fit, so the returned length can exceed
    // capacity and the caller has to clamp it.
    auto put = [&](char c) {
        if (length < capacity) {
            out[length] = c;
        }
        ++length;
    };
    auto putText = [&](const char* text) {
        while (*text) {
            put(*text++);
        }
    };
    // Tested before the sign, so a NaN with its sign bit set gets no minus.
    if (std::isnan(value)) {
        putText("NAN");
        return length;
    }
    // signbit also catches negative zero, which a comparison with 0 would miss.
    if (std::signbit(value)) {
        put('-');
        value = -value;
    }
    if (std::isinf(value)) {
        putText("INF");
        return length;
    }

    // d.ddddde+X: the exponent after rounding to six significant digits.
    char scientific[32];
    // The exponent must come from the rounded number, because rounding can carry into a new digit:
    // 999999.75 becomes 1.00000e+06, so its exponent is 6, not 5, and the text is "1E+006".
    const auto [end, error] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                            std::chars_format::scientific, kSignificantDigits - 1);
    if (error != std::errc{}) {
        putText("?");
        return length;
    }
    // to_chars does not terminate its text: the exponent is read within [mark, end) only.
    const char* const textEnd = end;
    const char* const exponentMark = std::find(static_cast<const char*>(scientific), textEnd, 'e');
    int exponent = 0;
    if (exponentMark == textEnd) {
        putText("?");
        return length;
    }
    const char* exponentText = exponentMark + 1;
    if (exponentText != textEnd && *exponentText == '+') {
        ++exponentText; // from_chars takes no plus sign
    }
    if (std::from_chars(exponentText, textEnd, exponent).ec != std::errc{}) {
        putText("?");
        return length;
    }

    // The precision leaves six significant digits in total: 230.5 has exponent 2, so it gets 3
    // decimals, "230.500", before trimming. Exponent 5 gives no decimals and -4 gives 9.
    if (exponent >= -4 && exponent < kSignificantDigits) {
        char plain[48];
        const auto result =
            std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed,
                          kSignificantDigits - 1 - exponent);
        const std::size_t kept = trimFraction(plain, static_cast<std::size_t>(result.ptr - plain));
        for (std::size_t i = 0; i < kept; ++i) {
            put(plain[i]);
        }
        return length;
    }

    // Only the part before the 'e' is trimmed, so zeros of the exponent are not touched:
    // 1.23450e+06 leaves "1.2345".
    const std::size_t kept = trimFraction(scientific, exponentMark - scientific);
    for (std::size_t i = 0; i < kept; ++i) {
        put(scientific[i]);
    }
    put('E');
    put(exponent < 0 ? '-' : '+');
    char exponentDigits[8];
    const int magnitude = exponent < 0 ? -exponent : exponent;
    const auto digitsEnd =
        std::to_chars(exponentDigits, exponentDigits + sizeof exponentDigits, magnitude).ptr;
    // Pads on the left to three digits: magnitude 6 takes two zeros and gives "E+006". Longer
    // exponents would go out unpadded.
    for (int pad = kMinExponentDigits - static_cast<int>(digitsEnd - exponentDigits); pad > 0;
         --pad) {
        put('0');
    }
    for (const char* p = exponentDigits; p != digitsEnd; ++p) {
        put(*p);
    }
    return length;
}

} // namespace

std::int32_t formatValue(float value, char16_t* buffer, std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    char text[48];
    const std::size_t length = formatG(static_cast<double>(value), text, sizeof text);
    // The length may count characters that were not stored, so it is limited by the local text as
    // well as by the caller's space. With capacity 4, 230.5 is cut to "230".
    const std::size_t written =
        std::min(length, std::min(sizeof text, static_cast<std::size_t>(capacity) - 1));
    for (std::size_t i = 0; i < written; ++i) {
        buffer[i] = static_cast<char16_t>(text[i]); // ASCII only
    }
    buffer[written] = 0;
    return static_cast<std::int32_t>(written);
}

std::u16string formatValue(float value) {
    char16_t buffer[kCellTextCapacity];
    const std::int32_t length = formatValue(value, buffer, kCellTextCapacity);
    return std::u16string(buffer, static_cast<std::size_t>(length));
}

// Voltage is drawn first although current lies first in the image; the power rows show the
// instantaneous, mean and peak value of a channel in one cell; the power factor is in 10^-3.
const std::array<TableRowLayout, kTableRows> kTableRowLayouts = {{
    {quantityLabelId(0x30), 1, {0x30}, ValueCoding::scaled},
    {quantityLabelId(0x20), 1, {0x20}, ValueCoding::scaled},
    {quantityLabelId(0x40), 3, {0x40, 0x44, 0x48}, ValueCoding::scaled},
    {quantityLabelId(0x50), 3, {0x50, 0x54, 0x58}, ValueCoding::scaled},
    {quantityLabelId(0x60), 3, {0x60, 0x64, 0x68}, ValueCoding::scaled},
    {quantityLabelId(0x80), 1, {0x80}, ValueCoding::fixedPointMilli},
}};

// Row must be 0 to 5; it is not checked. The count is four channels times kindsPerCell, so a
// layout with more than three kinds would overrun values.
std::int32_t decodeRowValues(const MeasurementImage& image, int row,
                             std::array<float, kMaxRowValues>& values) {
    const TableRowLayout& layout = kTableRowLayouts[static_cast<std::size_t>(row)];
    std::int32_t count = 0;
    for (int channel = 0; channel < 4; ++channel) {
        for (int kind = 0; kind < layout.kindsPerCell; ++kind) {
            // Channel 1 of the first power row reads 0x41, 0x45 and 0x49. The offset is used
            // unchecked, so every code a layout can produce here must be one that itemOffset
            // knows.
            const auto code = static_cast<ItemCode>(layout.firstCodes[kind] + channel);
            const std::uint8_t* item = image.data() + *itemOffset(code);
            values[static_cast<std::size_t>(count++)] = layout.coding == ValueCoding::scaled
                                                            ? decodeScaledValue(item)
                                                            : decodeFixedPoint(item, -3);
        }
    }
    return count;
}

std::int32_t cellText(const float* values, std::int32_t count, int channel, char16_t* buffer,
                      std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    // The count alone tells the two cell forms apart: 4 means one value per channel, and anything
    // else is read as three per channel.
    if (count == 4) {
        return formatValue(values[channel], buffer, capacity);
    }
    // Values are grouped by channel, so channel 2 starts at index 6 of the 12.
    const float* three = values + 3 * channel;
    std::int32_t length = formatValue(three[0], buffer, capacity);
    const std::u16string_view joint = kValueJoint;
    for (int k = 1; k < 3; ++k) {
        for (const char16_t unit : joint) {
            // Keeps length at or below capacity - 1. The formatValue call below therefore always
            // has room for at least its terminator, and a short buffer cuts the text instead of
            // overrunning.
            if (length < capacity - 1) {
                buffer[length++] = unit;
            }
        }
        buffer[length] = 0;
        length += formatValue(three[k], buffer + length, capacity - length);
    }
    return length;
}

std::u16string cellText(const float* values, std::int32_t count, int channel) {
    // Ample room: a formatted float takes at most 13 units, as in "-1.23457E-038", so three with
    // two joints need 45.
    char16_t buffer[kCellTextCapacity];
    const std::int32_t length = cellText(values, count, channel, buffer, kCellTextCapacity);
    return std::u16string(buffer, static_cast<std::size_t>(length));
}

TableContent buildTableContent(const MeasurementImage& image) {
    TableContent content; // every field is set below (and clang 14 crashes on "content{}" here)
    for (int row = 0; row < kTableRows; ++row) {
        std::array<float, kMaxRowValues> values{};
        // The count is handed on to cellText, which derives the cell form from it.
        const std::int32_t count = decodeRowValues(image, row, values);
        TableRowContent& out = content[static_cast<std::size_t>(row)];
        out.labelId = kTableRowLayouts[static_cast<std::size_t>(row)].labelId;
        for (int channel = 0; channel < 4; ++channel) {
            out.cells[static_cast<std::size_t>(channel)] = cellText(values.data(), count, channel);
        }
    }
    return content;
}

// The 64-bit product of two 32-bit values cannot overflow. A result of -1 is ambiguous: it can be
// a true quotient as well as the sign of a zero divisor or an overflow.
std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (c == 0) {
        return -1;
    }
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    std::int64_t quotient = product / c;
    const std::int64_t remainder = product % c;
    // Round half away from zero: the remainder has the product's sign.
    if (2 * std::llabs(remainder) >= std::llabs(static_cast<std::int64_t>(c))) {
        // Division truncates toward zero, so the correction moves away from it: 64 * 10 / 256 is 2
        // remainder 128 and becomes 3, and -640 / 256 becomes -3.
        quotient += ((product < 0) != (c < 0)) ? -1 : 1;
    }
    // Reached for instance by -2147483648 * 1 / -1, whose quotient is one above the largest 32-bit
    // value.
    if (quotient > std::numeric_limits<std::int32_t>::max() ||
        quotient < std::numeric_limits<std::int32_t>::min()) {
        return -1; // as the platform's MulDiv reports an overflow
    }
    return static_cast<std::int32_t>(quotient);
}

TableGeometry tableGeometry(std::int32_t clientWidth) {
    TableGeometry geometry{};
    // Integer division drops the remainder: a width of 643 gives cells of 128 and leaves 3 pixels
    // at the right outside the table. The font width is then 5.
    geometry.cellWidth = clientWidth / kCellCount;
    geometry.rowHeight = kRowHeight;
    geometry.fontWidth = mulDiv(geometry.cellWidth, kFontWidthNumerator, kFontWidthDenominator);
    return geometry;
}

// Right and bottom are the left and top of the next cell, so neighbours share an edge without a
// gap. Row and column are not checked.
CellRect cellRect(const TableGeometry& geometry, int row, int column) {
    return CellRect{column * geometry.cellWidth, row * geometry.rowHeight,
                    (column + 1) * geometry.cellWidth, (row + 1) * geometry.rowHeight};
}

} // namespace kelvane
