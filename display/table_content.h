// What the table shows and where: six rows of a label and four cells, computed from the image
// and the client width without any drawing call.
#pragma once

#include "measurement/measurement_image.h"

#include <array>
#include <cstdint>
#include <string>

namespace kelvane {

inline constexpr int kTableRows = 6;
inline constexpr int kTableColumns = 5; // label, phases 1-3, sum
inline constexpr std::int32_t kRowHeight = 30;
inline constexpr std::int32_t kFontHeight = 30;
inline constexpr std::int32_t kCellTextCapacity = 128; // UTF-16 units with the terminator

// Writes the value as "%G" would with three exponent digits and "." as separator, whatever the
// C library or locale: 230.5, -1500, 1.2345E+006, 1E-005. Returns the units written (the
// terminator not counted); at most capacity - 1 units are written, and a buffer of capacity 0
// gets nothing. Infinities give "INF" and "-INF", not-a-number "NAN" whatever its sign bit; a
// negative zero keeps its sign ("-0") as %G writes it.
std::int32_t formatValue(float value, char16_t* buffer, std::int32_t capacity);
std::u16string formatValue(float value);

struct TableRowContent {
    std::uint16_t labelId;               // string resource of the label
    std::array<std::u16string, 4> cells; // channels 0..3
};

using TableContent = std::array<TableRowContent, kTableRows>;

// Where each row's values lie: for every value kind of a cell the code of its channel-0 item; the
// channels 1-3 follow it (code + channel).
enum class ValueCoding : std::uint8_t { scaled, fixedPointMilli };
struct TableRowLayout {
    std::uint16_t labelId;
    std::uint8_t kindsPerCell; // 1, or 3 for instantaneous / mean / peak
    std::array<ItemCode, 3> firstCodes;
    ValueCoding coding;
};
extern const std::array<TableRowLayout, kTableRows> kTableRowLayouts;

inline constexpr std::int32_t kMaxRowValues = 12;
// Decodes the row's values in drawing order (all kinds of channel 0, then channel 1, ...) and
// returns their count, 4 or 12.
std::int32_t decodeRowValues(const MeasurementImage& image, int row,
                             std::array<float, kMaxRowValues>& values);
// The text of one channel's cell: one value, or three joined by " / ". The buffer form writes at
// most capacity - 1 units and a terminator, allocates nothing, and returns the units written.
std::int32_t cellText(const float* values, std::int32_t count, int channel, char16_t* buffer,
                      std::int32_t capacity);
std::u16string cellText(const float* values, std::int32_t count, int channel);

TableContent buildTableContent(const MeasurementImage& image);

struct TableGeometry {
    std::int32_t cellWidth; // client width / 5
    std::int32_t rowHeight; // 30
    std::int32_t fontWidth; // MulDiv(cellWidth, 10, 256)
};

TableGeometry tableGeometry(std::int32_t clientWidth);

// a * b / c with a 64-bit intermediate, rounded to nearest, halves away from zero; -1 for c == 0
// as the platform's MulDiv gives.
std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c);

struct CellRect {
    std::int32_t left, top, right, bottom;
};
// Column 0 is the label, 1..4 the channels.
CellRect cellRect(const TableGeometry& geometry, int row, int column);

} // namespace kelvane
