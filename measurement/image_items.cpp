#include "measurement/image_items.h"

#include "measurement/hex_digits.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace kelvane {

namespace {

struct QuantityNaming {
    std::string_view name;
    std::string_view unit;
    bool namesKind; // the quantity has items of several value kinds, or a kind worth naming
    bool measured;  // exported as a measurement
};

// Indexed by the quantity nibble. The energies' and the line-to-line voltages' inner layout is
// not the system's to decode; they are given raw. The aux channel carries no known quantity.
constexpr QuantityNaming kQuantities[16] = {
    {},
    {"frequency", "Hz", false, true},
    {"current", "A", false, true},
    {"voltage", "V", false, true},
    {"active_power", "W", true, true},
    {"apparent_power", "VA", true, true},
    {"reactive_power", "var", true, true},
    {"distortion", "%", true, true},
    {"power_factor", "", true, true},
    {"tan_phi", "", true, true},
    {"active_energy", "", false, false},
    {"apparent_energy", "", false, false},
    {"reactive_energy", "", false, false},
    {"aux", "", false, false},
    {},
    {},
};

constexpr std::string_view kKinds[] = {"inst", "mean", "peak"};
constexpr std::string_view kChannels[] = {"l1", "l2", "l3", "sum"};
constexpr std::string_view kExtraChannels[16] = {
    {}, {}, "n", "line_voltages", {}, {}, {}, {}, {}, {}, {}, {}, {}, "extra", {}, {}};

ImageItem describe(ItemCode code, std::int32_t offset) {
    const QuantityNaming& quantity = kQuantities[itemQuantity(code)];
    ImageItem item{};
    item.code = code;
    item.offset = offset;
    const std::uint8_t entry = itemSize(code);
    item.size = entry & 0x0F;
    item.exponent = static_cast<std::int8_t>(static_cast<std::int8_t>(entry) >> 4);
    item.coding = item.size == 3   ? ItemCoding::Scaled
                  : item.size == 2 ? ItemCoding::FixedPoint
                                   : ItemCoding::Raw;
    item.unit = item.coding == ItemCoding::Raw ? std::string_view() : quantity.unit;
    item.measured = quantity.measured && item.coding != ItemCoding::Raw;
    item.quantity = quantity.name;

    if (code == 0x3C) {
        item.name = "line_voltages";
        item.measured = false;
    } else if (code == 0x1C) {
        item.name = std::string(quantity.name);
    } else if (isExtraChannelItem(code)) {
        item.phase = kExtraChannels[itemQuantity(code)];
        item.name = std::string(quantity.name) + "_" + std::string(item.phase);
    } else {
        item.name = std::string(quantity.name);
        if (quantity.namesKind) {
            item.stat = kKinds[itemValueKind(code)];
            item.name += "_" + std::string(item.stat);
        }
        item.phase = kChannels[itemChannel(code)];
        item.name += "_" + std::string(item.phase);
    }
    return item;
}

std::vector<ImageItem> buildItems() {
    std::vector<ImageItem> items;
    std::int32_t offset = 0;
    for (const ItemCode code : ImageItemList) {
        if (code == 0) {
            break;
        }
        items.push_back(describe(code, offset));
        offset += items.back().size;
    }
    return items;
}

// A value from this magnitude up rounds to infinity in single precision (2^128 - 2^103).
constexpr double kSingleOverflow = 0x1.ffffffp+127;
// Below this exponent a value is written with an exponent, not as a long run of zeros.
constexpr std::int32_t kSmallestPlainExponent = -38;

bool isNegative(const ImageItem& item, const MeasurementImage& image) {
    return (image[static_cast<std::size_t>(item.offset) + 1] & 0x80) != 0;
}

} // namespace

std::span<const ImageItem> imageItems() {
    static const std::vector<ImageItem> items = buildItems();
    return items;
}

float itemValue(const ImageItem& item, const MeasurementImage& image) {
    const std::uint8_t* bytes = image.data() + item.offset;
    return item.coding == ItemCoding::Scaled ? decodeScaledValue(bytes)
                                             : decodeFixedPoint(bytes, item.exponent);
}

// The item's value as the analyzer sent it, mantissa times a power of ten, written exactly in
// decimal: 4363 with exponent -3 is 4.363, where the single-precision value would print as
// 4.3630004, times 10^exponentShift. Nothing for a value beyond the single-precision range,
// which the formats write as an infinity (CSV, metrics) or null (JSON).
std::optional<std::string> itemExactNumber(const ImageItem& item, const MeasurementImage& image,
                                           std::int32_t exponentShift) {
    const std::uint8_t* bytes = image.data() + item.offset;
    const auto mantissa = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
    std::int32_t exponent =
        (item.coding == ItemCoding::Scaled ? static_cast<std::int8_t>(bytes[2]) : item.exponent) +
        exponentShift;
    if (mantissa == 0) {
        return std::string("0"); // whatever the exponent
    }
    const std::int32_t magnitude =
        mantissa < 0 ? -static_cast<std::int32_t>(mantissa) : static_cast<std::int32_t>(mantissa);
    if (magnitude * std::pow(10.0, exponent) >= kSingleOverflow) {
        return std::nullopt;
    }
    const std::string sign = mantissa < 0 ? "-" : "";
    std::string digits = std::to_string(magnitude);
    if (exponent >= 0) {
        return exponent <= 6 ? sign + digits + std::string(exponent, '0')
                             : sign + digits + "e" + std::to_string(exponent);
    }
    if (exponent < kSmallestPlainExponent) {
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
            ++exponent;
        }
        return sign + digits + "e" + std::to_string(exponent);
    }
    const auto places = static_cast<std::size_t>(-exponent);
    if (digits.size() <= places) {
        digits.insert(0, places - digits.size() + 1, '0');
    }
    std::string text =
        digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return sign + text;
}

std::string itemNumber(const ImageItem& item, const MeasurementImage& image,
                       std::int32_t exponentShift) {
    if (const auto exact = itemExactNumber(item, image, exponentShift)) {
        return *exact;
    }
    return isNegative(item, image) ? "-inf" : "inf";
}

std::string itemRawHex(const ImageItem& item, const MeasurementImage& image) {
    return bytesToHex(image.data() + item.offset, static_cast<std::size_t>(item.size));
}

std::string machineNumber(float value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace kelvane
