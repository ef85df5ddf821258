/*
 * Opens an analyzer's slot file, works out which state to count on from, and then saves records
 * into that file. open prefers the slot file's whole save, falls back to the earlier JSON file,
 * and sets a damaged slot file aside before opening a new one. The earlier file's path travels
 * with the store until the first successful save, which removes that file.
 */
#include "agent/energy_store.h"

#include "agent/energy_record.h"
#include "toolkit/argument_values.h"
#include "toolkit/durable_file.h"

#include <cstdio>
#include <filesystem>

namespace kelvane::agent {

namespace {

// Sets path aside as damaged for why; the note, or false with error set.
bool setAside(const std::string& path, const std::string& why, std::int64_t nowMs,
              EnergyState& state, std::string& note, std::string& error) {
    const std::string aside = damagedPathOf(path, nowMs);
    std::string renameError;
    if (!toolkit::renameFile(path, aside, renameError)) {
        error = "the energy state " + toolkit::quoted(path) + " is damaged (" + why +
                ") and cannot be set aside: " + renameError;
        return false;
    }
    // Reset only after the rename: when that fails, state is still as the caller passed it.
    state = EnergyState{};
    state.counter.sinceMs = nowMs;
    const std::string reason =
        "the energy state file was damaged (" + why + "); set aside as " + toolkit::quoted(aside);
    state.restarted = EnergyRestart{nowMs, reason};
    note = reason + "; counting starts afresh";
    return true;
}

} // namespace

EnergyStore::EnergyStore(std::unique_ptr<toolkit::SlotFile> file, std::string earlierPath)
    : file_(std::move(file)), earlierPath_(std::move(earlierPath)) {}

std::unique_ptr<EnergyStore> EnergyStore::open(const std::string& folder, std::string_view analyzer,
                                               std::int64_t nowMs, EnergyState& state,
                                               std::string& note, std::string& error) {
    state = EnergyState{};
    state.counter.sinceMs = nowMs;
    note.clear();
    const std::string path = energyRecordPath(folder, analyzer);
    const std::string earlier = energyStatePath(folder, analyzer);
    toolkit::SlotContents contents;
    auto file = toolkit::SlotFile::open(path, kMaxEnergyRecordBytes, contents, error);
    if (file == nullptr) {
        return nullptr;
    }
    if (contents.whole) {
        std::string why;
        if (parseEnergyRecord(contents.record, analyzer, state, why)) {
            // The earlier path is passed on here too: if the agent stopped between a first save
            // and the removal, the next save removes the leftover.
            return std::unique_ptr<EnergyStore>(new EnergyStore(std::move(file), earlier));
        }
        // Closes the slot file before its path is renamed, and the null pointer tells the end of
        // this function to open a new one.
        file.reset();
        if (!setAside(path, why, nowMs, state, note, error)) {
            return nullptr;
        }
    } else {
        // No whole save yet: an upgrade (whose first save may not have lasted), or a new file.
        std::error_code ignored;
        // Looked up before loadEnergyState, which may rename that very file away. A lookup that
        // fails for another reason also counts as an upgrade, and the load then decides whether
        // the file can be read.
        const bool upgrade = std::filesystem::symlink_status(earlier, ignored).type() !=
                             std::filesystem::file_type::not_found;
        if (!loadEnergyState(earlier, analyzer, nowMs, state, note, error)) {
            return nullptr;
        }
        // Content without a whole save is damage only when there is no earlier file. In an upgrade
        // it is taken for a first save cut short, and the slot file stays in use.
        if (!contents.empty && !upgrade) {
            file.reset();
            if (!setAside(path, "it holds no whole save", nowMs, state, note, error)) {
                return nullptr;
            }
        }
    }
    if (file == nullptr) {
        file = toolkit::SlotFile::open(path, kMaxEnergyRecordBytes, contents, error);
        if (file == nullptr) {
            return nullptr;
        }
    }
    return std::unique_ptr<EnergyStore>(new EnergyStore(std::move(file), earlier));
}

bool EnergyStore::save(std::string_view record, std::string& error) {
    // The order matters: until the record is durable, the earlier file may be the only good copy
    // of the counters.
    if (!file_->save(record, error)) {
        return false;
    }
    if (!earlierPath_.empty()) {
        // Counting goes on from the slot file now; the old file would only mislead.
        std::error_code ignored;
        std::filesystem::remove(earlierPath_, ignored);
        // Cleared even if the removal failed, so it is tried once per open; the next open passes
        // the path in again.
        earlierPath_.clear();
    }
    return true;
}

} // namespace kelvane::agent
