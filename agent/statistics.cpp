/*
 * Does the arithmetic of the statistics: finding the start of a step, folding readouts into
 * summaries and combining summaries into longer steps. A single value is treated as a summary with
 * a count of one, so readouts and whole steps go through the same merge. Days are built from hours
 * on the local calendar, with recorded day energy taking precedence over the sums.
 */
#include "agent/statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

namespace kelvane::agent {

namespace {

struct StepName {
    StatisticsStep step;
    std::string_view name;
    std::int64_t seconds;
};
// Indexed by the value of StatisticsStep, so the order here must stay that of the enum.
constexpr std::array<StepName, 3> kSteps = {StepName{StatisticsStep::Minute, "1m", 60},
                                            StepName{StatisticsStep::Hour, "1h", 3600},
                                            StepName{StatisticsStep::Day, "1d", 86400}};

} // namespace

std::string_view statisticsStepName(StatisticsStep step) {
    return kSteps[static_cast<std::size_t>(step)].name;
}

std::optional<StatisticsStep> parseStatisticsStep(std::string_view text) {
    for (const StepName& known : kSteps) {
        if (known.name == text) {
            return known.step;
        }
    }
    return std::nullopt;
}

std::int64_t statisticsStepSeconds(StatisticsStep step) {
    return kSteps[static_cast<std::size_t>(step)].seconds;
}

std::int64_t stepStartMs(std::int64_t epochMs, std::int64_t stepMs) {
    // The remainder is negative before 1970 and is lifted so that the result still rounds down: -1
    // with a step of 60000 gives a rest of 59999 and the start -60000.
    const std::int64_t rest = epochMs % stepMs;
    return epochMs - (rest < 0 ? rest + stepMs : rest);
}

std::int64_t localDayStartMs(LocalDay day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    std::tm local{};
    local.tm_year = static_cast<int>(date.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    local.tm_isdst = -1; // whatever the zone has at that midnight
    return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

std::int64_t withinLocalClock(std::int64_t epochMs) {
    constexpr auto kLastSecond = static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max());
    // The comparison avoids an overflow: with a 64-bit time_t the seconds times 1000 would not
    // fit, so the limit is that of the milliseconds themselves.
    constexpr std::int64_t kLastMs = kLastSecond > std::numeric_limits<std::int64_t>::max() / 1000
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : kLastSecond * 1000;
    return std::min(epochMs, kLastMs - 86400000); // a day of room for the offset
}

void addValues(StepSummary& step, const TrendDecimals& values) {
    // Counts the readout even if some items have no finite value, so an item's count can be lower
    // than readouts.
    ++step.readouts;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double value = values[i];
        if (!std::isfinite(value)) {
            continue;
        }
        ItemSummary one;
        one.count = 1;
        one.mean = value;
        one.min = value;
        one.max = value;
        mergeItem(step.items[i], one);
    }
}

void mergeItem(ItemSummary& into, const ItemSummary& other) {
    // An empty summary must not take part: two empty ones would divide zero by zero.
    if (other.count == 0) {
        return;
    }
    // Added as doubles, so the sum cannot wrap at 32 bits.
    const double total = static_cast<double>(into.count) + other.count;
    // Written so that equal means give exactly that mean back.
    into.mean += (other.mean - into.mean) * (other.count / total);
    into.count += other.count;
    into.min = std::min(into.min, other.min);
    into.max = std::max(into.max, other.max);
}

void mergeStep(StepSummary& into, const StepSummary& other) {
    into.readouts += other.readouts;
    for (std::size_t i = 0; i < into.items.size(); ++i) {
        mergeItem(into.items[i], other.items[i]);
    }
    into.importWh += other.importWh;
    into.exportWh += other.exportWh;
}

std::vector<StepSummary> groupIntoDays(const std::vector<StepSummary>& hours,
                                       const std::vector<DayEnergy>& days) {
    // The ordered map is what puts the result oldest first.
    std::map<LocalDay, StepSummary> grouped;
    for (const StepSummary& hour : hours) {
        const LocalDay day = localDayOf(hour.startMs);
        auto [at, made] = grouped.try_emplace(day);
        if (made) {
            at->second.startMs = localDayStartMs(day);
        }
        mergeStep(at->second, hour);
    }
    for (const DayEnergy& energy : days) {
        // A day with an energy record but no hours still gets an entry, with zero readouts.
        auto [at, made] = grouped.try_emplace(energy.day);
        if (made) {
            at->second.startMs = localDayStartMs(energy.day);
        }
        // Assigned, not added: the record replaces what the hours summed to.
        at->second.importWh = energy.importWh;
        at->second.exportWh = energy.exportWh;
    }
    std::vector<StepSummary> list;
    list.reserve(grouped.size());
    for (auto& [day, step] : grouped) {
        list.push_back(step);
    }
    return list;
}

} // namespace kelvane::agent
