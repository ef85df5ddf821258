// The analyzer's 274-byte measurement image: item codes, sizes, order, and value decoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::int32_t kImageSize = 274;
inline constexpr std::int32_t kImageRecordCount = 22; // data records of one full transfer
inline constexpr std::int32_t kImageItemCount = 81;

using MeasurementImage = std::array<std::uint8_t, kImageSize>;

// ItemCode: quantity (bits 7-4), valueKind (bits 3-2), channel (bits 1-0); a low nibble of 0xC
// marks the quantity's extra-channel item.
using ItemCode = std::uint8_t;
constexpr std::uint8_t itemQuantity(ItemCode code) {
    return code >> 4;
}
constexpr std::uint8_t itemValueKind(ItemCode code) {
    return (code >> 2) & 3;
}
constexpr std::uint8_t itemChannel(ItemCode code) {
    return code & 3;
}
constexpr bool isExtraChannelItem(ItemCode code) {
    return (code & 0x0F) == 0x0C;
}

// Indexed by quantity: low nibble the item size, high nibble (signed) the fixed exponent of
// two-byte items.
extern const std::array<std::uint8_t, 16> ItemSizeTable;
// The 81 codes in image order, then 0.
extern const std::array<ItemCode, kImageItemCount + 1> ImageItemList;
// How the image is split into records: 20 groups, then 0.
extern const std::array<std::uint8_t, 21> kImageGroupTable;

// The ItemSizeTable entry of the code's quantity; 0x07 for 0x3C.
std::uint8_t itemSize(ItemCode code);
// Offset of the code's item in the image, or nothing for a code the image does not hold.
std::optional<std::int32_t> itemOffset(ItemCode code);

// 10^exponent by repeated squaring in single precision (defines the values, not a library pow).
float powerOfTen(std::int32_t exponent);
// Signed 16-bit mantissa (little-endian) and signed 8-bit decimal exponent.
float decodeScaledValue(const std::uint8_t* item);
// Signed 16-bit integer (little-endian) times 10^exponent.
float decodeFixedPoint(const std::uint8_t* item, std::int8_t exponent);

// The image as 548 hexadecimal digits, high digit of each byte first, upper case: the text form
// that the tools, the simulator's log and the tests exchange.
std::string imageToHex(const MeasurementImage& image);
// The reverse, either case; nothing unless the text is exactly 548 such digits.
std::optional<MeasurementImage> imageFromHex(std::string_view text);

} // namespace kelvane
