// The simulated analyzer on a line in memory (--simulate where there are no pseudo-terminals):
// a whole readout gives the served image, no sooner than the wire allows; a read takes what has
// arrived, up to its capacity and its line feed, and keeps the rest.
#include "protocol/commands.h"
#include "protocol/readout.h"
#include "serial/serial_link.h"
#include "sim/simulated_line.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SimulatedLine, AReadoutGivesTheServedImageAtTheWiresPace) {
    // 19200 bit/s 7E1: 0.52 ms a character, so a readout's 886 characters take 461 ms.
    sim::SimulatedLine line(0x68, 3);
    const ScopedSerialLink installed(&line.link());
    MeasurementImage image{};
    const auto start = Clock::now();
    const ReadoutResult result = performReadout(image);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(result.imageTaken);
    EXPECT_EQ(image, line.model().servedImage());
    EXPECT_GE(elapsed, std::chrono::microseconds(886 * 10 * 1000000LL / 19200));
}

TEST(SimulatedLine, AReadTakesWhatHasArrivedUpToItsCapacityAndKeepsTheRest) {
    sim::SimulatedLine line(0x58, 1); // 9600 bit/s 7E1: about 1 ms a character
    const SerialLink& link = line.link();
    // The echo of the stop command: four characters, the last a line feed. The wire time counts
    // from the write, so the clock starts before it.
    const auto start = Clock::now();
    ASSERT_EQ(link.write(link.context, stopCommand.data(), 4), 4);
    std::uint8_t buffer[8]{};
    EXPECT_EQ(link.read(link.context, buffer, 3), 3);     // capacity first
    EXPECT_EQ(link.read(link.context, buffer + 3, 5), 1); // then the rest, up to the line feed
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(8 * 10 * 1000000LL / 9600));
    EXPECT_TRUE(std::equal(buffer, buffer + 4, stopCommand.begin()));

    // Nothing on the way: the read waits its whole wait for nothing.
    const auto silent = Clock::now();
    EXPECT_EQ(link.read(link.context, buffer, 8), 0);
    EXPECT_GE(Clock::now() - silent, std::chrono::milliseconds(kReadWaitMs));

    // Discarding drops what has arrived, not what is still on the wire.
    ASSERT_EQ(link.write(link.context, stopCommand.data(), 4), 4);
    link.discardInput(link.context);
    EXPECT_EQ(link.read(link.context, buffer, 8), 4);
}

} // namespace
} // namespace kelvane::test
