// The quantity labels of the table, by string id (16 + quantity), from the program's own texts:
// the Windows program reads the same texts from its string table, the command-line tools from
// here.
#pragma once

#include "measurement/measurement_image.h"

#include <cstdint>
#include <string_view>

namespace kelvane {

constexpr std::uint16_t quantityLabelId(ItemCode code) {
    return static_cast<std::uint16_t>(16 + itemQuantity(code));
}

// Empty for an id without a label (such as 29, the aux channel's).
std::string_view labelTextUtf8(std::uint16_t id);
std::u16string_view labelText(std::uint16_t id);

// Copies at most capacity - 1 units of the label and a terminator; returns the units copied
// (0 for an id without a label or a buffer of capacity 0).
std::int32_t copyLabel(std::uint16_t id, char16_t* buffer, std::int32_t capacity);

} // namespace kelvane
