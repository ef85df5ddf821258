// The active energy of an analyzer, estimated by the agent: between two consecutive whole
// readouts the trapezoid of the instantaneous active power, per phase and for the sum, the part
// above zero into an import counter and the part below zero into an export counter. A pair of
// readouts further apart than the freshness window adds nothing; its time is counted as a gap.
// This is an estimate from samples, not a meter: what the power did between two readouts is not
// seen. Plain records and free functions, no clock and no file.
#pragma once

#include "measurement/image_items.h"
#include "measurement/measurement_image.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::agent {

// The counted channels, in this order everywhere (state file, API, metrics, MQTT).
inline constexpr auto kEnergyPhases = kPhaseChannels;

inline constexpr double kJoulesPerWattHour = 3600;
PhaseValues wattHours(const PhaseValues& joules);

// The instantaneous active power of phases 1-3 and the sum channel of an image, in W; nothing
// when one of them is not a finite number.
std::optional<PhaseValues> instantActivePowers(const MeasurementImage& image);

// Daily import and export of the sum channel are kept for this many local days.
inline constexpr std::size_t kEnergyDays = 400;

struct DailyEnergy {
    double importJ = 0;
    double exportJ = 0;
};

// Local days as days since 1970-01-01 of the local calendar date.
using LocalDay = std::int32_t;

struct EnergyCounter {
    std::int64_t sinceMs = 0; // when the counting began
    PhaseValues importJ{};
    PhaseValues exportJ{};
    double gapSeconds = 0;
    // The last whole readout taken in, the start of the next trapezoid.
    std::optional<std::int64_t> lastMs;
    PhaseValues lastWatts{};
    // The sum channel per local day, at most kEnergyDays, the oldest dropped first.
    std::map<LocalDay, DailyEnergy> days; // see DailyEnergies
};

// The times a counter may hold: from 1970 to the year 9999 (an ISO date of four digits), and
// the last readout no earlier than the start of the counting.
inline constexpr std::int64_t kLatestEnergyMs = 253'402'300'799'999; // 9999-12-31T23:59:59.999Z
// Empty, or what is wrong with a read counter's times ("since_ms is out of range").
std::string energyTimesProblem(const EnergyCounter& counter);

// What one readout added.
struct EnergyStep {
    PhaseValues importJ{};
    PhaseValues exportJ{};
    double gapSeconds = 0;
};

// Takes in the whole readout taken at epochMs (whose local day is day) with the powers watts.
// Within freshWindowSeconds of the last one the trapezoid is added; a longer pause is counted as
// a gap. A readout earlier than or at the last (the wall clock set back) adds nothing and starts
// the next trapezoid.
EnergyStep addReadout(EnergyCounter& counter, std::int64_t epochMs, LocalDay day,
                      const PhaseValues& watts, double freshWindowSeconds);

// The trapezoid between p0 and p1 over seconds, split at the zero crossing: the part above zero
// and the part below (as a positive number), in J.
struct SignedArea {
    double positive = 0;
    double negative = 0;
};
SignedArea trapezoid(double p0, double p1, double seconds);

// The last count days up to and including today, oldest first, days without counting as 0.
using DailyEnergies = std::map<LocalDay, DailyEnergy>;
std::vector<std::pair<LocalDay, DailyEnergy>> lastDays(const DailyEnergies& kept, LocalDay today,
                                                       std::size_t count);

// The local day of a moment, and a day as "YYYY-MM-DD" and back.
LocalDay localDayOf(std::int64_t epochMs);
std::string dayText(LocalDay day);
std::optional<LocalDay> parseDayText(std::string_view text);

} // namespace kelvane::agent
