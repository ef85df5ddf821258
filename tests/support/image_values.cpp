/*
 * Patches single items of a measurement image in place as three bytes. The overload by name
 * searches the item table and hands the first scaled match to the overload by item, which relies
 * on its caller for an item whose three bytes lie inside the image.
 */
#include "tests/support/image_values.h"

namespace kelvane::test {

void setScaledItem(MeasurementImage& image, const ImageItem& item, std::int16_t mantissa,
                   std::int8_t exponent) {
    const auto bits = static_cast<std::uint16_t>(mantissa);
    // Low byte first: mantissa -2 is 0xFFFE, so 0xFE goes to offset and 0xFF to offset + 1.
    image[static_cast<std::size_t>(item.offset)] = static_cast<std::uint8_t>(bits & 0xFF);
    image[static_cast<std::size_t>(item.offset) + 1] = static_cast<std::uint8_t>(bits >> 8);
    image[static_cast<std::size_t>(item.offset) + 2] = static_cast<std::uint8_t>(exponent);
}

bool setScaledItem(MeasurementImage& image, std::string_view name, std::int16_t mantissa,
                   std::int8_t exponent) {
    for (const ImageItem& item : imageItems()) {
        if (item.name == name && item.coding == ItemCoding::Scaled) {
            setScaledItem(image, item, mantissa, exponent);
            return true;
        }
    }
    return false;
}

} // namespace kelvane::test
