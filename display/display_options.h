// DisplayOptions: the settings byte that says how the table is drawn.
#pragma once

#include <cstdint>

namespace kelvane {

using DisplayOptions = std::uint8_t;

// Bit 0: draw the table into an off-screen bitmap and copy it to the window, so it does not
// flicker. The other bits have no meaning and are kept as stored.
inline constexpr DisplayOptions kOffscreenDrawing = 0x01;

} // namespace kelvane
