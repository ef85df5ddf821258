// The local time of a moment, for the timestamps of the machine formats: the broken-down time
// from the system's thread-safe conversion (localtime_r, localtime_s) in a file per platform.
#pragma once

#include <ctime>

namespace kelvane::recording {

std::tm localTime(std::time_t time);

} // namespace kelvane::recording
