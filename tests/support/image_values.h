// Images with chosen values for tests: an item of the scaled coding (16-bit mantissa, 8-bit
// decimal exponent) written by name.
#pragma once

#include "measurement/image_items.h"
#include "measurement/measurement_image.h"

#include <cstdint>
#include <string_view>

namespace kelvane::test {

// Writes mantissa × 10^exponent into the scaled item of that name; false when there is none.
bool setScaledItem(MeasurementImage& image, std::string_view name, std::int16_t mantissa,
                   std::int8_t exponent);
void setScaledItem(MeasurementImage& image, const ImageItem& item, std::int16_t mantissa,
                   std::int8_t exponent);

} // namespace kelvane::test
