/*
 * Translates the settings record to and from its stored 44-byte image, and derives the instance
 * number and the name of its registry value. Both directions go field by field through the same
 * offsets, so the struct's padding and the machine's byte order never reach the stored form. A
 * stored value is laid over the image of the config passed in, which therefore must hold its
 * defaults beforehand.
 */
#include "app/instance_config.h"

#include "resources/texts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvane {

namespace {

// Field offsets of the stored image.
constexpr std::size_t kNormalLeftAt = 0;
// The offsets are the stored format: moving one would misread records already saved.
constexpr std::size_t kNormalTopAt = 2;
constexpr std::size_t kNormalRightAt = 4;
constexpr std::size_t kNormalBottomAt = 6;
constexpr std::size_t kShowStateAt = 8;
constexpr std::size_t kDisplayOptionsAt = 9;
constexpr std::size_t kPortIndexAt = 10;
constexpr std::size_t kPortSettingsAt = 11;
constexpr std::size_t kSelectionFlagsAt = 12;
constexpr std::size_t kReservedAt = 16;
// 16 + 28 = 44: the reserved bytes fill the image exactly, so the copies below stay within it.
static_assert(kReservedAt + std::tuple_size_v<decltype(InstanceConfig::reserved)> ==
              kInstanceConfigSize);

// Goes through the unsigned type to shift plain bits: -2 is 0xFFFE, stored as FE FF.
void put16(InstanceConfigImage& bytes, std::size_t at, std::int16_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::int16_t get16(const InstanceConfigImage& bytes, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

InstanceConfig firstRunConfig() {
    InstanceConfig config;
    config.portSettings = kDefaultPortSettings;
    return config;
}

InstanceConfigImage configToBytes(const InstanceConfig& config) {
    InstanceConfigImage bytes{};
    put16(bytes, kNormalLeftAt, config.normalLeft);
    put16(bytes, kNormalTopAt, config.normalTop);
    put16(bytes, kNormalRightAt, config.normalRight);
    put16(bytes, kNormalBottomAt, config.normalBottom);
    bytes[kShowStateAt] = config.showState;
    bytes[kDisplayOptionsAt] = config.displayOptions;
    bytes[kPortIndexAt] = config.portIndex;
    bytes[kPortSettingsAt] = config.portSettings;
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[kSelectionFlagsAt + i] = static_cast<std::uint8_t>(config.selectionFlags >> (8 * i));
    }
    std::memcpy(bytes.data() + kReservedAt, config.reserved.data(), config.reserved.size());
    return bytes;
}

InstanceConfig configFromBytes(const InstanceConfigImage& bytes) {
    InstanceConfig config;
    config.normalLeft = get16(bytes, kNormalLeftAt);
    config.normalTop = get16(bytes, kNormalTopAt);
    config.normalRight = get16(bytes, kNormalRightAt);
    config.normalBottom = get16(bytes, kNormalBottomAt);
    config.showState = bytes[kShowStateAt];
    config.displayOptions = bytes[kDisplayOptionsAt];
    config.portIndex = bytes[kPortIndexAt];
    config.portSettings = bytes[kPortSettingsAt];
    config.selectionFlags = 0;
    // Widens each byte to SelectionFlags before shifting, so the top byte is not shifted by 24 as
    // an int.
    for (std::size_t i = 0; i < 4; ++i) {
        config.selectionFlags |= SelectionFlags{bytes[kSelectionFlagsAt + i]} << (8 * i);
    }
    std::memcpy(config.reserved.data(), bytes.data() + kReservedAt, config.reserved.size());
    return config;
}

bool loadConfigValue(InstanceConfig& config, const std::uint8_t* value, std::size_t size) {
    // A null value is accepted only with size 0, which succeeds and leaves the config as it was.
    if (size > static_cast<std::size_t>(kInstanceConfigSize) || (value == nullptr && size > 0)) {
        return false;
    }
    // Starting from the current image lets a shorter value keep the rest: 12 bytes replace
    // everything up to the port settings, while the selection flags and reserved bytes stay.
    InstanceConfigImage bytes = configToBytes(config);
    if (size > 0) {
        std::memcpy(bytes.data(), value, size);
    }
    config = configFromBytes(bytes);
    return true;
}

std::string configValueName(std::int32_t instanceNumber) {
    // Room for every 32-bit number: "Config-2147483648" is 17 characters.
    char name[32];
    std::snprintf(name, sizeof name, REG_CONFIG_FORMAT, static_cast<int>(instanceNumber));
    return name;
}

std::int32_t parseInstanceNumber(const char* arguments) {
    if (arguments == nullptr) {
        return 0;
    }
    const char* p = arguments;
    while (isBlank(*p)) {
        ++p;
    }
    // Only one sign is taken, so "--5" has no digits after it and gives 0.
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // The magnitude saturates one past the largest positive number, so that the most negative
    // number is still reached.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    // Clamping at each digit keeps the product far below the 64-bit limit however many digits
    // follow. The first other character ends the number: "12abc" is 12.
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = std::min(kLimit, magnitude * 10 + (*p - '0'));
    }
    // At the limit, "-2147483648" fits as it is, while "2147483648" still has to be lowered to
    // 2147483647 before the cast.
    const std::int64_t number = negative ? -magnitude : magnitude;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(number, std::numeric_limits<std::int32_t>::max()));
}

} // namespace kelvane
