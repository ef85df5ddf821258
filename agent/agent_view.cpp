/*
 * Turns an AnalyzerStatus and a moment given by the caller into the age and freshness of its
 * values. Both ageSeconds and isFresh start from lastReadoutEnd, so time runs from the end of a
 * readout, not its start.
 */
#include "agent/agent_view.h"

#include "recording/freshness.h"

namespace kelvane::agent {

std::string_view analyzerStateName(AnalyzerState state) {
    switch (state) {
    case AnalyzerState::Ok:
        return "ok";
    case AnalyzerState::Failing:
        return "failing";
    case AnalyzerState::NoPort:
    default:
        return "no port";
    }
}

std::optional<WallClock::time_point> lastKnownReadout(const AnalyzerStatus& status) {
    // An earlier run's readout counts only here; age and freshness ignore it, as its duration is
    // not kept.
    return status.lastReadout ? status.lastReadout : status.earlierReadout;
}

std::optional<WallClock::time_point> lastReadoutEnd(const AnalyzerStatus& status) {
    if (!status.lastReadout) {
        return std::nullopt;
    }
    return *status.lastReadout + std::chrono::milliseconds(status.readoutMs);
}

std::optional<double> ageSeconds(const AnalyzerStatus& status, WallClock::time_point now) {
    const auto end = lastReadoutEnd(status);
    if (!end) {
        return std::nullopt;
    }
    const double age = std::chrono::duration<double>(now - *end).count();
    // A clock set back can put now before the end; the age is then 0.
    return age > 0 ? age : 0.0;
}

std::chrono::milliseconds freshnessWindow(const AnalyzerStatus& status, double intervalSeconds) {
    return recording::freshnessWindow(intervalSeconds, status.readoutMs);
}

bool isFresh(const AnalyzerStatus& status, WallClock::time_point now, double intervalSeconds) {
    const auto end = lastReadoutEnd(status);
    // A now before the end gives a negative difference and so passes as fresh.
    return end && now - *end <= freshnessWindow(status, intervalSeconds);
}

} // namespace kelvane::agent
