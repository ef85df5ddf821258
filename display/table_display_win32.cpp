#include "display/table_display_win32.h"

#include "display/table_content.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

namespace kelvane {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the table's texts are UTF-16");

constexpr char kTableFontFace[] = "Arial";

// Pairs of (flag, control id) whose visible controls GetEffectiveClientRect leaves out; the first
// pair is skipped and no control has id 1, so the drawing area is the whole client area.
constexpr INT kDrawingAreaExclusions[] = {1, 1, 2, 1, 0};

// Corner greys of a cell's gradient, as 16-bit channels: darkest top left, white bottom right.
constexpr COLOR16 kTopLeftGrey = 0xE000;
constexpr COLOR16 kSideGrey = 0xF000;
constexpr COLOR16 kBottomRightGrey = 0xFF00;

// One record for the process, written only by build and release.
struct DisplayResources {
    HFONT tableFont = nullptr;
    HBITMAP offscreenBitmap = nullptr;
    HDC memorySurface = nullptr;
    std::int32_t bitmapWidth = 0;
    std::int32_t bitmapHeight = 0;
    TableGeometry geometry = {0, kRowHeight, 0};
};

DisplayResources resources;

HWND targetWindow = nullptr;
const MeasurementImage* targetImage = nullptr;
const DisplayOptions* targetOptions = nullptr;

const MeasurementImage& shownImage() {
    static const MeasurementImage zeroImage{};
    return targetImage != nullptr ? *targetImage : zeroImage;
}

RECT drawingArea() {
    RECT area{};
    if (targetWindow != nullptr) {
        GetEffectiveClientRect(targetWindow, &area, kDrawingAreaExclusions);
    }
    return area;
}

void fillCellBackground(HDC surface, const CellRect& cell) {
    TRIVERTEX corners[4] = {
        {cell.left, cell.top, kTopLeftGrey, kTopLeftGrey, kTopLeftGrey, 0},
        {cell.left, cell.bottom, kSideGrey, kSideGrey, kSideGrey, 0},
        {cell.right, cell.bottom, kBottomRightGrey, kBottomRightGrey, kBottomRightGrey, 0},
        {cell.right, cell.top, kSideGrey, kSideGrey, kSideGrey, 0},
    };
    // Two triangles sharing the diagonal from top left to bottom right.
    GRADIENT_TRIANGLE triangles[2] = {{0, 1, 2}, {0, 2, 3}};
    GradientFill(surface, corners, 4, triangles, 2, GRADIENT_FILL_TRIANGLE);
}

void drawCellText(HDC surface, const CellRect& cell, const wchar_t* text, std::int32_t length) {
    TextOutW(surface, cell.left + 1, cell.top, text, length);
}

// Each cell's background is painted before its text, left to right, so a text wider than its
// cell is covered by the next cell's background.
void drawRow(HDC surface, int row) {
    const TableGeometry& geometry = resources.geometry;
    const CellRect labelCell = cellRect(geometry, row, 0);
    fillCellBackground(surface, labelCell);
    wchar_t label[kCellTextCapacity];
    const std::int32_t labelLength = loadLabel(
        kTableRowLayouts[static_cast<std::size_t>(row)].labelId, label, kCellTextCapacity);
    drawCellText(surface, labelCell, label, labelLength);

    std::array<float, kMaxRowValues> values{};
    const std::int32_t count = decodeRowValues(shownImage(), row, values);
    for (int channel = 0; channel < 4; ++channel) {
        char16_t text[kCellTextCapacity];
        const std::int32_t length =
            cellText(values.data(), count, channel, text, kCellTextCapacity);
        const CellRect cell = cellRect(geometry, row, channel + 1);
        fillCellBackground(surface, cell);
        drawCellText(surface, cell, reinterpret_cast<const wchar_t*>(text), length);
    }
}

// Deletes a GDI handle and forgets it only when it is gone.
template <typename Handle, typename Deleter> void deleteIfPresent(Handle& handle, Deleter remove) {
    if (handle != nullptr && remove(handle)) {
        handle = nullptr;
    }
}

} // namespace

void setDisplayTarget(HWND window, const MeasurementImage* image,
                      const DisplayOptions* displayOptions) {
    targetWindow = window;
    targetImage = image;
    targetOptions = displayOptions;
}

void buildDisplayResources(std::int32_t width, std::int32_t height) {
    releaseDisplayResources();

    const bool offscreen = targetOptions != nullptr && (*targetOptions & kOffscreenDrawing) != 0;
    if (offscreen && width > 0 && height > 0) {
        HDC screen = GetDC(nullptr);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
        HDC memory = CreateCompatibleDC(screen);
        ReleaseDC(nullptr, screen);
        if (bitmap != nullptr && memory != nullptr) {
            SelectObject(memory, bitmap);
            resources.offscreenBitmap = bitmap;
            resources.memorySurface = memory;
            resources.bitmapWidth = width;
            resources.bitmapHeight = height;
        } else {
            // Without the bitmap the table is drawn directly at every paint.
            if (memory != nullptr) {
                DeleteDC(memory);
            }
            if (bitmap != nullptr) {
                DeleteObject(bitmap);
            }
        }
    }

    resources.geometry = tableGeometry(width);
    resources.tableFont =
        CreateFontA(kFontHeight, resources.geometry.fontWidth, 0, 0, FW_DONTCARE, FALSE, FALSE,
                    FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, DEFAULT_PITCH, kTableFontFace);
}

void releaseDisplayResources() {
    // The surface goes first so that the bitmap is no longer selected when it is deleted.
    deleteIfPresent(resources.memorySurface, [](HDC dc) { return DeleteDC(dc) != FALSE; });
    deleteIfPresent(resources.tableFont, [](HFONT font) { return DeleteObject(font) != FALSE; });
    deleteIfPresent(resources.offscreenBitmap,
                    [](HBITMAP bitmap) { return DeleteObject(bitmap) != FALSE; });
}

void renderTable(HDC surface, std::uint32_t flags) {
    const RECT area = drawingArea();
    if ((flags & PRF_ERASEBKGND) != 0) {
        SelectObject(surface, GetSysColorBrush(COLOR_WINDOW));
        PatBlt(surface, 0, 0, area.right, area.bottom, PATCOPY);
    }
    // Without a font the surface's own font serves.
    HGDIOBJ previousFont =
        resources.tableFont != nullptr ? SelectObject(surface, resources.tableFont) : nullptr;
    SetBkMode(surface, TRANSPARENT);
    for (int row = 0; row < kTableRows; ++row) {
        drawRow(surface, row);
    }
    if (previousFont != nullptr) {
        SelectObject(surface, previousFont);
    }
}

void paintTable(HDC surface, std::uint32_t flags) {
    if (resources.memorySurface == nullptr) {
        renderTable(surface, flags);
        return;
    }
    // The copy stays inside the bitmap even if the window grew without a size message yet.
    const RECT area = drawingArea();
    BitBlt(surface, 0, 0, std::min<std::int32_t>(area.right, resources.bitmapWidth),
           std::min<std::int32_t>(area.bottom, resources.bitmapHeight), resources.memorySurface, 0,
           0, SRCCOPY);
}

void refreshTable() {
    if (resources.memorySurface != nullptr) {
        renderTable(resources.memorySurface, PRF_ERASEBKGND);
    }
    if (targetWindow != nullptr) {
        InvalidateRect(targetWindow, nullptr, TRUE);
    }
}

std::int32_t loadLabel(std::uint16_t id, wchar_t* buffer, std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    buffer[0] = 0;
    // A string-table block holds 16 strings, each a 16-bit length and that many UTF-16 units.
    HMODULE module = GetModuleHandleA(nullptr);
    HRSRC block = FindResourceA(module, MAKEINTRESOURCEA((id >> 4) + 1), RT_STRING);
    if (block == nullptr) {
        return 0;
    }
    HGLOBAL loaded = LoadResource(module, block);
    const auto* units =
        static_cast<const WORD*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (units == nullptr) {
        return 0;
    }
    const DWORD unitCount = SizeofResource(module, block) / sizeof(WORD);
    DWORD position = 0;
    for (int skipped = 0; skipped < (id & 0x0F); ++skipped) {
        if (position >= unitCount) {
            return 0;
        }
        position += 1u + units[position];
    }
    if (position >= unitCount) {
        return 0;
    }
    const DWORD length = std::min<DWORD>(units[position], unitCount - position - 1);
    const auto copied =
        static_cast<std::int32_t>(std::min<DWORD>(length, static_cast<DWORD>(capacity - 1)));
    std::copy_n(units + position + 1, copied, buffer);
    buffer[copied] = 0;
    return copied;
}

bool displayHasMemorySurface() {
    return resources.memorySurface != nullptr;
}

HFONT displayTableFont() {
    return resources.tableFont;
}

std::int32_t displayCellWidth() {
    return resources.geometry.cellWidth;
}

} // namespace kelvane
