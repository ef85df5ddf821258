#include "measurement/measurement_image.h"

#include "measurement/hex_digits.h"

namespace kelvane {

const std::array<std::uint8_t, 16> ItemSizeTable = {
    0x00, 0xE2, 0x03, 0x03, 0x03, 0x03, 0x03, 0xE2, 0xD2, 0x03, 0x09, 0x09, 0x09, 0x03, 0x00, 0x00,
};

const std::array<ItemCode, kImageItemCount + 1> ImageItemList = {
    0x1C,                                           // frequency
    0x20, 0x21, 0x22, 0x23, 0x2C,                   // current, neutral conductor
    0x30, 0x31, 0x32, 0x33, 0x3C,                   // voltage, line-to-line voltages
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, // active power: instantaneous, mean
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, // apparent power
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, // reactive power
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, // distortion
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, // power factor
    0x94, 0x95, 0x96, 0x97,                         // tan phi, mean
    0xA4, 0xC4, 0xA5, 0xC5, 0xA6, 0xC6, 0xA7, 0xC7, // energies, channel by channel
    0xD3, 0xDC,                                     // aux channel
    0x48, 0x49, 0x4A, 0x4B, 0x58, 0x59, 0x5A, 0x5B, // peaks come last
    0x68, 0x69, 0x6A, 0x6B, 0x78, 0x79, 0x7A, 0x7B, //
    0x00,
};

// Every boundary falls on an item boundary; the 47-byte group arrives as 16 + 16 + 15 bytes.
const std::array<std::uint8_t, 21> kImageGroupTable = {
    14, 15, 13, 15, 15, 15, 15, 47, 12, 9, 9, 9, 9, 9, 9, 15, 12, 12, 12, 8, 0,
};

namespace {

constexpr ItemCode kLineVoltagesCode = 0x3C;
constexpr std::uint8_t kLineVoltagesEntry = 0x07; // the one size the table does not give

// Forces a product or quotient to single precision even where the compiler would keep a wider
// intermediate; the squaring below defines the values bit for bit.
float single(float value) {
    volatile float stored = value;
    return stored;
}

std::int16_t littleEndian16(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

} // namespace

std::uint8_t itemSize(ItemCode code) {
    if (code == kLineVoltagesCode) {
        return kLineVoltagesEntry;
    }
    return ItemSizeTable[itemQuantity(code)];
}

std::optional<std::int32_t> itemOffset(ItemCode code) {
    if (code == 0) {
        return std::nullopt; // the list's terminator, not an item
    }
    std::int32_t offset = 0;
    for (ItemCode listed : ImageItemList) {
        if (listed == 0) {
            break;
        }
        if (listed == code) {
            return offset;
        }
        offset += itemSize(listed) & 0x0F;
    }
    return std::nullopt;
}

float powerOfTen(std::int32_t exponent) {
    // |INT_MIN| does not fit 32 bits; the magnitude is taken unsigned.
    std::uint32_t n = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent)
                                   : static_cast<std::uint32_t>(exponent);
    float result = 1.0f;
    float base = 10.0f;
    for (;;) {
        if (n & 1u) {
            result = single(result * base);
        }
        n >>= 1;
        if (n == 0) {
            break;
        }
        base = single(base * base);
    }
    if (exponent < 0) {
        result = single(1.0f / result);
    }
    return result;
}

float decodeScaledValue(const std::uint8_t* item) {
    const float mantissa = littleEndian16(item);
    const auto exponent = static_cast<std::int8_t>(item[2]);
    return single(mantissa * powerOfTen(exponent));
}

float decodeFixedPoint(const std::uint8_t* item, std::int8_t exponent) {
    const float integer = littleEndian16(item);
    return single(integer * powerOfTen(exponent));
}

std::string imageToHex(const MeasurementImage& image) {
    return bytesToHex(image.data(), image.size());
}

std::optional<MeasurementImage> imageFromHex(std::string_view text) {
    MeasurementImage image{};
    if (text.size() != 2 * image.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < image.size(); ++i) {
        const std::int32_t high = typedHexDigitValue(text[2 * i]);
        const std::int32_t low = typedHexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        image[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return image;
}

} // namespace kelvane
