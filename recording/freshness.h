// How long the values of a whole readout stay fresh: while the end of the readout is at most
// kFreshPeriods × max(interval, the readout's duration) ago. On watch's schedule the next readout
// starts at the latest one interval after the last one started, or at once when the last one
// overran, so a working analyzer ends a readout at least every max(interval, duration) plus the
// next one's duration; three periods leave room for one or two failed readouts before its values
// are called stale, at any rate and interval (a 300 bit/s readout longer than the interval
// included). The API, the metrics, the dashboard and MQTT availability all use this rule.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvane::recording {

inline constexpr double kFreshPeriods = 3;

// The time after a readout of readoutMs ended during which its values are fresh, at the interval
// of intervalSeconds.
constexpr std::chrono::milliseconds freshnessWindow(double intervalSeconds,
                                                    std::uint32_t readoutMs) {
    const double intervalMs = intervalSeconds * 1000;
    const double periodMs = intervalMs > readoutMs ? intervalMs : static_cast<double>(readoutMs);
    return std::chrono::milliseconds(static_cast<std::int64_t>(kFreshPeriods * periodMs + 0.5));
}

} // namespace kelvane::recording
