// The agent's energy estimate and its state file: the trapezoids split at zero, gaps and clock
// steps that add nothing, local days, the file read back exactly, and damaged files set aside.
#include "agent/energy_counter.h"
#include "agent/energy_state.h"
#include "tests/support/image_values.h"
#include "tests/support/temp_dir.h"
#include "toolkit/durable_file.h"

#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace kelvane::test {
namespace {

using agent::EnergyCounter;
using agent::PhaseValues;

// Each case is a straight line from p0 to p1 watts over the given seconds, with the area above and
// below zero kept apart in joules. From 300 to -100 over 4 s the line crosses zero after 3 s, so
// it holds 300*3/2 = 450 above and 100*1/2 = 50 below. Netting them to 400 would lose the exported
// part. A duration of zero or less gives no area.
TEST(EnergyTrapezoid, SplitsAtTheZeroCrossing) {
    struct Case {
        double p0, p1, seconds, positive, negative;
    };
    const Case cases[] = {
        {100, 100, 10, 1000, 0}, {0, 200, 10, 1000, 0},   {-50, -150, 2, 0, 200},
        {300, -100, 4, 450, 50}, {-100, 300, 4, 450, 50}, {100, -100, 10, 250, 250},
        {0, 0, 10, 0, 0},        {100, 100, 0, 0, 0},     {100, 100, -1, 0, 0},
    };
    for (const Case& c : cases) {
        const agent::SignedArea area = agent::trapezoid(c.p0, c.p1, c.seconds);
        EXPECT_DOUBLE_EQ(area.positive, c.positive) << c.p0 << " to " << c.p1;
        EXPECT_DOUBLE_EQ(area.negative, c.negative) << c.p0 << " to " << c.p1;
    }
}

TEST(EnergyCounter, AddsWithinTheWindowAndCountsGaps) {
    EnergyCounter counter;
    // The order is l1, l2, l3, sum. The phases cancel to a sum of 0, so the test also shows that
    // each slot is integrated from its own power: l3 exports while the sum slot moves in neither
    // direction.
    const PhaseValues watts{100, 200, -300, 0};
    constexpr double kWindow = 30;
    // The first readout only starts the first trapezoid.
    auto step = agent::addReadout(counter, 1'000'000, 7, watts, kWindow);
    EXPECT_EQ(step.importJ, (PhaseValues{}));
    step = agent::addReadout(counter, 1'010'000, 7, watts, kWindow);
    // 10 s at 100 W and 200 W. The returned step holds only what this readout added; the running
    // totals stay in the counter.
    EXPECT_EQ(step.importJ, (PhaseValues{1000, 2000, 0, 0}));
    EXPECT_EQ(step.exportJ, (PhaseValues{0, 0, 3000, 0}));
    // Exactly at the window still counts; beyond it is a gap that adds nothing.
    agent::addReadout(counter, 1'040'000, 7, watts, kWindow);
    // 30.001 s after the previous readout, one millisecond past the window. The whole interval is
    // left out of the energy, not just the part beyond 30 s, and its full length is reported as
    // the gap.
    step = agent::addReadout(counter, 1'070'001, 7, watts, kWindow);
    EXPECT_EQ(step.importJ, (PhaseValues{}));
    EXPECT_DOUBLE_EQ(step.gapSeconds, 30.001);
    // A clock set back adds nothing and is no gap; the next trapezoid starts from there.
    step = agent::addReadout(counter, 1'050'000, 7, watts, kWindow);
    EXPECT_EQ(step.gapSeconds, 0);
    EXPECT_EQ(step.importJ, (PhaseValues{}));
    // One second after the set-back time, so this pair counts again. Had the counter kept
    // 1'070'001 as its last time, this readout would still lie in the past and add nothing.
    agent::addReadout(counter, 1'051'000, 8, watts, kWindow);

    // The counted intervals are 10 s, 30 s and 1 s, so l1 gets 100 * 41 = 4100 J, l2 8200 J and l3
    // 12300 J of export. The gap and the backward step are absent from all of them.
    EXPECT_EQ(counter.importJ, (PhaseValues{4100, 8200, 0, 0}));
    EXPECT_EQ(counter.exportJ, (PhaseValues{0, 0, 12300, 0}));
    EXPECT_DOUBLE_EQ(counter.gapSeconds, 30.001);
}

TEST(EnergyCounter, KeepsTheSumPerDayForFourHundredDays) {
    EnergyCounter counter;
    std::int64_t at = 0;
    // Two readouts per day, always 10 s apart, at 360 W on the sum. An interval whose ends fall on
    // different days goes wholly to the day of the later readout.
    for (agent::LocalDay day = 0; day < 410; ++day) {
        agent::addReadout(counter, at, day, {0, 0, 0, 360}, 30);
        at += 10'000; // 3600 J of the sum into each day but the first
        agent::addReadout(counter, at, day, {0, 0, 0, 360}, 30);
        at += 10'000;
    }
    // 410 days were fed in and the oldest are dropped first, which leaves days 10 to 409.
    EXPECT_EQ(counter.days.size(), agent::kEnergyDays);
    EXPECT_EQ(counter.days.begin()->first, 10);
    // The range ends at the day asked for, not at the last one stored. Days 410 and 411 have no
    // entry in the counter, yet they are listed, so a caller gets a row for every day.
    const auto days = agent::lastDays(counter.days, 411, 3);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].first, 409);
    EXPECT_DOUBLE_EQ(days[0].second.importJ, 7200); // the pause across midnight and its own pair
    EXPECT_EQ(days[1].first, 410);
    EXPECT_EQ(days[1].second.importJ, 0);
    EXPECT_EQ(days[2].first, 411);
}

TEST(EnergyCounter, TakesTheSentPowersAndRefusesInfinities) {
    MeasurementImage image{};
    // Each item is a whole number with a power of ten: 1234 at -1 is 123.4 W and 5 at 2 is 500 W.
    ASSERT_TRUE(setScaledItem(image, "active_power_inst_l1", 1234, -1));
    ASSERT_TRUE(setScaledItem(image, "active_power_inst_l2", -20, 0));
    ASSERT_TRUE(setScaledItem(image, "active_power_inst_l3", 5, 2));
    ASSERT_TRUE(setScaledItem(image, "active_power_inst_sum", 1493, -1));
    const auto watts = agent::instantActivePowers(image);
    ASSERT_TRUE(watts);
    EXPECT_EQ(*watts, (PhaseValues{123.4, -20, 500, 149.3}));
    // Only l2 changes, to 1 at a scale of 100, yet no powers come back at all: one refused phase
    // voids the whole set rather than leaving a partial one.
    ASSERT_TRUE(setScaledItem(image, "active_power_inst_l2", 1, 100));
    EXPECT_FALSE(agent::instantActivePowers(image));
}

TEST(LocalDays, TextAndCalendar) {
    EXPECT_EQ(agent::dayText(0), "1970-01-01");
    EXPECT_EQ(agent::dayText(20812), "2026-12-25");
    EXPECT_EQ(agent::parseDayText("2026-12-25"), 20812);
    EXPECT_EQ(agent::parseDayText("2024-02-29"), 19782);
    // Besides dates that don't exist, the form is strict: two-digit months, nothing after the day,
    // and no sign in the year, which a plain number parser would accept.
    for (const char* bad : {"2023-02-29", "2026-13-01", "2026-1-01", "2026-12-25x", "+026-12-25"}) {
        EXPECT_FALSE(agent::parseDayText(bad)) << bad;
    }
    // The local day follows the zone's midnight.
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3"); // as Europe/Berlin, no tzdata needed
    // Both instants fall on UTC day 20811, so a day count taken from UTC would fail here.
    EXPECT_EQ(agent::localDayOf(1'798'156'799'000), 20812);  // 2026-12-24T23:59:59Z, 00:59:59 local
    EXPECT_EQ(agent::localDayOf(1'798'153'199'000), 20811);  // 22:59:59Z, 23:59:59 local
}

agent::EnergyState sampleState() {
    agent::EnergyState state;
    state.counter.sinceMs = 1'766'000'000'123;
    // 0.1 and 1.0 / 3 have no exact binary form, so they survive the file only if enough digits
    // are written. The refusal test searches the text for 12345.5, 42.75 and sinceMs, so changing
    // those values here means changing its replacements too.
    state.counter.importJ = {0.1, 12345.5, 3600.000000001, 1e12};
    state.counter.exportJ = {0, 2.5, 0, 1.0 / 3};
    state.counter.gapSeconds = 42.75;
    state.counter.lastMs = 1'766'000'100'000;
    state.counter.lastWatts = {-12.5, 0, 3, 1e6};
    state.counter.days[20811] = {1.25, 0};
    state.counter.days[20812] = {0.1, 0.2};
    // The quotes inside the reason must be escaped in the JSON and restored on reading.
    state.restarted = agent::EnergyRestart{1'766'000'000'123, "a \"quoted\" reason"};
    return state;
}

TEST(EnergyStateFile, ReadsBackExactly) {
    const agent::EnergyState state = sampleState();
    const std::string text = agent::energyStateText("a1", state);
    agent::EnergyState read;
    std::string error;
    ASSERT_TRUE(agent::parseEnergyState(text, "a1", read, error)) << error << "\n" << text;
    EXPECT_EQ(read.counter.sinceMs, state.counter.sinceMs);
    // Plain equality on purpose: EXPECT_DOUBLE_EQ allows a few units in the last place, which
    // would hide a rounding loss on each save and load.
    EXPECT_EQ(read.counter.importJ, state.counter.importJ);
    EXPECT_EQ(read.counter.exportJ, state.counter.exportJ);
    EXPECT_EQ(read.counter.gapSeconds, state.counter.gapSeconds);
    EXPECT_EQ(read.counter.lastMs, state.counter.lastMs);
    EXPECT_EQ(read.counter.lastWatts, state.counter.lastWatts);
    ASSERT_EQ(read.counter.days.size(), 2u);
    EXPECT_EQ(read.counter.days.at(20812).exportJ, 0.2);
    ASSERT_TRUE(read.restarted);
    EXPECT_EQ(read.restarted->reason, state.restarted->reason);
}

TEST(EnergyStateFile, RefusesWhatIsNotThisAnalyzersState) {
    const std::string good = agent::energyStateText("a1", sampleState());
    // Damages one spot of a sound text. If the spot isn't found, the check fails and the sound
    // text comes back unchanged, so a change of the file's format can't turn a case into an empty
    // test.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        std::string expected;
    };
    // Each text has a single defect, and the expected fragment proves that the intended check
    // refused it. "[1,2]" is valid JSON but not an object, and gets the same message as broken
    // text. 2026-12-24 is day 20811 of the sample.
    const Case cases[] = {
        {"", "not JSON"},
        {good.substr(0, good.size() / 2), "not JSON"},
        {"[1,2]", "not JSON"},
        {replaced("\"version\": 1", "\"version\": 2"), "not a version 1"},
        {replaced("\"analyzer\": \"a1\"", "\"analyzer\": \"a2\""), "not the state of analyzer a1"},
        {replaced("\"l2\": 12345.5", "\"l2\": -1"), "import_j.l2 is not a number of 0"},
        {replaced("\"l2\": 12345.5", "\"l2\": \"1\""), "import_j.l2"},
        {replaced("\"gap_s\": 42.75", "\"gap_s\": null"), "gap_s"},
        {replaced("\"since_ms\": 1766000000123", "\"since_ms\": 1.5"), "since_ms"},
        {replaced("\"2026-12-24\"", "\"2026-02-30\""), "day '2026-02-30'"},
    };
    for (const Case& c : cases) {
        agent::EnergyState read;
        std::string error;
        EXPECT_FALSE(agent::parseEnergyState(c.text, "a1", read, error)) << c.text;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(EnergyStateFile, LoadsMissingSoundAndDamagedFiles) {
    const TempDir dir("energy-state");
    const std::string path = agent::energyStatePath(dir.path(), "a1");
    EXPECT_EQ(path, dir.path() + "/a1.energy.json");
    agent::EnergyState state;
    std::string note;
    std::string error;

    // A missing file is the normal first start: counting begins at the time passed in, without a
    // restart mark or a note.
    ASSERT_TRUE(agent::loadEnergyState(path, "a1", 5000, state, note, error)) << error;
    EXPECT_EQ(state.counter.sinceMs, 5000);
    EXPECT_FALSE(state.restarted);
    EXPECT_TRUE(note.empty());

    ASSERT_TRUE(toolkit::writeFileDurably(path, agent::energyStateText("a1", sampleState()), error))
        << error;
    EXPECT_FALSE(std::filesystem::exists(toolkit::temporaryPathOf(path)));
    ASSERT_TRUE(agent::loadEnergyState(path, "a1", 9000, state, note, error)) << error;
    EXPECT_EQ(state.counter.importJ, sampleState().counter.importJ);

    // Damaged: set aside under a name of its own, the counting starts afresh, marked.
    dir.write("a1.energy.json", "{\"format\": \"kelvane energy st");
    const std::int64_t now = 1'798'156'799'000; // 2026-12-24T23:59:59Z
    ASSERT_TRUE(agent::loadEnergyState(path, "a1", now, state, note, error)) << error;
    EXPECT_EQ(state.counter.sinceMs, now);
    // The state object still holds the totals of the previous load, so this also shows that
    // loading clears them.
    EXPECT_EQ(state.counter.importJ, (PhaseValues{}));
    ASSERT_TRUE(state.restarted);
    EXPECT_EQ(state.restarted->atMs, now);
    const std::string aside = path + ".damaged-20261224T235959Z";
    EXPECT_EQ(agent::damagedPathOf(path, now), aside);
    EXPECT_TRUE(std::filesystem::exists(aside));
    // The damaged file was moved, not copied, so the path is free for the next save.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(note.find("not JSON"), std::string::npos) << note;
    EXPECT_NE(note.find(aside), std::string::npos) << note;

    // Too large to be a state file: damaged too.
    dir.write("a1.energy.json", std::string(agent::kMaxEnergyStateBytes + 1, ' '));
    // Blanks one byte over the limit. The time is a second later, so this file's set-aside name
    // differs from the one already taken.
    ASSERT_TRUE(agent::loadEnergyState(path, "a1", now + 1000, state, note, error)) << error;
    EXPECT_TRUE(state.restarted);
}

TEST(EnergyStateFile, AnUnreadableFileStopsRatherThanCountingFromZero) {
    // Root ignores permission bits, so the open would succeed and the test would fail for the
    // wrong reason.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const TempDir dir("energy-state");
    const std::string path = agent::energyStatePath(dir.path(), "a1");
    dir.write("a1.energy.json", agent::energyStateText("a1", sampleState()));
    std::filesystem::permissions(path, std::filesystem::perms::none);
    agent::EnergyState state;
    std::string note;
    std::string error;
    // Unlike a damaged file, one that can't be opened may hold sound totals. Loading fails and the
    // file stays where it is, so no fresh count can replace it.
    EXPECT_FALSE(agent::loadEnergyState(path, "a1", 1, state, note, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DurableFile, ReplacesWholeAndReportsAFolderThatIsNotThere) {
    const TempDir dir("durable");
    std::string error;
    ASSERT_TRUE(toolkit::writeFileDurably(dir.file("f"), "first", error)) << error;
    ASSERT_TRUE(toolkit::writeFileDurably(dir.file("f"), "second", error)) << error;
    std::string read;
    EXPECT_EQ(toolkit::readSmallFile(dir.file("f"), 100, read, error), toolkit::ReadOutcome::Read);
    EXPECT_EQ(read, "second");
    // The same six bytes that fit under a limit of 100 exceed 3. Too large and missing are
    // separate outcomes, so a caller can treat them differently.
    EXPECT_EQ(toolkit::readSmallFile(dir.file("f"), 3, read, error),
              toolkit::ReadOutcome::TooLarge);
    EXPECT_EQ(toolkit::readSmallFile(dir.file("none"), 3, read, error),
              toolkit::ReadOutcome::Missing);
    // Parent folders are not created; the write fails and says why.
    EXPECT_FALSE(toolkit::writeFileDurably(dir.file("no/such/f"), "x", error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

} // namespace
} // namespace kelvane::test
