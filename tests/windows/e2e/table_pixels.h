// The table's pixels: what the program's window shows, captured from the screen, against what
// the program's own display code draws for an image.
#pragma once

#include "measurement/measurement_image.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::e2e {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb; // top-down rows, 0x00RRGGBB
};

// The table as the program's display code draws it for image on a client area of the given
// size, cut to the table area's height.
Pixels renderExpected(const MeasurementImage& image, int clientWidth, int clientHeight,
                      int tableHeight);

bool samePixels(const Pixels& a, const Pixels& b);

// Whether the window shows the table of image: the capture is compared with the rendering,
// taken again a few times because the X server may still be catching up with the repaint.
// differing, when given, gets the number of pixels that differed at the last try.
bool showsImage(HWND window, const MeasurementImage& image, std::size_t* differing = nullptr);

// The whole screen as a PNG file (a host path); false when it cannot be written.
bool writeScreenshot(const std::string& path);

} // namespace kelvane::e2e
