// The energy state of one analyzer as the record of its slot file (toolkit/slot_file.h),
// DIR/NAME.energy: the counters, the last readout taken in and the daily energy in a fixed binary
// layout (little-endian, numbers exactly as kept), small enough that 400 days fit a slot of
// three 4 KiB blocks. Version 1:
//   u8 version, u8 name length, name,
//   i64 since_ms, f64 import_j[4], f64 export_j[4], f64 gap_s,
//   u8 has_last, i64 last_ms, f64 last_w[4],
//   u8 restarted, i64 at_ms, u16 reason length, reason (at most kMaxRestartReasonBytes),
//   u16 days, days × (i32 local day, f64 import_j, f64 export_j), oldest first.
#pragma once

#include "agent/energy_state.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::agent {

inline constexpr std::size_t kMaxRestartReasonBytes = 1024;
// The largest record: a name of 64 bytes, the longest reason and 400 days.
inline constexpr std::size_t kMaxEnergyRecordBytes =
    2 + 64 + 8 + 9 * 8 + 1 + 8 + 4 * 8 + 1 + 8 + 2 + kMaxRestartReasonBytes + 2 + kEnergyDays * 20;

// The slot file's name: DIR/NAME.energy.
std::string energyRecordPath(const std::string& folder, std::string_view analyzer);

// The record of state (a longer restart reason is cut at kMaxRestartReasonBytes).
std::string energyRecord(std::string_view analyzer, const EnergyState& state);
// The state in record, or false with error saying what is wrong with it (another version,
// another analyzer's, cut short, a negative or non-finite counter, days out of order).
bool parseEnergyRecord(std::string_view record, std::string_view analyzer, EnergyState& state,
                       std::string& error);

} // namespace kelvane::agent
