// Where one analyzer's energy state is kept: the slot file DIR/NAME.energy (energy_record.h),
// opened once at start and rewritten in place by every save. At start it is read back from its
// newest whole save; without one, from the state file of earlier versions, DIR/NAME.energy.json
// (energy_state.h), so that an upgrade continues every counter, and that file is removed once the
// first save is durable. A file that cannot be taken for this analyzer's state is set aside under
// another name and counting starts afresh, marked as such; it never stops the agent.
#pragma once

#include "agent/energy_state.h"
#include "toolkit/slot_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::agent {

class EnergyStore {
  public:
    // The store of analyzer in folder and the state it holds at nowMs; note says what is worth
    // telling (a file set aside). Nothing and error set when the state cannot be read or the
    // file cannot be kept (the counters must not start again from 0 over a file that may be
    // sound).
    static std::unique_ptr<EnergyStore> open(const std::string& folder, std::string_view analyzer,
                                             std::int64_t nowMs, EnergyState& state,
                                             std::string& note, std::string& error);
    // Makes record durable; false and error set when it is not (the last save stays).
    bool save(std::string_view record, std::string& error);
    const std::string& path() const { return file_->path(); }

  private:
    EnergyStore(std::unique_ptr<toolkit::SlotFile> file, std::string earlierPath);

    std::unique_ptr<toolkit::SlotFile> file_;
    std::string earlierPath_; // the earlier versions' file to remove after the first save
};

} // namespace kelvane::agent
