/*
 * Integrates sampled power into import and export energy. The powers read from an image go with
 * their time into addReadout, which pairs them with the reading held in the counter, lets
 * trapezoid split each channel by sign, and adds the areas to the running totals and the sum
 * channel to its local day. The counter is the only state and belongs to the caller, who has to
 * pass readouts in the order they were taken. The day helpers turn moments into day numbers and
 * day numbers into text and back.
 */
#include "agent/energy_counter.h"

#include "measurement/image_items.h"
#include "recording/local_time.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace kelvane::agent {

namespace {

// The image items of the instantaneous active power, in the order of kEnergyPhases.
const std::array<const ImageItem*, kEnergyPhases.size()>& activePowerItems() {
    // Looked up once, on the first call. An entry stays null when no image item bears the composed
    // name, and instantActivePowers dereferences every entry, so a renamed item or channel has to
    // be changed on both sides.
    static const auto items = [] {
        std::array<const ImageItem*, kEnergyPhases.size()> found{};
        for (std::size_t i = 0; i < kEnergyPhases.size(); ++i) {
            const std::string name = "active_power_inst_" + std::string(kEnergyPhases[i]);
            for (const ImageItem& item : imageItems()) {
                if (item.name == name) {
                    found[i] = &item;
                }
            }
        }
        return found;
    }();
    return items;
}

} // namespace

std::optional<PhaseValues> instantActivePowers(const MeasurementImage& image) {
    PhaseValues watts{};
    for (std::size_t i = 0; i < watts.size(); ++i) {
        // The decimal the analyzer sent, as the other outputs show it.
        const std::optional<std::string> text = itemExactNumber(*activePowerItems()[i], image);
        if (!text) {
            // One channel without a number rejects the whole image, so no partial set of powers is
            // returned.
            return std::nullopt;
        }
        const auto [end, error] =
            std::from_chars(text->data(), text->data() + text->size(), watts[i]);
        // from_chars also accepts "inf" and "nan"; a single such value would spoil the running
        // totals for good, hence the finite check.
        if (error != std::errc() || !std::isfinite(watts[i])) {
            return std::nullopt;
        }
    }
    return watts;
}

PhaseValues wattHours(const PhaseValues& joules) {
    PhaseValues wh{};
    for (std::size_t i = 0; i < wh.size(); ++i) {
        wh[i] = joules[i] / kJoulesPerWattHour;
    }
    return wh;
}

SignedArea trapezoid(double p0, double p1, double seconds) {
    SignedArea area;
    // Written as a negated comparison so that a NaN duration also gives an empty area.
    if (!(seconds > 0)) {
        return area;
    }
    if (p0 >= 0 && p1 >= 0) {
        area.positive = (p0 + p1) / 2 * seconds;
    } else if (p0 <= 0 && p1 <= 0) {
        area.negative = -(p0 + p1) / 2 * seconds;
    } else {
        // The straight line between the two crosses zero after p0 / (p0 - p1) of the time.
        const double crossing = p0 / (p0 - p1) * seconds;
        // Each side of the crossing is a triangle. From 100 W to -300 W over 8 s the crossing
        // comes after 100 / 400 * 8 = 2 s: before is 50 * 2 = 100 J imported, after is 150 * 6 =
        // 900 J exported. The signs differ strictly here, so the divisor is not zero.
        const double before = std::abs(p0) / 2 * crossing;
        const double after = std::abs(p1) / 2 * (seconds - crossing);
        area.positive = p0 > 0 ? before : after;
        area.negative = p0 > 0 ? after : before;
    }
    return area;
}

EnergyStep addReadout(EnergyCounter& counter, std::int64_t epochMs, LocalDay day,
                      const PhaseValues& watts, double freshWindowSeconds) {
    EnergyStep step;
    const std::optional<std::int64_t> last = counter.lastMs;
    const PhaseValues lastWatts = counter.lastWatts;
    // Replaced before any of the returns below, with the old values copied first: after a gap or a
    // clock set back, the next interval must start from this readout.
    counter.lastMs = epochMs;
    counter.lastWatts = watts;
    if (!last || epochMs <= *last) {
        return step;
    }
    const double seconds = static_cast<double>(epochMs - *last) / 1000.0;
    // A pause of exactly the window is still integrated; with a window of 30 s, 30 s adds energy
    // and 31 s is a gap.
    if (seconds > freshWindowSeconds) {
        step.gapSeconds = seconds;
        counter.gapSeconds += seconds;
        return step;
    }
    for (std::size_t i = 0; i < watts.size(); ++i) {
        const SignedArea area = trapezoid(lastWatts[i], watts[i], seconds);
        step.importJ[i] = area.positive;
        step.exportJ[i] = area.negative;
        counter.importJ[i] += area.positive;
        counter.exportJ[i] += area.negative;
    }
    // A pause is at most the freshness window, so the interval goes whole to the day it ends in.
    constexpr std::size_t kSum = kEnergyPhases.size() - 1;
    // Creates the day at zero when it is new. Only an integrated interval gets this far, so a
    // first readout or a gap leaves no entry.
    DailyEnergy& today = counter.days[day];
    today.importJ += step.importJ[kSum];
    today.exportJ += step.exportJ[kSum];
    while (counter.days.size() > kEnergyDays) {
        // The map is ordered by day, so begin() is the oldest.
        counter.days.erase(counter.days.begin());
    }
    return step;
}

std::vector<std::pair<LocalDay, DailyEnergy>> lastDays(const DailyEnergies& kept, LocalDay today,
                                                       std::size_t count) {
    std::vector<std::pair<LocalDay, DailyEnergy>> days;
    days.reserve(count);
    // Counts down to 0 without the unsigned index wrapping: count 3 and today 100 give 98, 99,
    // 100, and count 0 gives nothing.
    for (std::size_t back = count; back-- > 0;) {
        const LocalDay day = today - static_cast<LocalDay>(back);
        const auto found = kept.find(day);
        days.emplace_back(day, found == kept.end() ? DailyEnergy{} : found->second);
    }
    return days;
}

LocalDay localDayOf(std::int64_t epochMs) {
    // Rounds down before 1970 too: -1 ms becomes second -1, where plain division would give 0.
    const std::int64_t seconds = epochMs >= 0 ? epochMs / 1000 : -((-epochMs + 999) / 1000);
    const std::tm local = recording::localTime(static_cast<std::time_t>(seconds));
    const std::chrono::sys_days date{std::chrono::year{local.tm_year + 1900} /
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    // Counts calendar dates, not elapsed hours, so neighbouring local dates differ by 1 even when
    // a clock change makes a day of 23 or 25 hours.
    return static_cast<LocalDay>(date.time_since_epoch().count());
}

std::string energyTimesProblem(const EnergyCounter& counter) {
    if (counter.sinceMs < 0 || counter.sinceMs > kLatestEnergyMs) {
        return "since_ms " + std::to_string(counter.sinceMs) +
               " is no time from 1970 to the year 9999";
    }
    if (counter.lastMs && (*counter.lastMs < counter.sinceMs || *counter.lastMs > kLatestEnergyMs)) {
        return "last_ms " + std::to_string(*counter.lastMs) +
               " is no time from since_ms to the year 9999";
    }
    return {};
}

std::string dayText(LocalDay day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::optional<LocalDay> parseDayText(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    int year = 0;
    unsigned month = 0;
    unsigned dayOfMonth = 0;
    const auto digits = [&](std::size_t at, std::size_t length, auto& value) {
        const char* begin = text.data() + at;
        const auto [end, error] = std::from_chars(begin, begin + length, value);
        // All places must be digits. The year is parsed as a signed int, so without the sign check
        // "-123" would pass as four places.
        return error == std::errc() && end == begin + length && *begin != '-' && *begin != '+';
    };
    if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, dayOfMonth)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{dayOfMonth}};
    // Refuses dates the calendar lacks, such as 2023-02-30.
    if (!date.ok()) {
        return std::nullopt;
    }
    return static_cast<LocalDay>(std::chrono::sys_days{date}.time_since_epoch().count());
}

} // namespace kelvane::agent
