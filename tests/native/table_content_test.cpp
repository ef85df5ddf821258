/*
 * Checks the way from measurement bytes to the texts and rectangles of the display table: number
 * formatting, the cells built from an image, the grid's geometry with its rounding division, and
 * the labels by string id. Most tests walk a list of inputs with expected results and name the
 * failing case in the message. The formatter's list is run twice, once under a locale with a
 * decimal comma, and must give the same texts both times. The image tests place encoded bytes at
 * fixed offsets and compare whole cells, so decoding, formatting and cell assignment are checked
 * together.
 */
#include "display/labels.h"
#include "display/table_content.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace kelvane::test {
namespace {

// Units from 0x80 up become '?', so an unexpected character shows up as a mismatch and is not cut
// down to some ASCII byte.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

struct FormatCase {
    float value;
    const char* text;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// Six significant digits with trailing zeros dropped, as printf's %G does, but with three exponent
// digits. Fixed notation covers decimal exponents from -4 to 5: 0.0001 and 100000 stay plain,
// 0.00001 and 1000000 do not. Zero keeps its sign, NaN does not.
const FormatCase kFormatCases[] = {
    {230.5f, "230.5"},
    {-1500.0f, "-1500"},
    {0.987f, "0.987"},
    {1234500.0f, "1.2345E+006"},
    {0.00001f, "1E-005"},
    {100000.0f, "100000"},
    {1000000.0f, "1E+006"},
    {0.0f, "0"},
    {-0.0f, "-0"},
    {50.0f, "50"},
    {123456.7f, "123457"},
    {999999.5f, "1E+006"}, // the exponent is the one after rounding
    {0.0001f, "0.0001"},
    {0.000123456f, "0.000123456"},
    {-2.5e-5f, "-2.5E-005"},
    {1e38f, "1E+038"},
    {std::numeric_limits<float>::max(), "3.40282E+038"},
    {std::numeric_limits<float>::denorm_min(), "1.4013E-045"},
    {kInf, "INF"},
    {-kInf, "-INF"},
    {std::numeric_limits<float>::quiet_NaN(), "NAN"},
    {-std::numeric_limits<float>::quiet_NaN(), "NAN"},
};

void expectFormats() {
    for (const FormatCase& c : kFormatCases) {
        EXPECT_EQ(narrow(formatValue(c.value)), c.text) << c.text;
    }
}

TEST(FormatValue, WritesGeneralNotationWithThreeExponentDigits) {
    expectFormats();
}

TEST(FormatValue, IgnoresTheLocale) {
    // Copied into a string because the next setlocale call may overwrite the text that the
    // returned pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* found = nullptr;
    // Systems spell the same locale differently. A refused name returns null and leaves the locale
    // as it was, so the next one can be tried.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252"}) {
        if ((found = std::setlocale(LC_ALL, name)) != nullptr) {
            break;
        }
    }
    // Without a decimal comma the run would prove nothing. The old locale is restored first, since
    // GTEST_SKIP returns from the test at once.
    if (found == nullptr || std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
        std::setlocale(LC_ALL, previous.c_str());
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    // The checks inside are EXPECTs, which do not leave the function on a mismatch, so the locale
    // is restored below even then.
    expectFormats();
    std::setlocale(LC_ALL, previous.c_str());
}

// The digits of the exponent end where the conversion ends, not at the next zero byte: digits
// left on the stack by earlier work must not become part of it.
[[gnu::noinline]] void leaveDigitsOnTheStack() {
    // volatile keeps the stores from being removed as dead, and noinline gives them a frame of
    // their own, whose memory the next call can reuse.
    volatile char junk[4096];
    for (auto& c : junk) {
        c = '7';
    }
}

TEST(FormatValue, ExponentEndsWithItsDigits) {
    const std::pair<float, std::u16string> cases[] = {
        {0.0f, u"0"}, {230.5f, u"230.5"}, {1234500.0f, u"1.2345E+006"}, {0.00001f, u"1E-005"}};
    for (const auto& [value, expected] : cases) {
        // Repeated for each case, because the previous formatting and comparison may have
        // overwritten the digits.
        leaveDigitsOnTheStack();
        EXPECT_EQ(formatValue(value), expected) << value;
    }
}

// The capacity includes the terminating zero and the result does not. Capacity 0 writes nothing,
// capacity 1 only the zero. Longer text is cut: with 4 units 230.5 becomes "230" and the unit
// after them keeps its '#'.
TEST(FormatValue, StaysInsideTheBuffer) {
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(formatValue(230.5f, buffer, 0), 0);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(formatValue(230.5f, buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(formatValue(230.5f, buffer, 4), 3);
    EXPECT_EQ(std::u16string(buffer), u"230");
    EXPECT_EQ(buffer[4], u'#');
    EXPECT_EQ(formatValue(-1234500.0f, buffer, 8), 7);
    EXPECT_EQ(std::u16string(buffer), u"-1.2345");
}

TEST(TableContent, AllZeroImage) {
    const TableContent content = buildTableContent(MeasurementImage{});
    // The rows do not follow the ids: voltage (19) stands before current (18), and 23 has no row.
    const std::uint16_t labelIds[] = {19, 18, 20, 21, 22, 24};
    const char* cells[] = {"0", "0", "0 / 0 / 0", "0 / 0 / 0", "0 / 0 / 0", "0"};
    for (int row = 0; row < kTableRows; ++row) {
        EXPECT_EQ(content[row].labelId, labelIds[row]) << row;
        for (const std::u16string& cell : content[row].cells) {
            EXPECT_EQ(narrow(cell), cells[row]) << row;
        }
    }
}

TEST(TableContent, EachCellReadsItsOwnItems) {
    MeasurementImage image{};
    // Three bytes make one value: a signed 16-bit number, low byte first, then a signed power of
    // ten. 01 09 FF is 0x0901 = 2305 times 10^-1, which is 230.5; 24 FA 00 is 0xFA24 = -1500.
    auto put3 = [&](int offset, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        image[offset] = b0;
        image[offset + 1] = b1;
        image[offset + 2] = b2;
    };
    put3(17, 0x01, 0x09, 0xFF);  // voltage, phase 1: 230.5
    put3(11, 0x0A, 0x00, 0x00);  // current, sum: 10
    put3(45, 0x39, 0x30, 0x02);  // active power, sum, instantaneous: 1234500
    put3(57, 0x24, 0xFA, 0x00);  // active power, sum, mean: -1500
    put3(239, 0x07, 0x00, 0x00); // active power, sum, peak: 7
    put3(87, 0xFF, 0xFF, 0x00);  // reactive power, phase 2, instantaneous: -1
    put3(251, 0x01, 0x00, 0xFB); // apparent power, sum, peak: 1E-005
    // The power factor has two bytes and no exponent: 0x03DB = 987 thousandths.
    image[128] = 0xDB;           // power factor, phase 3: 0.987
    image[129] = 0x03;

    const TableContent content = buildTableContent(image);
    struct Cell {
        int row, channel;
        const char* text;
    };
    // Channels 0 to 2 are the phases and 3 is the sum. The cells expected to stay "0" show that a
    // value does not spill into a neighbour.
    const Cell cells[] = {
        {0, 0, "230.5"},
        {0, 1, "0"},
        {1, 3, "10"},
        {1, 0, "0"},
        {2, 3, "1.2345E+006 / -1500 / 7"},
        {2, 2, "0 / 0 / 0"},
        {3, 3, "0 / 0 / 1E-005"},
        {4, 1, "-1 / 0 / 0"},
        {5, 2, "0.987"},
        {5, 3, "0"},
    };
    for (const Cell& c : cells) {
        EXPECT_EQ(narrow(content[c.row].cells[c.channel]), c.text) << c.row << "/" << c.channel;
    }
}

TEST(TableGeometry, CellWidthAndFontWidth) {
    struct Case {
        std::int32_t clientWidth, cellWidth, fontWidth;
    };
    // A cell takes a fifth of the width, rounded down, and the font width is the cell width times
    // 10 / 256, rounded: 64 / 5 gives 12 and 0.47 becomes 0, while 65 / 5 gives 13 and 0.51
    // becomes 1.
    const Case cases[] = {
        {380, 76, 3}, {320, 64, 3}, {64, 12, 0}, {65, 13, 1}, {0, 0, 0}, {1279, 255, 10},
    };
    for (const Case& c : cases) {
        const TableGeometry g = tableGeometry(c.clientWidth);
        EXPECT_EQ(g.cellWidth, c.cellWidth) << c.clientWidth;
        EXPECT_EQ(g.fontWidth, c.fontWidth) << c.clientWidth;
        EXPECT_EQ(g.rowHeight, 30);
    }
    // 383 is no multiple of 5: the cells are 76 wide, so the last column ends at 380 and three
    // pixels stay free.
    const TableGeometry g = tableGeometry(383);
    const CellRect label = cellRect(g, 0, 0);
    const CellRect sum = cellRect(g, 5, 4);
    EXPECT_EQ((std::array{label.left, label.top, label.right, label.bottom}),
              (std::array{0, 0, 76, 30}));
    EXPECT_EQ((std::array{sum.left, sum.top, sum.right, sum.bottom}),
              (std::array{304, 150, 380, 180}));
}

TEST(MulDiv, RoundsHalvesAwayFromZero) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t a, b, c, result;
    };
    // 64 * 10 / 256 is 2.5 and gives 3, or -3 when the sign is negative. A zero divisor and a
    // result beyond 32 bits both give -1. The last case fits only if the product is formed in more
    // than 32 bits.
    const Case cases[] = {
        {76, 10, 256, 3},   {64, 10, 256, 3},         {-64, 10, 256, -3},
        {64, 10, -256, -3}, {-64, -10, -256, -3},     {4, 1, 3, 1},
        {5, 1, 3, 2},       {-5, 1, 3, -2},           {1, 1, 0, -1},
        {kMax, 2, 1, -1},   {kMax, kMax, kMax, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.result) << c.a << " * " << c.b << " / " << c.c;
    }
}

TEST(Labels, TextsByStringId) {
    const char* expected[] = {
        "Frequenz [Hz]",        "Strom [A]",
        "Spannung [V]",         "Wirkleistung [W]",
        "Scheinleistung [VA]",  "Blindleistung [var]",
        "Oberwellengehalt [%]", "Leistungsfaktor (cos \u03C6)",
        "tan \u03C6",           "Wirkarbeit [kWh]",
        "Scheinarbeit [kVAh]",  "R\u00FCckarbeit [kvarh]",
    };
    for (std::uint16_t id = 17; id <= 28; ++id) {
        EXPECT_EQ(labelTextUtf8(id), expected[id - 17]) << id;
    }
    EXPECT_EQ(labelText(24), u"Leistungsfaktor (cos \u03C6)");
    EXPECT_EQ(labelText(28), u"R\u00FCckarbeit [kvarh]");
    // The direct neighbours of the valid range 17 to 28, and both ends of the id type.
    for (std::uint16_t id : {0, 16, 29, 0xFFFF}) {
        EXPECT_TRUE(labelText(id).empty()) << id;
        EXPECT_TRUE(labelTextUtf8(id).empty()) << id;
    }

    // Six units hold five characters and the zero, so "Strom [A]" is cut to "Strom". The unknown
    // id must then overwrite the old text with an empty one.
    char16_t buffer[6];
    EXPECT_EQ(copyLabel(18, buffer, 6), 5);
    EXPECT_EQ(std::u16string(buffer), u"Strom");
    EXPECT_EQ(copyLabel(29, buffer, 6), 0);
    EXPECT_EQ(buffer[0], 0);
}

} // namespace
} // namespace kelvane::test
