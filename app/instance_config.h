// InstanceConfig: the 44-byte settings record of one program instance, stored as one binary
// registry value per instance number.
#pragma once

#include "display/display_options.h"
#include "selection/selection_flags.h"
#include "serial/port_settings.h"

#include <array>
#include <cstdint>
#include <string>

namespace kelvane {

inline constexpr std::int32_t kInstanceConfigSize = 44;

struct InstanceConfig {
    std::int16_t normalLeft = 0;
    std::int16_t normalTop = 0;
    std::int16_t normalRight = 0;
    std::int16_t normalBottom = 0;
    std::uint8_t showState = 0;
    DisplayOptions displayOptions = 0;
    std::uint8_t portIndex = 0;
    PortSettings portSettings = 0;
    SelectionFlags selectionFlags = 0;
    std::array<std::uint8_t, 28> reserved{};
};

// The record of a first run: all zero but the default port settings.
InstanceConfig firstRunConfig();

using InstanceConfigImage = std::array<std::uint8_t, kInstanceConfigSize>;

// Little-endian byte image, as stored.
InstanceConfigImage configToBytes(const InstanceConfig& config);
InstanceConfig configFromBytes(const InstanceConfigImage& bytes);

// Takes a stored value of size bytes: longer than 44 is not taken (false, config unchanged);
// otherwise its bytes replace that many leading bytes of config's image (true).
bool loadConfigValue(InstanceConfig& config, const std::uint8_t* value, std::size_t size);

// "Config%d" of the instance number; every 32-bit number gets its full name.
std::string configValueName(std::int32_t instanceNumber);

// The leading decimal number of the program's arguments as atoi reads it (blanks, sign, digits),
// clamped to the 32-bit range; 0 when there is none.
std::int32_t parseInstanceNumber(const char* arguments);

} // namespace kelvane
