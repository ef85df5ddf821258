/*
 * Converts an EnergyState to a compact binary record and back. Writer appends fields and Reader
 * takes them in the same order, with no tags between them, so energyRecord and parseEnergyRecord
 * must change together, and the version with them. Reader remembers the first short read, which
 * lets the parser read a run of fields and check once. Parsing fills a separate state and hands it
 * over only when the whole record has passed.
 */
#include "agent/energy_record.h"

#include <cmath>
#include <cstring>

namespace kelvane::agent {

namespace {

constexpr std::uint8_t kVersion = 1;

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}
    void integer(std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            // Lowest byte first whatever the machine's own order: 258 in two bytes is written as
            // 2, 1.
            out_ += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    }
    void number(double value) {
        std::uint64_t bits = 0;
        // Copies the bits rather than formatting the number, so a double comes back exactly as it
        // was.
        std::memcpy(&bits, &value, sizeof bits);
        integer(bits, 8);
    }
    void phases(const PhaseValues& values) {
        for (const double value : values) {
            number(value);
        }
    }
    void text(std::string_view value, std::size_t lengthBytes) {
        // The length has to fit its prefix, at most 255 for one byte: higher bits are dropped
        // while the text is still written whole, which would shift every later field.
        integer(value.size(), lengthBytes);
        out_ += value;
    }

  private:
    std::string& out_;
};

// Reads in order; once short, every further read gives 0 and whole() is false.
class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    std::uint64_t integer(std::size_t bytes) {
        // at_ never passes the end, so the subtraction cannot wrap, whereas adding a large length
        // to at_ could.
        if (in_.size() - at_ < bytes || !whole_) {
            whole_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i]))
                     << (8 * i);
        }
        at_ += bytes;
        return value;
    }
    std::int64_t signedInteger(std::size_t bytes) {
        const std::uint64_t value = integer(bytes);
        // Moves the field's top bit to bit 63 so that shifting back extends the sign: four bytes
        // of 0xff give -1. bytes must be 1 to 8, as 0 would shift by 64.
        const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
        return static_cast<std::int64_t>(value << shift) >> shift;
    }
    double number() {
        const std::uint64_t bits = integer(8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    void phases(PhaseValues& values) {
        for (double& value : values) {
            value = number();
        }
    }
    std::string text(std::size_t lengthBytes) {
        const std::size_t length = static_cast<std::size_t>(integer(lengthBytes));
        // The length comes from the record itself, so it is checked against the bytes left before
        // the text is taken.
        if (in_.size() - at_ < length || !whole_) {
            whole_ = false;
            return {};
        }
        std::string value(in_.substr(at_, length));
        at_ += length;
        return value;
    }
    bool whole() const { return whole_; }
    bool atEnd() const { return at_ == in_.size(); }

  private:
    std::string_view in_;
    std::size_t at_ = 0;
    bool whole_ = true;
};

bool counts(double value) {
    // Refuses NaN and infinity as well as negatives.
    return std::isfinite(value) && value >= 0;
}

bool allCount(const PhaseValues& values) {
    for (const double value : values) {
        if (!counts(value)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string energyRecordPath(const std::string& folder, std::string_view analyzer) {
    return folder + "/" + std::string(analyzer) + ".energy";
}

std::string energyRecord(std::string_view analyzer, const EnergyState& state) {
    const EnergyCounter& counter = state.counter;
    std::string record;
    // A day takes 20 bytes: 4 for its number and 8 for each energy.
    record.reserve(256 + counter.days.size() * 20);
    Writer out(record);
    out.integer(kVersion, 1);
    out.text(analyzer, 1);
    out.integer(static_cast<std::uint64_t>(counter.sinceMs), 8);
    out.phases(counter.importJ);
    out.phases(counter.exportJ);
    out.number(counter.gapSeconds);
    // The time is written even when absent, as 0, to keep the layout the same; this flag tells a
    // missing time from a real 0.
    out.integer(counter.lastMs ? 1 : 0, 1);
    out.integer(static_cast<std::uint64_t>(counter.lastMs.value_or(0)), 8);
    out.phases(counter.lastWatts);
    out.integer(state.restarted ? 1 : 0, 1);
    out.integer(static_cast<std::uint64_t>(state.restarted ? state.restarted->atMs : 0), 8);
    out.text(state.restarted
                 ? std::string_view(state.restarted->reason).substr(0, kMaxRestartReasonBytes)
                 : std::string_view(),
             2);
    // The newest kEnergyDays, as the counter keeps no more.
    auto day = counter.days.begin();
    // Skips the oldest surplus: with 402 days held, the first 2 are left out.
    std::advance(day, counter.days.size() > kEnergyDays ? counter.days.size() - kEnergyDays : 0);
    out.integer(static_cast<std::uint64_t>(std::distance(day, counter.days.end())), 2);
    for (; day != counter.days.end(); ++day) {
        // A day before 1970 is negative; its four bytes are restored by signedInteger(4).
        out.integer(static_cast<std::uint32_t>(day->first), 4);
        out.number(day->second.importJ);
        out.number(day->second.exportJ);
    }
    return record;
}

bool parseEnergyRecord(std::string_view record, std::string_view analyzer, EnergyState& state,
                       std::string& error) {
    Reader in(record);
    if (in.integer(1) != kVersion) {
        error = "it is not a version " + std::to_string(kVersion) + " energy record";
        return false;
    }
    if (in.text(1) != analyzer) {
        error = "it is not the state of analyzer " + std::string(analyzer);
        return false;
    }
    // Filled apart from the caller's state, which stays untouched on every return of false.
    EnergyState read;
    EnergyCounter& counter = read.counter;
    counter.sinceMs = in.signedInteger(8);
    in.phases(counter.importJ);
    in.phases(counter.exportJ);
    counter.gapSeconds = in.number();
    const bool hasLast = in.integer(1) != 0;
    const std::int64_t lastMs = in.signedInteger(8);
    // The time has been read either way, since the fields after it depend on the position.
    if (hasLast) {
        counter.lastMs = lastMs;
    }
    in.phases(counter.lastWatts);
    const bool restarted = in.integer(1) != 0;
    EnergyRestart restart;
    restart.atMs = in.signedInteger(8);
    restart.reason = in.text(2);
    if (restarted) {
        read.restarted = restart;
    }
    const std::size_t days = static_cast<std::size_t>(in.integer(2));
    // One check covers all the reads above, as a short read stays recorded. It must come before
    // the values are judged, because missing fields read as 0 and would pass.
    if (!in.whole() || days > kEnergyDays) {
        error = "it is cut short";
        return false;
    }
    if (!allCount(counter.importJ) || !allCount(counter.exportJ) || !counts(counter.gapSeconds)) {
        error = "a counter is not a number of 0 or more";
        return false;
    }
    for (const double watts : counter.lastWatts) {
        // Power may be negative while exporting, so only finiteness is required here, unlike for
        // the counters.
        if (!std::isfinite(watts)) {
            error = "a last power is not a number";
            return false;
        }
    }
    for (std::size_t i = 0; i < days; ++i) {
        const auto day = static_cast<LocalDay>(in.signedInteger(4));
        DailyEnergy energy;
        energy.importJ = in.number();
        energy.exportJ = in.number();
        // Tested for each day before it is stored, or a cut record would add a day of zeros.
        if (!in.whole()) {
            error = "it is cut short";
            return false;
        }
        // Days must rise strictly, so a duplicate is refused too. This also makes the end of the
        // map the right hint for the insertion below.
        if (!counts(energy.importJ) || !counts(energy.exportJ) ||
            (!counter.days.empty() && day <= counter.days.rbegin()->first)) {
            error = "day " + dayText(day) + " is out of order or not two numbers of 0 or more";
            return false;
        }
        counter.days.emplace_hint(counter.days.end(), day, energy);
    }
    // Leftover bytes mean the day count and the record's length disagree, so nothing of it is
    // taken.
    if (!in.atEnd()) {
        error = "it has bytes after its days";
        return false;
    }
    state = std::move(read);
    return true;
}

} // namespace kelvane::agent
