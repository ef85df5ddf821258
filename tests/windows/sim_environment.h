// What scripts/with-sim.sh tells a Windows test about the simulator it started: the COM number
// it is mapped to (KELVANE_SIM_COM), further names for it (KELVANE_SIM_ALIASES) and the image it
// serves (KELVANE_SIM_IMAGE, 548 hexadecimal digits).
#pragma once

#include "measurement/measurement_image.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {

// The number in the variable, or -1 when it is not set.
inline int environmentNumber(const char* name) {
    char text[32] = {};
    if (GetEnvironmentVariableA(name, text, sizeof text) == 0) {
        return -1;
    }
    return std::atoi(text);
}

inline std::vector<int> environmentNumbers(const char* name) {
    char text[256] = {};
    std::vector<int> numbers;
    if (GetEnvironmentVariableA(name, text, sizeof text) == 0) {
        return numbers;
    }
    std::istringstream words(text);
    for (int number = 0; words >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

inline bool servedImageFromEnvironment(MeasurementImage& image) {
    std::string hex(2 * kImageSize + 1, '\0');
    const DWORD length =
        GetEnvironmentVariableA("KELVANE_SIM_IMAGE", hex.data(), static_cast<DWORD>(hex.size()));
    hex.resize(length < hex.size() ? length : 0);
    const std::optional<MeasurementImage> parsed = imageFromHex(hex);
    if (parsed) {
        image = *parsed;
    }
    return parsed.has_value();
}

} // namespace kelvane::test
