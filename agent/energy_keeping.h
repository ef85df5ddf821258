// The keeping of one analyzer's energy, apart from threads and files: the counter taken on by
// each whole readout, a save due at most once per state interval (or after every readout), and
// what clients are shown, which a save advances only once it is durable. So the counters shown
// go forward in steps of at most the state interval, never ahead of the disk, and what a crash
// loses is the counting since the last durable save: the next readout after a restart is then
// further than the freshness window from the last one saved and its time is booked as a gap.
//
// The agent runs it so: the analyzer's thread calls count() on each whole readout and, when
// saveDue(), takeSave(); the state writer's thread makes the save's record durable and applies
// it to the analyzer's ShownEnergy, then hands its sequence back through durable().
#pragma once

#include "agent/energy_state.h"
#include "agent/whole_readout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::agent {

// One save: the record to make durable (empty when the state lives in memory only) and what
// clients may be shown once it is.
struct EnergySave {
    std::uint64_t sequence = 0;
    std::string record;
    EnergyStatus status;
    // The days that changed since the last durable save, at their values now.
    std::vector<std::pair<LocalDay, DailyEnergy>> days;
};

// The energy clients see: advanced only by durable saves.
struct ShownEnergy {
    EnergyStatus status;
    DailyEnergies days;
    std::uint64_t durableSequence = 0;
    void apply(const EnergySave& save);
};

class EnergyKeeping {
  public:
    // Counting on from loaded (as start found it, already durable); persistent: kept in a state
    // file, whose saves are due stateIntervalMs apart (0: after every readout), measured on
    // nowMs, a clock that never goes back.
    EnergyKeeping(std::string analyzer, EnergyState loaded, bool persistent,
                  std::int64_t stateIntervalMs, std::int64_t nowMs);

    // What clients may see at start.
    ShownEnergy shownAtStart() const;
    // Takes in a whole readout (see addReadout).
    void count(std::int64_t epochMs, LocalDay day, const PhaseValues& watts,
               double freshWindowSeconds);
    // Whether a save is due at nowMs: something is not durable yet (counted since the last save,
    // or a save that failed) and the state interval has passed (at once when the state lives in
    // memory only, and for the first readout, so that a crash from then on books the time it
    // loses as a gap).
    bool saveDue(std::int64_t nowMs) const;
    // Whether anything counted is not known to be durable.
    bool unsaved() const { return changed_ || sequence_ > durable_; }
    // The save of what is counted now; the next is due a state interval from nowMs.
    EnergySave takeSave(std::int64_t nowMs);
    // The save of sequence (and every earlier one) is durable.
    void durable(std::uint64_t sequence);

    const EnergyState& counted() const { return state_; }

  private:
    EnergyStatus status() const;

    std::string analyzer_;
    EnergyState state_;
    bool persistent_;
    std::int64_t intervalMs_;
    std::int64_t lastSaveMs_;
    bool changed_ = false;
    std::uint64_t sequence_ = 0;
    std::uint64_t durable_ = 0;
    // The days counted into since the last durable save, with the sequence of the save that
    // took them last.
    std::vector<std::pair<LocalDay, std::uint64_t>> unsavedDays_;
};

} // namespace kelvane::agent
