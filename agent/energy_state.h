// The energy state of one analyzer as a file of its own in the state folder, NAME.energy.json:
// the counters, the last readout taken in and the daily energy, rewritten durably after every
// readout that changed them. Whatever the file holds was made durable before any client saw it,
// so counting on from it never goes back. A file that cannot be taken for this analyzer's state
// is set aside under another name and counting starts afresh, marked as such; it never stops
// the agent.
#pragma once

#include "agent/energy_counter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::agent {

// Why the counting began afresh, when it did for a reason worth showing.
struct EnergyRestart {
    std::int64_t atMs = 0;
    std::string reason;
};

struct EnergyState {
    EnergyCounter counter;
    std::optional<EnergyRestart> restarted;
};

// A state file is far smaller than this (400 days take some 25 KB); a larger one is damaged.
inline constexpr std::size_t kMaxEnergyStateBytes = 1 << 20;

std::string energyStatePath(const std::string& folder, std::string_view analyzer);

// The file's text: JSON, numbers exactly as kept.
std::string energyStateText(std::string_view analyzer, const EnergyState& state);
// The state in text, or false with error saying what is wrong with it (not JSON, another
// format, another analyzer's, a missing, negative or non-finite counter, a bad day).
bool parseEnergyState(std::string_view text, std::string_view analyzer, EnergyState& state,
                      std::string& error);

// The state at start, from the file at path: a missing file starts counting at nowMs; a damaged
// one is renamed to damagedPathOf(path, nowMs) and counting starts afresh with restarted set,
// and note says so. False only when the file is there but cannot be read (the counters must not
// start again from 0 over a file that may be sound), with error set.
bool loadEnergyState(const std::string& path, std::string_view analyzer, std::int64_t nowMs,
                     EnergyState& state, std::string& note, std::string& error);
// Where a damaged state file is set aside: PATH.damaged-YYYYMMDDTHHMMSSZ.
std::string damagedPathOf(const std::string& path, std::int64_t nowMs);

} // namespace kelvane::agent
