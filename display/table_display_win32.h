// The table in the main window's client area, drawn with GDI from the measurement image.
#pragma once

#include "measurement/measurement_image.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// What the display draws from and where it invalidates; set once by the main window.
void setDisplayTarget(HWND window, const MeasurementImage* image, const std::uint8_t* displayOptions);

void buildDisplayResources(std::int32_t width, std::int32_t height);
void releaseDisplayResources();
void renderTable(HDC surface, std::uint32_t flags);
void paintTable(HDC surface, std::uint32_t flags);
void refreshTable();

// For tests: whether the off-screen surface exists, and the font the table uses.
bool displayHasMemorySurface();
HFONT displayTableFont();

} // namespace kelvane
