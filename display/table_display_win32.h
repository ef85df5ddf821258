// The table in the main window's client area, drawn with GDI from the measurement image.
#pragma once

#include "display/display_options.h"
#include "measurement/measurement_image.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// What the display draws from and where it invalidates; set once by the main window. The image
// and the options byte (bit 0: draw into an off-screen bitmap, read at each build) must outlive
// the display; without an image the table shows zeros.
void setDisplayTarget(HWND window, const MeasurementImage* image,
                      const DisplayOptions* displayOptions);

// WM_SIZE (not minimised): replaces the font and, in off-screen mode, the bitmap for a client
// area of that size. The caller renders into the new bitmap (refreshTable).
void buildDisplayResources(std::int32_t width, std::int32_t height);
// WM_SIZE minimised and WM_DESTROY. A handle whose deletion fails is kept and tried again.
void releaseDisplayResources();
// Draws the six rows onto the surface; of the flags only PRF_ERASEBKGND is read (it fills the
// drawing area with the window colour first).
void renderTable(HDC surface, std::uint32_t flags);
// WM_PRINTCLIENT: copies the off-screen bitmap, or renders when there is none.
void paintTable(HDC surface, std::uint32_t flags);
// After a new image: renders the off-screen bitmap, if any, and invalidates the client area with
// erase.
void refreshTable();

// The label of a string id, straight from the program's string table as UTF-16: at most
// capacity - 1 units and a terminator; returns the units copied, 0 when the string is missing.
std::int32_t loadLabel(std::uint16_t id, wchar_t* buffer, std::int32_t capacity);

// For tests: whether the off-screen surface exists, the font the table uses, the cell width.
bool displayHasMemorySurface();
HFONT displayTableFont();
std::int32_t displayCellWidth();

} // namespace kelvane
