/*
 * Numbers the saves of one analyzer's energy and tracks which of them are durable. count() marks a
 * day as unsaved, takeSave() packs the totals and the unsaved days under the next sequence, and
 * durable() clears the days that sequence covers. ShownEnergy::apply merges such a save into what
 * clients see.
 */
#include "agent/energy_keeping.h"

#include "agent/energy_record.h"

#include <algorithm>

namespace kelvane::agent {

void ShownEnergy::apply(const EnergySave& save) {
    // A repeated or older save is ignored, so the shown energy does not step back.
    if (save.sequence <= durableSequence) {
        return;
    }
    durableSequence = save.sequence;
    status = save.status;
    // A save holds only changed days; the others keep the values already shown.
    for (const auto& [day, energy] : save.days) {
        days[day] = energy;
    }
    while (days.size() > kEnergyDays) {
        days.erase(days.begin());
    }
}

EnergyKeeping::EnergyKeeping(std::string analyzer, EnergyState loaded, bool persistent,
                             std::int64_t stateIntervalMs, std::int64_t nowMs)
    : analyzer_(std::move(analyzer)), state_(std::move(loaded)), persistent_(persistent),
      intervalMs_(stateIntervalMs), lastSaveMs_(nowMs) {}

EnergyStatus EnergyKeeping::status() const {
    const EnergyCounter& counter = state_.counter;
    EnergyStatus energy;
    energy.sinceMs = counter.sinceMs;
    energy.importJ = counter.importJ;
    energy.exportJ = counter.exportJ;
    energy.gapSeconds = counter.gapSeconds;
    if (!counter.days.empty()) {
        energy.lastDay = counter.days.rbegin()->first;
        energy.lastDayEnergy = counter.days.rbegin()->second;
    }
    energy.persistent = persistent_;
    energy.restarted = state_.restarted;
    return energy;
}

ShownEnergy EnergyKeeping::shownAtStart() const {
    ShownEnergy shown;
    shown.status = status();
    shown.days = state_.counter.days;
    return shown;
}

void EnergyKeeping::count(std::int64_t epochMs, LocalDay day, const PhaseValues& watts,
                          double freshWindowSeconds) {
    addReadout(state_.counter, epochMs, day, watts, freshWindowSeconds);
    changed_ = true;
    const auto known = std::find_if(unsavedDays_.begin(), unsavedDays_.end(),
                                    [day](const auto& entry) { return entry.first == day; });
    if (known == unsavedDays_.end()) {
        // Stamped with the number the next save will get. If save 4 is still being written when
        // the day is counted into again, the stamp becomes 5 and durable(4) leaves the day listed.
        unsavedDays_.emplace_back(day, sequence_ + 1);
    } else {
        known->second = sequence_ + 1;
    }
}

bool EnergyKeeping::saveDue(std::int64_t nowMs) const {
    // The interval runs from takeSave, not from durable, so a persistent save that failed is
    // repeated only after a full interval.
    return unsaved() && (!persistent_ || sequence_ == 0 || nowMs - lastSaveMs_ >= intervalMs_);
}

EnergySave EnergyKeeping::takeSave(std::int64_t nowMs) {
    EnergySave save;
    save.sequence = ++sequence_;
    if (persistent_) {
        save.record = energyRecord(analyzer_, state_);
    }
    save.status = status();
    for (auto& [day, sequence] : unsavedDays_) {
        // Days from a save never confirmed are still listed, so they travel again in this one.
        sequence = save.sequence;
        const auto found = state_.counter.days.find(day);
        // A listed day may have no entry: a first readout or a gap adds none.
        if (found != state_.counter.days.end()) {
            save.days.emplace_back(day, found->second);
        }
    }
    changed_ = false;
    lastSaveMs_ = nowMs;
    if (!persistent_) {
        // With no file there is no write to wait for, so the save counts as durable at once.
        durable(save.sequence);
    }
    return save;
}

void EnergyKeeping::durable(std::uint64_t sequence) {
    // A late confirmation of an older save must not lower the mark.
    durable_ = std::max(durable_, sequence);
    std::erase_if(unsavedDays_, [this](const auto& entry) { return entry.second <= durable_; });
}

} // namespace kelvane::agent
