/*
 * Checks what a window shows by comparing a screen capture with an off-screen rendering made by
 * the program's own display code. showsImage ties the two together: it reads the window's client
 * size, renders the expected table once at that size, then captures and compares until both agree
 * or the tries run out. Both sides are cut at the top of the status bar by tableArea.
 * renderExpected points the display code's shared target at its own window and clears it again
 * before returning.
 */
#include "tests/windows/e2e/table_pixels.h"

#include "display/table_display_win32.h"
#include "tests/windows/host_paths.h"
#include "tests/windows/pixel_surface.h"
#include "tests/windows/png_writer.h"

#include <commctrl.h>

#include <algorithm>

namespace kelvane::e2e {

namespace {

constexpr int kPaintWaitMs = 5000;

using test::PixelSurface;

Pixels pixelsOf(const PixelSurface& surface) {
    return {surface.width(), surface.height(), surface.rgb()};
}

// The screen's pixels of a rectangle in screen coordinates.
Pixels captureScreen(const RECT& area) {
    // A surface that could not be made yields empty Pixels of size 0 x 0, which samePixels never
    // accepts as a match.
    PixelSurface surface(area.right - area.left, area.bottom - area.top);
    if (!surface.valid()) {
        return {};
    }
    HDC screen = GetDC(nullptr);
    // Copied from the screen and not from the window, so anything lying over the area is captured
    // too.
    BitBlt(surface.dc(), 0, 0, surface.width(), surface.height(), screen, area.left, area.top,
           SRCCOPY);
    ReleaseDC(nullptr, screen);
    return pixelsOf(surface);
}

// The part of the client area that the table drawing owns: above the status bar.
RECT tableArea(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    HWND statusBar = FindWindowExA(window, nullptr, STATUSCLASSNAMEA, nullptr);
    if (statusBar != nullptr && IsWindowVisible(statusBar)) {
        RECT bar{};
        GetWindowRect(statusBar, &bar);
        // GetWindowRect answers in screen coordinates, while the client rectangle starts at 0, 0;
        // both corners are converted before comparing. In a client area 600 high with a visible
        // bar starting at 578, the table area ends at 578.
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&bar), 2);
        client.bottom = std::min(client.bottom, bar.top);
    }
    return client;
}

Pixels captureTable(HWND window) {
    // The repaint that follows a readout is done once the window has no update region left.
    for (int waited = 0; waited < kPaintWaitMs && GetUpdateRect(window, nullptr, FALSE);
         waited += 10) {
        Sleep(10);
    }
    RECT area = tableArea(window);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&area), 2);
    return captureScreen(area);
}

LRESULT CALLBACK surfaceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

std::size_t differingPixels(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height) {
        // The largest size_t marks captures of different size, for which no count by position is
        // possible; showsImage passes it on as it is.
        return static_cast<std::size_t>(-1);
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        count += a.rgb[i] != b.rgb[i] ? 1 : 0;
    }
    return count;
}

} // namespace

Pixels renderExpected(const MeasurementImage& image, int clientWidth, int clientHeight,
                      int tableHeight) {
    // The static initializer registers the class and creates the window on the first call only;
    // later calls just resize that window.
    static HWND surfaceWindow = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = surfaceWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "KelvaneDriverSurface";
        RegisterClassA(&windowClass);
        return CreateWindowExA(0, windowClass.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr,
                               nullptr, windowClass.hInstance, nullptr);
    }();
    // A popup has no frame: its client area is the window; it is never shown.
    SetWindowPos(surfaceWindow, nullptr, 0, 0, clientWidth, clientHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    static const std::uint8_t directDrawing = 0;
    setDisplayTarget(surfaceWindow, &image, &directDrawing);
    // The drawing is set up for the full client area, status bar included, and the rows below the
    // table are cut off afterwards.
    buildDisplayResources(clientWidth, clientHeight);
    PixelSurface surface(clientWidth, clientHeight);
    if (surface.valid()) {
        renderTable(surface.dc(), PRF_ERASEBKGND);
    }
    releaseDisplayResources();
    // The image belongs to the caller, so its address is withdrawn from the display code before
    // returning.
    setDisplayTarget(nullptr, nullptr, nullptr);
    Pixels pixels = pixelsOf(surface);
    pixels.height = std::min(pixels.height, tableHeight);
    // Rows are stored top-down, so shortening the vector drops the bottom ones: 800 x 600 cut to
    // 578 rows keeps 462400 values.
    pixels.rgb.resize(static_cast<std::size_t>(pixels.width) * pixels.height);
    return pixels;
}

// Requiring a positive size keeps two failed, empty captures from counting as equal.
bool samePixels(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.width > 0 && a.height > 0 &&
           a.rgb == b.rgb;
}

bool showsImage(HWND window, const MeasurementImage& image, std::size_t* differing) {
    RECT client{};
    GetClientRect(window, &client);
    const RECT table = tableArea(window);
    // Rendered once before the loop, so a window resized during the tries would no longer match.
    const Pixels expected = renderExpected(image, client.right, client.bottom, table.bottom);
    std::size_t lastDiffering = 0;
    // Twenty tries with 50 ms after each miss make a mismatch take at least a second, plus
    // whatever captureTable spends waiting for repaints.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Pixels shown = captureTable(window);
        if (samePixels(shown, expected)) {
            if (differing != nullptr) {
                *differing = 0;
            }
            return true;
        }
        lastDiffering = differingPixels(shown, expected);
        Sleep(50);
    }
    if (differing != nullptr) {
        *differing = lastDiffering;
    }
    return false;
}

bool writeScreenshot(const std::string& path) {
    // These metrics describe the primary monitor, so further monitors are left out.
    const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    const Pixels pixels = captureScreen(screen);
    // The test for empty pixels comes first, so a failed capture returns false without writing a
    // file.
    return !pixels.rgb.empty() &&
           test::writePng(test::windowsPath(path).c_str(), pixels.width, pixels.height, pixels.rgb);
}

} // namespace kelvane::e2e
