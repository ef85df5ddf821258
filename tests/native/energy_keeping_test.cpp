// The keeping of an analyzer's energy apart from threads: the binary record read back exactly and
// refused when it is not whole; the store that reads the newest save, continues the file of
// earlier versions and sets aside what it cannot take; the keeping that saves once per state
// interval and shows only what a save made durable, so that a crash after any readout never shows
// less than before and books the lost counting as a gap.
#include "agent/energy_keeping.h"
#include "agent/energy_record.h"
#include "agent/energy_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvane::test {
namespace {

using agent::EnergyState;

// Builds a state with every part filled. Values such as 0.1, 1.0 / 3 and 1.0 / 7 have no exact
// binary form, so a record that rounded them would fail the exact comparisons in expectSame. The
// days run without a hole from day 20000, which is 2024-10-04 counted from 1970-01-01.
EnergyState sampleState(std::size_t days) {
    EnergyState state;
    state.counter.sinceMs = 1'766'000'000'123;
    state.counter.importJ = {0.1, 12345.5, 3600.000000001, 1e12};
    state.counter.exportJ = {0, 2.5, 0, 1.0 / 3};
    state.counter.gapSeconds = 42.75;
    state.counter.lastMs = 1'766'000'100'000;
    state.counter.lastWatts = {-12.5, 0, 3, 1e6};
    for (std::size_t day = 0; day < days; ++day) {
        state.counter.days[20000 + static_cast<agent::LocalDay>(day)] = {day * 0.1, 1.0 / 7};
    }
    state.restarted = agent::EnergyRestart{1'766'000'000'123, "a \"quoted\" reason"};
    return state;
}

// Compares doubles with EXPECT_EQ on purpose: a restart has to continue from the very same bits.
// An ASSERT in here leaves only this helper, and the calling test runs on.
void expectSame(const EnergyState& read, const EnergyState& state) {
    EXPECT_EQ(read.counter.sinceMs, state.counter.sinceMs);
    EXPECT_EQ(read.counter.importJ, state.counter.importJ);
    EXPECT_EQ(read.counter.exportJ, state.counter.exportJ);
    EXPECT_EQ(read.counter.gapSeconds, state.counter.gapSeconds);
    EXPECT_EQ(read.counter.lastMs, state.counter.lastMs);
    EXPECT_EQ(read.counter.lastWatts, state.counter.lastWatts);
    // Equal sizes plus every expected day found in read mean that read holds no extra day either.
    ASSERT_EQ(read.counter.days.size(), state.counter.days.size());
    for (const auto& [day, energy] : state.counter.days) {
        EXPECT_EQ(read.counter.days.at(day).importJ, energy.importJ);
        EXPECT_EQ(read.counter.days.at(day).exportJ, energy.exportJ);
    }
    // Both must agree on having a restart before either optional is dereferenced below.
    ASSERT_EQ(read.restarted.has_value(), state.restarted.has_value());
    if (read.restarted) {
        EXPECT_EQ(read.restarted->atMs, state.restarted->atMs);
        EXPECT_EQ(read.restarted->reason, state.restarted->reason);
    }
}

// Takes the longest name, the most days and an overlong reason together, so that
// kMaxEnergyRecordBytes is proved to be the exact size of the largest record and not just a bound
// above it.
TEST(EnergyRecord, ReadsBackExactlyAndFitsFourHundredDays) {
    EnergyState full = sampleState(agent::kEnergyDays);
    full.restarted->reason = std::string(5000, 'r');
    const std::string longest = std::string(64, 'n');
    const std::string record = agent::energyRecord(longest, full);
    EXPECT_EQ(record.size(), agent::kMaxEnergyRecordBytes);
    EnergyState read;
    std::string error;
    ASSERT_TRUE(agent::parseEnergyRecord(record, longest, read, error)) << error;
    // The 5000-byte reason comes back cut to its limit, so the expected state is cut the same way
    // before comparing.
    full.restarted->reason.resize(agent::kMaxRestartReasonBytes);
    expectSame(read, full);

    // read still holds the full state from above. Parsing a record without days, last readout or
    // restart must clear those leftovers, not merge into them.
    EnergyState fresh;
    fresh.counter.sinceMs = 5;
    ASSERT_TRUE(agent::parseEnergyRecord(agent::energyRecord("a1", fresh), "a1", read, error));
    expectSame(read, fresh);
}

TEST(EnergyRecord, RefusesWhatIsNotThisAnalyzersWholeState) {
    const std::string good = agent::energyRecord("a1", sampleState(3));
    EnergyState read;
    std::string error;
    // Every proper prefix, from the empty string to one byte short, has to be refused, wherever in
    // a field the cut falls.
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_FALSE(agent::parseEnergyRecord(good.substr(0, length), "a1", read, error)) << length;
    }
    // Overwrites bytes in a copy of good and keeps its length, so a refusal comes from the content
    // and not from a wrong size.
    const auto changed = [&](std::size_t at, std::string bytes) {
        std::string record = good;
        return record.replace(at, bytes.size(), bytes);
    };
    // Offset 12, where the import counters begin; import + 8 in the cases is therefore the second
    // of them. Byte 3 is the last character of the name, which turns a1 into a2.
    const std::size_t import = 2 + 2 + 8; // version, name, since_ms
    // The record ends with its days, 20 bytes each: a 4-byte day number and two 8-byte doubles.
    // days + 20 is thus the number of the second day; the case sets it from 20001 to 20000
    // (0x4e20, lowest byte first), the same as the first.
    const std::size_t days = good.size() - 3 * 20;
    // Doubles in IEEE 754 form, lowest byte first. The explicit length is needed because the
    // leading zero bytes would otherwise end the string at once.
    const std::string minusOne("\x00\x00\x00\x00\x00\x00\xf0\xbf", 8);
    const std::string infinity("\x00\x00\x00\x00\x00\x00\xf0\x7f", 8);
    struct Case {
        std::string record;
        const char* expected;
    };
    const Case cases[] = {
        {changed(0, "\x02"), "not a version 1"},
        {changed(3, "2"), "not the state of analyzer a1"},
        {changed(import + 8, minusOne), "a counter is not a number of 0 or more"},
        {changed(import + 8, infinity), "a counter"},
        {changed(days + 20, std::string("\x20\x4e\x00\x00", 4)), "day 2024-10-04 is out of order"},
        {good + "x", "bytes after its days"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(agent::parseEnergyRecord(c.record, "a1", read, error)) << c.expected;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// The store's state of analyzer a1 in folder at nowMs; nothing when it cannot be opened.
std::unique_ptr<agent::EnergyStore> openStore(const TempDir& dir, std::int64_t nowMs,
                                              EnergyState& state, std::string& note) {
    std::string error;
    auto store = agent::EnergyStore::open(dir.path(), "a1", nowMs, state, note, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// Walks one folder through the life of the file, so the steps depend on their order: each one
// opens what the step before left behind.
TEST(EnergyStore, StartsContinuesUpgradesAndSetsAsideWhatItCannotTake) {
    const TempDir dir("energy-store");
    const std::string path = dir.file("a1.energy");
    EnergyState state;
    std::string note;
    {
        // With no file in the folder, counting begins at nowMs without a note, and the file is
        // already there before any save. The block closes this store before the next one opens the
        // file.
        auto store = openStore(dir, 5000, state, note);
        EXPECT_EQ(state.counter.sinceMs, 5000);
        EXPECT_TRUE(note.empty());
        EXPECT_TRUE(std::filesystem::exists(path));
        std::string error;
        ASSERT_TRUE(store->save(agent::energyRecord("a1", sampleState(2)), error)) << error;
    }
    // The saved start time wins over the 9000 passed in; nowMs only matters when there is nothing
    // to continue.
    openStore(dir, 9000, state, note);
    expectSame(state, sampleState(2));

    // An upgrade: the earlier versions' file continues every counter and is gone after the first
    // save; until then it stays, whatever became of the new file.
    std::filesystem::remove(path);
    const std::string earlier = dir.file("a1.energy.json");
    dir.write("a1.energy.json", agent::energyStateText("a1", sampleState(400)));
    {
        auto store = openStore(dir, 9000, state, note);
        expectSame(state, sampleState(400));
        EXPECT_TRUE(std::filesystem::exists(earlier));
        // The same bytes are set aside as damaged further down. Here they cost nothing, because
        // the earlier versions' file is still there to read from.
        dir.write("a1.energy", std::string(3000, 'x')); // a first save torn
        store = openStore(dir, 9000, state, note);
        expectSame(state, sampleState(400));
        std::string error;
        // Only this save makes the earlier file superfluous. Were it removed on opening, the torn
        // write above would have lost all 400 days.
        ASSERT_TRUE(store->save(agent::energyRecord("a1", state), error)) << error;
        EXPECT_FALSE(std::filesystem::exists(earlier));
    }
    openStore(dir, 9000, state, note);
    expectSame(state, sampleState(400));

    // What cannot be this analyzer's state is set aside, and the counting starts afresh, marked.
    struct Case {
        const char* what;
        std::string bytes;
        const char* expected;
    };
    // A properly framed save of another analyzer, so it is the name inside the record that gets it
    // refused and not a broken frame.
    const std::string others = toolkit::slotFrame(1, agent::energyRecord("b2", sampleState(1)));
    const Case cases[] = {
        {"another analyzer's", others, "not the state of analyzer a1"},
        {"no whole save", std::string(3000, 'x'), "holds no whole save"},
    };
    const std::int64_t now = 1'798'156'799'000; // 2026-12-24T23:59:59Z
    for (const Case& c : cases) {
        dir.write("a1.energy", c.bytes);
        auto store = openStore(dir, now, state, note);
        EXPECT_EQ(state.counter.sinceMs, now) << c.what;
        EXPECT_EQ(state.counter.importJ, agent::PhaseValues{}) << c.what;
        ASSERT_TRUE(state.restarted) << c.what;
        EXPECT_NE(note.find(c.expected), std::string::npos) << note;
        // The name carries the nowMs given to open, in UTC, so it can be foretold here.
        const std::string aside = path + ".damaged-20261224T235959Z";
        EXPECT_NE(note.find(aside), std::string::npos) << note;
        EXPECT_TRUE(std::filesystem::exists(aside)) << c.what;
        EXPECT_TRUE(std::filesystem::exists(path)) << c.what; // made anew
        // Both cases run at the same now and so use the same name; left in place, this file would
        // satisfy the next case's check by itself.
        std::filesystem::remove(aside);
    }
}

constexpr double kWindow = 30; // seconds of pause bridged
// Three phases and, at index 3, their sum: 100 + 200 + 300 = 600 W. Ten seconds at that power add
// 6000 J to importJ[3].
constexpr agent::PhaseValues kWatts{100, 200, 300, 600};

TEST(EnergyKeeping, SavesOncePerIntervalAndShowsOnlyWhatIsDurable) {
    EnergyState loaded;
    loaded.counter.sinceMs = 0;
    agent::EnergyKeeping keeping("a1", loaded, true, 60'000, 0);
    agent::ShownEnergy shown = keeping.shownAtStart();
    std::vector<agent::EnergySave> saves;
    // A readout every 10 s for five minutes: the first saved at once, then one save a minute.
    for (std::int64_t at = 0; at <= 300'000; at += 10'000) {
        keeping.count(at, 1, kWatts, kWindow);
        if (keeping.saveDue(at)) {
            saves.push_back(keeping.takeSave(at));
        }
    }
    // Saves fall at 0, 60, 120, 180, 240 and 300 s. None has been reported durable yet, which does
    // not hold up the later ones.
    ASSERT_EQ(saves.size(), 6u);
    EXPECT_EQ(shown.status.importJ[3], 0) << "shown before it was saved";
    for (const agent::EnergySave& save : saves) {
        shown.apply(save);
        keeping.durable(save.sequence);
    }
    // The first readout has nothing before it to count from, so 31 readouts give 30 steps of 10 s:
    // 600 W for 300 s is 180000 J, all on day 1.
    EXPECT_EQ(shown.status.importJ[3], 600.0 * 300);
    EXPECT_EQ(shown.days.at(1).importJ, 600.0 * 300);
    EXPECT_TRUE(shown.status.persistent);
    EXPECT_FALSE(keeping.unsaved());
    // A late save never takes the shown back.
    shown.apply(saves.front());
    // The save from second 0 holds 0 J; applying it after the newest must leave the total at
    // 180000 J.
    EXPECT_EQ(shown.status.importJ[3], 600.0 * 300);
}

TEST(EnergyKeeping, AFailedSaveIsCarriedIntoTheNextAndADayIsNeverLost) {
    EnergyState loaded;
    agent::EnergyKeeping keeping("a1", loaded, true, 0, 0);
    agent::ShownEnergy shown = keeping.shownAtStart();
    keeping.count(0, 1, kWatts, kWindow);
    keeping.count(10'000, 1, kWatts, kWindow);
    // Neither applied nor reported durable, as when its write failed. Day 1 must stay marked for
    // saving until a later save that holds it is durable.
    const agent::EnergySave lost = keeping.takeSave(10'000); // day 1 in it, never durable
    EXPECT_TRUE(keeping.unsaved());
    EXPECT_TRUE(keeping.saveDue(10'000));
    keeping.count(20'000, 2, kWatts, kWindow);
    const agent::EnergySave next = keeping.takeSave(20'000);
    // Day 1 from the lost save and day 2. The 10 s up to the readout at 20 s are booked on the day
    // passed with that readout, which gives each day 6000 J.
    ASSERT_EQ(next.days.size(), 2u);
    shown.apply(next);
    keeping.durable(next.sequence);
    EXPECT_EQ(shown.days.at(1).importJ, 6000);
    EXPECT_EQ(shown.days.at(2).importJ, 6000);
    keeping.count(30'000, 2, kWatts, kWindow);
    EXPECT_EQ(keeping.takeSave(30'000).days.size(), 1u) << "day 1 was durable already";
}

TEST(EnergyKeeping, ACrashAfterAnyReadoutNeverShowsLessAndBooksTheLostTimeAsAGap) {
    for (std::int64_t crashAt = 10'000; crashAt <= 200'000; crashAt += 10'000) {
        agent::EnergyKeeping keeping("a1", EnergyState{}, true, 60'000, 0);
        agent::ShownEnergy shown = keeping.shownAtStart();
        // Stands for the file's content. It starts as the record of an empty state, so there is
        // something to restart from whatever the crash time.
        std::string durable = agent::energyRecord("a1", keeping.counted());
        for (std::int64_t at = 0; at <= crashAt; at += 10'000) {
            keeping.count(at, 1, kWatts, kWindow);
            if (keeping.saveDue(at)) {
                const agent::EnergySave save = keeping.takeSave(at);
                // The order matters: the record is kept before the shown values change, so at no
                // moment is more shown than the file can give back.
                durable = save.record; // on the disk, then shown
                shown.apply(save);
            }
        }
        // Killed: the next start counts on from the file, 20 s after the last readout.
        EnergyState back;
        std::string error;
        ASSERT_TRUE(agent::parseEnergyRecord(durable, "a1", back, error)) << error;
        EXPECT_GE(back.counter.importJ[3], shown.status.importJ[3]) << crashAt;
        agent::EnergyKeeping restarted("a1", back, true, 60'000, 0);
        const std::int64_t lostFrom = back.counter.lastMs.value_or(0);
        restarted.count(crashAt + 20'000, 1, kWatts, kWindow);
        const EnergyState& after = restarted.counted();
        // At a constant 600 W, joules / 600 are the seconds counted, and with the gap they must
        // make up all the time since 0. For a crash at 100 s the last save is from 60 s: 60 s
        // counted, then 60 s of gap up to the restart at 120 s.
        const double countedSeconds = after.counter.importJ[3] / 600 + after.counter.gapSeconds;
        EXPECT_DOUBLE_EQ(countedSeconds, (crashAt + 20'000) / 1000.0) << crashAt;
        // A pause longer than the window adds no energy. After a crash at 60 s the pause is only
        // 20 s, so this check is passed over, while the sum above must still hold.
        if (crashAt + 20'000 - lostFrom > kWindow * 1000) {
            EXPECT_EQ(after.counter.importJ[3], back.counter.importJ[3]) << crashAt;
        }
    }
}

TEST(EnergyKeeping, InMemoryEveryReadoutIsShownAtOnce) {
    agent::EnergyKeeping keeping("a1", EnergyState{}, false, 60'000, 0);
    keeping.count(0, 1, kWatts, kWindow);
    keeping.count(10'000, 1, kWatts, kWindow);
    ASSERT_TRUE(keeping.saveDue(10'000));
    const agent::EnergySave save = keeping.takeSave(10'000);
    // Without persistence there is nothing to write, so the save carries only values to show, and
    // nothing stays unsaved although durable is never called.
    EXPECT_TRUE(save.record.empty());
    EXPECT_FALSE(save.status.persistent);
    EXPECT_EQ(save.status.importJ[3], 6000);
    EXPECT_FALSE(keeping.unsaved());
}

} // namespace
} // namespace kelvane::test
