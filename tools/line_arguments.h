// The line parameters of kelvane-cli given one by one (--baud, --data-bits, --parity,
// --stop-bits) or as the settings byte (--settings), folded into the settings byte exactly as
// the Windows program folds a port dialog's choice.
#pragma once

#include "serial/port_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::cli {

// Rates whose exponent would not fit the settings byte's four bits; the byte would wrap them
// round to a low rate, so they are refused.
inline constexpr std::uint64_t kFirstRateBeyondSettings = 300ull << 16;

// The settings byte as --settings takes it: 0 to 255, or 0x00 to 0xFF.
bool parseSettingsByte(std::string_view text, PortSettings& settings, std::string& error);

// The line parameters given one by one; unset ones keep the default's (9600, 7, even, 1).
struct LineArguments {
    std::optional<std::string_view> baud, dataBits, parity, stopBits;
};
struct FoldOutcome {
    PortSettings settings = kDefaultPortSettings;
    std::string note;  // set when the byte cannot hold what was asked, saying what it holds
    std::string error; // set when an argument is malformed
};
// Folds the parameters into the settings byte as the Windows program stores them: rates round
// down to 300 * 2^n (a rate below 300 gives 300), space parity becomes none, 1.5 stop bits one,
// 5 and 6 data bits 7 and 8.
FoldOutcome foldLineArguments(const LineArguments& arguments);

} // namespace kelvane::cli
