// The table as GDI draws it: rendered onto a memory surface whose pixels the test reads, for a
// real window that gives the drawing area, with the program's own string table.
#include "display/labels.h"
#include "display/table_content.h"
#include "display/table_display_win32.h"

#include "tests/windows/pixel_surface.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvane::test {
namespace {

constexpr std::int32_t kTableHeight = 6 * kRowHeight;


bool sameInside(const PixelSurface& a, const PixelSurface& b, const CellRect& area) {
    // Right and bottom are exclusive, as in GDI rectangles, so neighbouring cells share no pixel.
    // An empty area counts as equal.
    for (std::int32_t y = area.top; y < area.bottom; ++y) {
        for (std::int32_t x = area.left; x < area.right; ++x) {
            if (a.at(x, y) != b.at(x, y)) {
                return false;
            }
        }
    }
    return true;
}

std::uint32_t windowColour() {
    const COLORREF colour = GetSysColor(COLOR_WINDOW);
    // A COLORREF keeps red in its lowest byte, while the surface's pixels keep it in the highest
    // of the three. A COLORREF of 0x563412 becomes 0x123456.
    return (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
}

int channel(std::uint32_t rgb, int shift) {
    // Shift 16 takes red, 8 green and 0 blue.
    return static_cast<int>((rgb >> shift) & 0xFF);
}

bool isGrey(std::uint32_t rgb, int level, int tolerance) {
    // Each channel has to lie near the level, so a tinted pixel fails even if its average fits.
    // Level 224 with tolerance 2 accepts 222 to 226.
    for (const int shift : {0, 8, 16}) {
        if (std::abs(channel(rgb, shift) - level) > tolerance) {
            return false;
        }
    }
    return true;
}

void putScaled(MeasurementImage& image, ItemCode code, std::int16_t mantissa,
               std::int8_t exponent) {
    const std::int32_t offset = itemOffset(code).value();
    // A scaled item is a signed 16-bit mantissa, low byte first, and a signed decimal exponent.
    // 2305 with -1 is stored as 0x01, 0x09, 0xFF and means 230.5.
    image[offset] = static_cast<std::uint8_t>(mantissa & 0xFF);
    image[offset + 1] = static_cast<std::uint8_t>((mantissa >> 8) & 0xFF);
    image[offset + 2] = static_cast<std::uint8_t>(exponent);
}

void putFixed(MeasurementImage& image, ItemCode code, std::int16_t value) {
    const std::int32_t offset = itemOffset(code).value();
    // A fixed item is two bytes without an exponent and counts thousandths. -1000 is 0xFC18,
    // stored as 0x18, 0xFC, and means -1.
    image[offset] = static_cast<std::uint8_t>(value & 0xFF);
    image[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Values of every kind of text: plain, negative, three exponent digits, the power factor.
MeasurementImage sampleImage() {
    // Items not set below stay zero, so the table also has zero values to draw.
    MeasurementImage image{};
    putScaled(image, 0x30, 2305, -1); // 230.5 V
    putScaled(image, 0x31, 2291, -1);
    putScaled(image, 0x22, 1, -5);     // 1E-005 A
    putScaled(image, 0x40, 12345, 2);  // 1.2345E+006 W
    putScaled(image, 0x47, -15, 2);    // -1500 W mean, sum channel
    putScaled(image, 0x6A, -4321, -2); // negative reactive peak
    putFixed(image, 0x80, 987);        // 0.987
    putFixed(image, 0x83, -1000);
    return image;
}

class TableDisplay : public testing::Test {
  protected:
    // The display holds pointers to the window and to this fixture's image and options. They are
    // cleared before the window is destroyed and the members go away. This also runs after a
    // failed ASSERT, when there may be no window.
    void TearDown() override {
        releaseDisplayResources();
        setDisplayTarget(nullptr, nullptr, nullptr);
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }

    // A borderless window whose client area is width x height, as the drawing area.
    void showOn(std::int32_t width, std::int32_t height, std::uint8_t options) {
        // The static initialiser registers the class once per process. A second registration under
        // the same name would fail and return 0, although the class is still usable.
        static const ATOM windowClass = [] {
            WNDCLASSW description{};
            description.lpfnWndProc = DefWindowProcW;
            description.hInstance = GetModuleHandleW(nullptr);
            description.lpszClassName = L"KelvaneTableTest";
            return RegisterClassW(&description);
        }();
        ASSERT_NE(windowClass, 0);
        window_ = CreateWindowExW(0, L"KelvaneTableTest", L"", WS_POPUP, 0, 0, width, height,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        RECT client{};
        GetClientRect(window_, &client);
        ASSERT_EQ(client.right, width);
        ASSERT_EQ(client.bottom, height);
        // The options must be set before the resources are built, because the build decides from
        // them whether there is a memory surface. The display gets addresses, so tests can later
        // change image_ and options_ without setting the target again.
        options_ = options;
        setDisplayTarget(window_, &image_, &options_);
        buildDisplayResources(width, height);
    }

    // What one cell must look like: its gradient and then its text at (left + 1, top) in the
    // table's font, drawn here with the plain calls.
    void drawExpectedCell(PixelSurface& surface, const CellRect& cell, std::u16string_view text) {
        // Colours in a TRIVERTEX have 16 bits per channel with the visible level in the high byte:
        // 0xE000 is 224, 0xF000 is 240 and 0xFF00 is 255. The cell brightens from its top left to
        // its bottom right corner.
        TRIVERTEX corners[4] = {
            {cell.left, cell.top, 0xE000, 0xE000, 0xE000, 0},
            {cell.left, cell.bottom, 0xF000, 0xF000, 0xF000, 0},
            {cell.right, cell.bottom, 0xFF00, 0xFF00, 0xFF00, 0},
            {cell.right, cell.top, 0xF000, 0xF000, 0xF000, 0},
        };
        // The indices name entries of corners. Both triangles share the diagonal from top left to
        // bottom right and together fill the cell.
        GRADIENT_TRIANGLE triangles[2] = {{0, 1, 2}, {0, 2, 3}};
        GradientFill(surface.dc(), corners, 4, triangles, 2, GRADIENT_FILL_TRIANGLE);
        const HGDIOBJ previous = SelectObject(surface.dc(), displayTableFont());
        // An opaque background would paint a box over the gradient behind the text.
        SetBkMode(surface.dc(), TRANSPARENT);
        // The cast works because wchar_t has 16 bits on Windows, like char16_t. The length is
        // passed, so the view needs no terminator.
        TextOutW(surface.dc(), cell.left + 1, cell.top,
                 reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()));
        // The font belongs to the display code. It must not stay selected here, because a font
        // selected into a device context cannot be deleted.
        SelectObject(surface.dc(), previous);
    }

    HWND window_ = nullptr;
    MeasurementImage image_{};
    std::uint8_t options_ = 0;
};

TEST_F(TableDisplay, FontWidthFollowsTheCellWidth) {
    struct Case {
        std::int32_t clientWidth;
        std::int32_t cellWidth;
        LONG fontWidth;
    };
    // The cell width is the client width divided by five and rounded down: 64 / 5 = 12 with 4
    // pixels left over. A font width of 0 leaves the choice to the font mapper, so very narrow
    // cells do not ask for a zero-width font.
    const Case cases[] = {{380, 76, 3}, {320, 64, 3}, {64, 12, 0}, {1000, 200, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientWidth);
        // No window is set here: the font and the cell width follow from the size passed in. Each
        // build replaces the results of the one before.
        buildDisplayResources(c.clientWidth, 240);
        EXPECT_EQ(displayCellWidth(), c.cellWidth);
        LOGFONTA font{};
        ASSERT_EQ(GetObjectA(displayTableFont(), sizeof font, &font),
                  static_cast<int>(sizeof font));
        // A positive height asks for a cell height of 30, including internal leading; a negative
        // one would mean the character height.
        EXPECT_EQ(font.lfHeight, 30);
        EXPECT_EQ(font.lfWidth, c.fontWidth);
        EXPECT_EQ(font.lfWeight, FW_DONTCARE);
        EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);
        EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
        EXPECT_STREQ(font.lfFaceName, "Arial");
    }
    releaseDisplayResources();
    EXPECT_EQ(displayTableFont(), nullptr);
}

TEST_F(TableDisplay, ZeroImageFillsEveryCellWithItsGradientAndText) {
    showOn(383, 240, 0); // 3 pixels right of the fifth column
    PixelSurface surface(383, 240);
    ASSERT_TRUE(surface.valid());
    // Black is neither a gradient level nor, normally, the window colour, so a pixel that was
    // never painted fails the checks below.
    surface.fill(0x000000);
    renderTable(surface.dc(), PRF_ERASEBKGND);

    const TableGeometry geometry = tableGeometry(383);
    for (int row = 0; row < kTableRows; ++row) {
        for (int column = 0; column < kTableColumns; ++column) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            const CellRect cell = cellRect(geometry, row, column);
            // The four corners should show the gradient's levels 224, 240, 240 and 255. The
            // tolerance of 2 allows for interpolation, as the last pixel inside a cell lies one
            // short of the corner point.
            EXPECT_TRUE(isGrey(surface.at(cell.left, cell.top), 224, 2))
                << std::hex << surface.at(cell.left, cell.top);
            EXPECT_TRUE(isGrey(surface.at(cell.right - 1, cell.top), 240, 2))
                << std::hex << surface.at(cell.right - 1, cell.top);
            EXPECT_TRUE(isGrey(surface.at(cell.left, cell.bottom - 1), 240, 2))
                << std::hex << surface.at(cell.left, cell.bottom - 1);
            EXPECT_TRUE(isGrey(surface.at(cell.right - 1, cell.bottom - 1), 255, 2))
                << std::hex << surface.at(cell.right - 1, cell.bottom - 1);
            int textPixels = 0;
            for (std::int32_t y = cell.top; y < cell.bottom; ++y) {
                for (std::int32_t x = cell.left; x < cell.right; ++x) {
                    // The gradient never falls below 224, so a green channel under 128 can come
                    // only from text.
                    textPixels += channel(surface.at(x, y), 8) < 128 ? 1 : 0;
                }
            }
            EXPECT_GT(textPixels, 0);
        }
    }

    // Below the six rows and right of the five columns only the window's background.
    const std::uint32_t background = windowColour();
    int foreign = 0;
    for (std::int32_t y = 0; y < surface.height(); ++y) {
        for (std::int32_t x = 0; x < surface.width(); ++x) {
            if ((y >= kTableHeight || x >= 5 * geometry.cellWidth) &&
                surface.at(x, y) != background) {
                ++foreign;
            }
        }
    }
    EXPECT_EQ(foreign, 0);
}

TEST_F(TableDisplay, CellsShowTheirTextsAndTheLabelsFromTheStringTable) {
    image_ = sampleImage();
    showOn(640, 200, 0);
    PixelSurface table(640, 200);
    PixelSurface expected(640, 200);
    ASSERT_TRUE(table.valid() && expected.valid());
    renderTable(table.dc(), PRF_ERASEBKGND);

    // The expected texts come from the same content builder, so this test checks how they are
    // drawn and placed, not how numbers are formatted.
    const TableContent content = buildTableContent(image_);
    const TableGeometry geometry = tableGeometry(640);
    for (int row = 0; row < kTableRows; ++row) {
        const TableRowContent& rowContent = content[static_cast<std::size_t>(row)];
        for (int column = 0; column < kTableColumns; ++column) {
            // Column 0 is the label from the string table; columns 1 to 4 show cells 0 to 3 of the
            // row, hence the column - 1.
            const std::u16string_view text =
                column == 0
                    ? labelText(rowContent.labelId)
                    : std::u16string_view(rowContent.cells[static_cast<std::size_t>(column - 1)]);
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column << ": "
                                            << std::string(text.begin(), text.end()));
            // With an empty text the comparison would prove nothing but the gradient.
            ASSERT_FALSE(text.empty());
            const CellRect cell = cellRect(geometry, row, column);
            drawExpectedCell(expected, cell, text);
            EXPECT_TRUE(sameInside(table, expected, cell));
        }
    }
}

TEST_F(TableDisplay, OffscreenCopyEqualsADirectRenderAlsoAfterANewImage) {
    image_ = sampleImage();
    showOn(500, 240, 1);
    ASSERT_TRUE(displayHasMemorySurface());
    refreshTable(); // as the size message does: render into the bitmap
    const CellRect whole = {0, 0, 500, 240};

    // The first pass compares the sample image, the second the two values put at the end of the
    // first.
    for (int readout = 0; readout < 2; ++readout) {
        SCOPED_TRACE(readout);
        PixelSurface copied(500, 240);
        copied.fill(0x000000);
        paintTable(copied.dc(), 0); // a copy whatever the flags

        // With the option off, the build drops the bitmap, so the copy had to be taken before
        // this. The direct render then gives a reference that does not depend on the memory
        // surface.
        options_ = 0;
        buildDisplayResources(500, 240);
        PixelSurface direct(500, 240);
        renderTable(direct.dc(), PRF_ERASEBKGND);
        EXPECT_TRUE(sameInside(copied, direct, whole));

        // The next readout: new values reach the copy through refreshTable.
        putScaled(image_, 0x33, 6905, -1);
        putFixed(image_, 0x81, -3);
        // The rebuilt bitmap does not hold the table yet; refreshTable must render into it before
        // the next pass copies it.
        options_ = 1;
        buildDisplayResources(500, 240);
        refreshTable();
    }
}

TEST_F(TableDisplay, OnlyAnEraseRequestFillsTheBackground) {
    struct Case {
        std::uint8_t options;
        std::uint32_t flags;
        bool erased;
    };
    const Case cases[] = {
        {0, PRF_ERASEBKGND, true},
        {0, 0, false}, // another program's print request draws over what it holds
        {1, 0, true},  // the copy brings the bitmap's erased background along
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << int{c.options} << " flags " << c.flags);
        showOn(400, 240, c.options);
        refreshTable();
        PixelSurface surface(400, 240);
        // A marker colour that neither the table nor a usual window background contains, so
        // surviving pixels can be recognised.
        surface.fill(0x123456);
        paintTable(surface.dc(), c.flags);
        // Row 220 lies below the table, where nothing but an erase or a copied bitmap changes the
        // marker. The point (10, 10) is inside the first cell.
        EXPECT_EQ(surface.at(10, 220), c.erased ? windowColour() : 0x123456u);
        EXPECT_NE(surface.at(10, 10), 0x123456u); // the table itself is always drawn
        releaseDisplayResources();
        DestroyWindow(window_);
        // showOn creates a new window for each case. Clearing the member keeps TearDown from
        // destroying the last one twice.
        window_ = nullptr;
    }
}

TEST_F(TableDisplay, OffscreenOptionTakesEffectAtTheNextSizeChange) {
    showOn(400, 240, 0);
    EXPECT_FALSE(displayHasMemorySurface());
    // The display sees the changed byte through its pointer at once, but the bitmap is created
    // only when the resources are built.
    options_ = 1;
    EXPECT_FALSE(displayHasMemorySurface());
    buildDisplayResources(400, 240);
    EXPECT_TRUE(displayHasMemorySurface());
    releaseDisplayResources(); // minimised
    EXPECT_FALSE(displayHasMemorySurface());
    EXPECT_EQ(displayTableFont(), nullptr);
}

TEST(TableLabels, ComeStraightFromTheStringTable) {
    struct Case {
        std::uint16_t id;
        std::int32_t capacity;
        const wchar_t* expected;
    };
    // String resources are stored in blocks of 16. Ids 16 to 31 share a block, so 29 names an
    // empty slot beside existing strings, while 200 falls into a block that the table does not
    // have. Capacity 5 leaves room for four units and the terminator.
    const Case cases[] = {
        {24, 128, L"Leistungsfaktor (cos \x03C6)"},
        {19, 128, L"Spannung [V]"},
        {17, 128, L"Frequenz [Hz]"},
        {24, 5, L"Leis"}, // at most capacity - 1 units
        {29, 128, L""},   // no such string in an existing block
        {200, 128, L""},  // no such block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " capacity " << c.capacity);
        wchar_t buffer[128];
        // The filler ensures that a matching end of string was written by loadLabel and was not
        // left over in the buffer.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        const std::int32_t length = loadLabel(c.id, buffer, c.capacity);
        // The returned length leaves out the terminator: 4 for the shortened label and 0 for a
        // missing one.
        EXPECT_EQ(length, static_cast<std::int32_t>(std::wcslen(c.expected)));
        EXPECT_STREQ(buffer, c.expected);
    }
}

} // namespace
} // namespace kelvane::test
