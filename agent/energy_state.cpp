/*
 * Turns one analyzer's energy state into JSON text and back, and loads it from disk at start.
 * loadEnergyState hands the text it reads to parseEnergyState, which accepts it only when the
 * format, version, analyzer name and required counters all pass. energyStateText writes the keys
 * that the parser looks for, so the two must change together. A damaged file is renamed before
 * counting starts afresh, while one that could not be read stays in place and the load fails.
 */
#include "agent/energy_state.h"

#include "toolkit/argument_values.h"
#include "toolkit/durable_file.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kelvane::agent {

namespace {

using json = nlohmann::ordered_json;

// Written by energyStateText and compared by parseEnergyState: changing this or kVersion makes
// files already on disk count as damaged, so that they are set aside at the next load.
constexpr std::string_view kFormat = "kelvane energy state";
constexpr int kVersion = 1;

// Takes integers as well as fractions, since energyStateText writes 5.0 as "5". out is assigned
// before the range check and so changes even on false; callers must drop it then. Only last_w is
// read with mayBeNegative set.
bool readNumber(const json& value, bool mayBeNegative, double& out) {
    if (!value.is_number()) {
        return false;
    }
    out = value.get<double>();
    return std::isfinite(out) && (mayBeNegative || out >= 0);
}

// The four phases of key in object; error names what is wrong.
bool readPhases(const json& object, const char* key, bool mayBeNegative, PhaseValues& out,
                std::string& error) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        error = std::string("it has no ") + key + " object";
        return false;
    }
    for (std::size_t i = 0; i < kEnergyPhases.size(); ++i) {
        const auto phase = found->find(std::string(kEnergyPhases[i]));
        if (phase == found->end() || !readNumber(*phase, mayBeNegative, out[i])) {
            error = std::string(key) + "." + std::string(kEnergyPhases[i]) + " is " +
                    (mayBeNegative ? "not a number" : "not a number of 0 or more");
            return false;
        }
    }
    return true;
}

// Only a JSON integer passes: 1500 does, while 1500.0 and 1.5e3 are parsed as floating point and
// refused. Negative times are accepted.
bool readMs(const json& object, const char* key, std::int64_t& out, std::string& error) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        error = std::string(key) + " is not a whole number of milliseconds";
        return false;
    }
    out = found->get<std::int64_t>();
    return true;
}

} // namespace

std::string energyStatePath(const std::string& folder, std::string_view analyzer) {
    return folder + "/" + std::string(analyzer) + ".energy.json";
}

std::string energyStateText(std::string_view analyzer, const EnergyState& state) {
    // Written by hand rather than through a JSON tree: it is rewritten after every readout, on
    // every analyzer's thread, and a tree of 400 days per write would settle in each thread's
    // allocator for good.
    const EnergyCounter& counter = state.counter;
    std::string text;
    // Room for the fixed part and about 48 bytes a day, so 400 days reserve 256 + 19200 = 19456
    // bytes at once. It is only a hint: the string still grows if the text is longer.
    text.reserve(256 + counter.days.size() * 48);
    // to_chars without a precision gives the shortest digits that read back as the same double,
    // whatever the locale, so saving and loading do not make the counters drift. No double needs
    // more than 24 characters, so the buffer holds them all.
    const auto number = [&text](double value) {
        char digits[32];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, written.ptr);
    };
    const auto phases = [&](const char* key, const PhaseValues& values) {
        // The comma comes first, so this can only follow a member already written, never open the
        // object.
        text += ",\n \"";
        text += key;
        text += "\": {";
        for (std::size_t i = 0; i < kEnergyPhases.size(); ++i) {
            text += i == 0 ? "\"" : ", \"";
            text += kEnergyPhases[i];
            text += "\": ";
            number(values[i]);
        }
        text += '}';
    };
    // The analyzer name goes through dump() for its quotes and for escaping, as the restart reason
    // does below; the other pieces are fixed words and numbers that need none.
    text += "{\n \"format\": \"" + std::string(kFormat) +
            "\",\n \"version\": " + std::to_string(kVersion) +
            ",\n \"analyzer\": " + json(analyzer).dump() +
            ",\n \"since_ms\": " + std::to_string(counter.sinceMs);
    phases("import_j", counter.importJ);
    phases("export_j", counter.exportJ);
    text += ",\n \"gap_s\": ";
    number(counter.gapSeconds);
    text += ",\n \"last_ms\": " + (counter.lastMs ? std::to_string(*counter.lastMs) : "null");
    phases("last_w", counter.lastWatts);
    text += ",\n \"restarted\": ";
    if (state.restarted) {
        text += "{\"at_ms\": " + std::to_string(state.restarted->atMs) +
                ", \"reason\": " + json(state.restarted->reason).dump() + "}";
    } else {
        text += "null";
    }
    text += ",\n \"days\": {";
    bool first = true;
    for (const auto& [day, energy] : counter.days) {
        text += first ? "\n  \"" : ",\n  \"";
        first = false;
        text += dayText(day);
        text += "\": [";
        number(energy.importJ);
        text += ", ";
        number(energy.exportJ);
        text += ']';
    }
    text += "}\n}\n";
    return text;
}

bool parseEnergyState(std::string_view text, std::string_view analyzer, EnergyState& state,
                      std::string& error) {
    // The false turns exceptions off: malformed text gives a discarded value, tested on the next
    // line, instead of a throw.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = "it is not JSON";
        return false;
    }
    const auto format = root.find("format");
    const auto version = root.find("version");
    if (format == root.end() || *format != kFormat || version == root.end() ||
        *version != kVersion) {
        error = "it is not a version " + std::to_string(kVersion) + " " + std::string(kFormat);
        return false;
    }
    const auto name = root.find("analyzer");
    // Keeps a file copied or renamed from another analyzer from lending its counters to this one.
    if (name == root.end() || !name->is_string() || *name != analyzer) {
        error = "it is not the state of analyzer " + std::string(analyzer);
        return false;
    }
    // Everything is gathered here and moved into state only at the end, so a text refused halfway
    // leaves the caller's state as it was.
    EnergyState read;
    EnergyCounter& counter = read.counter;
    if (!readMs(root, "since_ms", counter.sinceMs, error) ||
        !readPhases(root, "import_j", false, counter.importJ, error) ||
        !readPhases(root, "export_j", false, counter.exportJ, error) ||
        !readPhases(root, "last_w", true, counter.lastWatts, error)) {
        return false;
    }
    const auto gap = root.find("gap_s");
    if (gap == root.end() || !readNumber(*gap, false, counter.gapSeconds)) {
        error = "gap_s is not a number of 0 or more";
        return false;
    }
    // Absent and null both mean that no readout has been taken in yet; a value of another kind is
    // an error rather than being ignored.
    const auto last = root.find("last_ms");
    if (last != root.end() && !last->is_null()) {
        std::int64_t lastMs = 0;
        if (!readMs(root, "last_ms", lastMs, error)) {
            return false;
        }
        counter.lastMs = lastMs;
    }
    const auto restarted = root.find("restarted");
    if (restarted != root.end() && !restarted->is_null()) {
        // When restarted is no object, reason is its end iterator, which keeps the comparison
        // below valid. The message set there replaces whatever readMs put into error.
        const auto reason = restarted->is_object() ? restarted->find("reason") : restarted->end();
        EnergyRestart restart;
        if (!restarted->is_object() || !readMs(*restarted, "at_ms", restart.atMs, error) ||
            reason == restarted->end() || !reason->is_string()) {
            error = "restarted is not a time and a reason";
            return false;
        }
        restart.reason = reason->get<std::string>();
        read.restarted = restart;
    }
    const auto days = root.find("days");
    if (days == root.end() || !days->is_object()) {
        error = "it has no days object";
        return false;
    }
    // Each day is a pair in fixed order, import then export: [3600, 0] is 3600 J imported and none
    // exported. The size is tested before the elements are indexed, and one bad day refuses the
    // whole text.
    for (const auto& [key, value] : days->items()) {
        const std::optional<LocalDay> day = parseDayText(key);
        DailyEnergy energy;
        if (!day || !value.is_array() || value.size() != 2 ||
            !readNumber(value[0], false, energy.importJ) ||
            !readNumber(value[1], false, energy.exportJ)) {
            error = "day " + toolkit::quoted(key) + " is not a date with two numbers of 0 or more";
            return false;
        }
        counter.days[*day] = energy;
    }
    // More days than are kept is no damage: entries are dropped from the front until kEnergyDays
    // remain.
    while (counter.days.size() > kEnergyDays) {
        counter.days.erase(counter.days.begin());
    }
    state = std::move(read);
    return true;
}

std::string damagedPathOf(const std::string& path, std::int64_t nowMs) {
    // The stamp is in UTC with milliseconds dropped. For nowMs 90061000 the seconds are 90061;
    // flooring to days leaves 1 day and 3661 s, which gives "19700102T010101Z".
    const std::chrono::sys_seconds at{std::chrono::seconds{nowMs / 1000}};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return path + ".damaged-" + stamp;
}

bool loadEnergyState(const std::string& path, std::string_view analyzer, std::int64_t nowMs,
                     EnergyState& state, std::string& note, std::string& error) {
    // Set first so that a missing file needs nothing more: the caller gets zero counters that
    // count from nowMs.
    state = EnergyState{};
    state.counter.sinceMs = nowMs;
    note.clear();
    std::string text;
    std::string why;
    const toolkit::ReadOutcome read = toolkit::readSmallFile(path, kMaxEnergyStateBytes, text, why);
    if (read == toolkit::ReadOutcome::Missing) {
        return true;
    }
    // The file is neither renamed nor replaced here, so a later start can still read it.
    if (read == toolkit::ReadOutcome::Failed) {
        error = why;
        return false;
    }
    // An outcome other than Read skips the parse and falls through to setting the file aside, with
    // why as readSmallFile left it; otherwise why comes from the parser.
    if (read == toolkit::ReadOutcome::Read && parseEnergyState(text, analyzer, state, why)) {
        return true;
    }
    state = EnergyState{};
    state.counter.sinceMs = nowMs;
    const std::string aside = damagedPathOf(path, nowMs);
    std::string renameError;
    // The rename must succeed before a fresh state is reported. Otherwise the caller could go on
    // and save over the only copy of the damaged file.
    if (!toolkit::renameFile(path, aside, renameError)) {
        error = "the energy state " + toolkit::quoted(path) + " is damaged (" + why +
                ") and cannot be set aside: " + renameError;
        return false;
    }
    const std::string reason =
        "the energy state file was damaged (" + why + "); set aside as " + toolkit::quoted(aside);
    // Kept in the state as well as in note, so that energyStateText writes the reason out and it
    // outlasts this run.
    state.restarted = EnergyRestart{nowMs, reason};
    note = reason + "; counting starts afresh";
    return true;
}

} // namespace kelvane::agent
