// Long-term statistics of the plotted items: per analyzer and step (a minute, an hour, a local
// day) the mean, minimum and maximum of each plotted item over the readouts taken in that step,
// and the active energy imported and exported in it (the sum channel's counters' growth). Steps
// are named by their start; a step without a readout has no record (a gap is never a zero).
// Plain records and free functions: no clock, no file, no thread.
#pragma once

#include "agent/energy_counter.h"
#include "agent/trend_history.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::agent {

enum class StatisticsStep : std::uint8_t { Minute, Hour, Day };

inline constexpr std::int64_t kMinuteMs = 60 * 1000;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;

// "1m", "1h", "1d" and back; the step's nominal length in seconds (a local day: 86400).
std::string_view statisticsStepName(StatisticsStep step);
std::optional<StatisticsStep> parseStatisticsStep(std::string_view text);
std::int64_t statisticsStepSeconds(StatisticsStep step);

// The start of the minute or hour (of UTC) that holds epochMs.
std::int64_t stepStartMs(std::int64_t epochMs, std::int64_t stepMs);
// Local midnight at the start of day, in ms since 1970.
std::int64_t localDayStartMs(LocalDay day);
// epochMs within what the system's local-time functions take (a 32-bit time_t ends in 2038).
std::int64_t withinLocalClock(std::int64_t epochMs);

// One plotted item over the readouts of a step: no count, no value (an item the image did not
// give as a number).
struct ItemSummary {
    std::uint32_t count = 0;
    double mean = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

struct StepSummary {
    std::int64_t startMs = 0;
    std::uint32_t readouts = 0;
    std::array<ItemSummary, kTrendItems.size()> items{};
    double importWh = 0;
    double exportWh = 0;
};

// Takes one readout's plotted values into a step (non-finite values are left out of their item).
void addValues(StepSummary& step, const TrendDecimals& values);
// Takes the summary of the same item over other readouts in: the mean weighted by the counts.
void mergeItem(ItemSummary& into, const ItemSummary& other);
// Takes a whole summary of other readouts into step (its start stays).
void mergeStep(StepSummary& into, const StepSummary& other);

// Hours grouped into the local days that hold their starts, oldest first, each named by its
// local midnight; the energy of each day is taken from days (local day, import Wh, export Wh)
// where it has a record, else summed from its hours.
struct DayEnergy {
    LocalDay day = 0;
    double importWh = 0;
    double exportWh = 0;
};
std::vector<StepSummary> groupIntoDays(const std::vector<StepSummary>& hours,
                                       const std::vector<DayEnergy>& days);

} // namespace kelvane::agent
