// The simulator's random-fault mode: one draw per readout, reproducible from its seed, and each
// draw's verdict (image whole or not) is what the system's readout makes of it.
#include "protocol/commands.h"
#include "protocol/readout.h"
#include "sim/analyzer_model.h"
#include "sim/pty_server.h"
#include "sim/sim_arguments.h"
#include "tests/support/sim_link.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::sim;

// The seed argument goes to randomFaults, while options.seed stays 9. Two models from this helper
// therefore differ only in their fault seed and rate.
AnalyzerOptions randomOptions(std::uint32_t seed, double rate) {
    AnalyzerOptions options;
    options.seed = 9;
    options.randomFaults = seed;
    options.faultRate = rate;
    return options;
}

// Readouts through the system's protocol code on a link with a virtual clock, so that the
// busy limit and the read waits cost no real time.
std::vector<ReadoutResult> readouts(AnalyzerModel& model, int count,
                                    std::vector<MeasurementImage>* images = nullptr) {
    // performReadout gets no link argument: it talks to the link constructed here, so this object
    // has to live until the loop ends.
    SimLink link(model);
    std::vector<ReadoutResult> results;
    MeasurementImage image{};
    for (int i = 0; i < count; ++i) {
        // Filled before each readout, so bytes left by the previous one can't pass for bytes this
        // readout delivered.
        image.fill(0xEE);
        results.push_back(performReadout(image));
        if (images != nullptr) {
            images->push_back(image);
        }
    }
    return results;
}

TEST(RandomFaults, EveryReadoutDrawsOnceAndEndsAsItsDrawSays) {
    constexpr int kReadouts = 300;
    AnalyzerOptions options = randomOptions(4, 0.6);
    // The plans are compared with the results only after the whole run, so the model has to keep
    // all 300 of them.
    options.keptTransfers = kReadouts;
    AnalyzerModel model(options);
    std::vector<MeasurementImage> images;
    const std::vector<ReadoutResult> results = readouts(model, kReadouts, &images);
    const std::vector<TransferPlan> plans = model.transferPlans();
    // Fatal on a mismatch, because the loop below indexes plans by readout number.
    ASSERT_EQ(plans.size(), static_cast<std::size_t>(kReadouts));

    std::set<FaultKind> kinds;
    for (int i = 0; i < kReadouts; ++i) {
        const TransferPlan& plan = plans[static_cast<std::size_t>(i)];
        // A plan line can end in 548 hex digits of image, so the trace keeps just its first 48
        // characters.
        SCOPED_TRACE("readout " + std::to_string(i) + ": " + describePlan(plan).substr(0, 48));
        kinds.insert(plan.fault);
        EXPECT_EQ(plan.number, i);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].imageTaken,
                  faultLeavesImageWhole(plan.fault, plan.parameter));
        // A plan can carry an image that the readout rightly rejects, as with a reply that stops
        // at record 21. The bytes are therefore compared only when the image was taken, and such a
        // plan must have one.
        if (results[static_cast<std::size_t>(i)].imageTaken) {
            ASSERT_TRUE(plan.image.has_value());
            EXPECT_EQ(images[static_cast<std::size_t>(i)], *plan.image);
        }
    }
    // The set holds distinct kinds, so this needs every kind to be drawn at least once. That
    // depends on seed 4, rate 0.6 and 300 draws together; changing how faults are drawn may call
    // for another seed or a longer run.
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kFaultKindCount));
    // Each plan with an image is one transfer the model served, in order.
    std::vector<MeasurementImage> planned;
    // Plans without an image, such as busy-long, served no transfer and are left out of the
    // expected list.
    for (const TransferPlan& plan : plans) {
        if (plan.image) {
            planned.push_back(*plan.image);
        }
    }
    EXPECT_EQ(planned, model.servedImages());
}

TEST(RandomFaults, TheSeedFixesTheRunAndTheRateTheShareOfFaults) {
    // Each call builds a new model, so nothing carries over between runs. The returned lines
    // contain fault, parameter and image, so comparing them compares the whole draw.
    const auto draws = [](std::uint32_t seed, double rate) {
        AnalyzerModel model(randomOptions(seed, rate));
        readouts(model, 60);
        std::vector<std::string> lines;
        for (const TransferPlan& plan : model.transferPlans()) {
            lines.push_back(describePlan(plan));
        }
        return lines;
    };
    // Both models also share the fixed options.seed, so the difference between 21 and 22 comes
    // from the fault seed alone.
    EXPECT_EQ(draws(21, 0.5), draws(21, 0.5));
    EXPECT_NE(draws(21, 0.5), draws(22, 0.5));
    // At rate 0 each line must name no fault, and at rate 1 no line may. The spaces around the
    // word make it match as a whole field.
    for (const std::string& line : draws(3, 0.0)) {
        EXPECT_NE(line.find(" none complete "), std::string::npos) << line;
    }
    for (const std::string& line : draws(3, 1.0)) {
        EXPECT_EQ(line.find(" none "), std::string::npos) << line;
    }
}

TEST(RandomFaults, ATransferCommandWithoutAStopDrawsToo) {
    // With a stop command the draw happens at the stop. Here none is sent, so each transfer
    // command has to make its own draw. The bytes go straight into the model, and rate 0 keeps
    // faults out of it.
    AnalyzerModel model(randomOptions(1, 0.0));
    for (int i = 0; i < 2; ++i) {
        model.receive(transferCommand.data(), transferCommand.size());
    }
    EXPECT_EQ(model.transferPlans().size(), 2u);
    // The argument narrows the list: one of the two plans comes back.
    EXPECT_EQ(model.transferPlans(1).size(), 1u);
    EXPECT_EQ(model.transfersStarted(), 2);
}

TEST(RandomFaults, PlanLines) {
    MeasurementImage image{};
    // Only the first and last of the 274 bytes are set, so the expected text shows that the dump
    // starts at byte 0, ends at byte 273 and has two digits for each byte: 2 + 544 + 2 = 548.
    image[0] = 0x1C;
    image[273] = 0xA5;
    const std::string hex = "1C" + std::string(2 * 272, '0') + "A5";
    const struct {
        TransferPlan plan;
        std::string line;
    } cases[] = {
        {{0, FaultKind::None, 0, image}, "transfer 0 none complete " + hex},
        {{7, FaultKind::BusyShort, 2, image}, "transfer 7 busy-2 complete " + hex},
        {{8, FaultKind::Silence, 21, image}, "transfer 8 silent-from-record-21 incomplete " + hex},
        // Only the empty record after all the data is missing: the image is whole.
        {{8, FaultKind::Silence, 22, image}, "transfer 8 silent-from-record-22 complete " + hex},
        {{9, FaultKind::BusyLong, 0, std::nullopt}, "transfer 9 busy-long incomplete -"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describePlan(c.plan), c.line);
    }
}

// The log of a served run, as the soak scripts read it: each readout's line comes before the
// stop command that began it, and carries the image the transfer served.
TEST(RandomFaults, TheLogHasOneLineForEachReadoutBeforeItsCommands) {
    PtyServerOptions options;
    options.analyzer = randomOptions(2, 0.0);
    options.logPath = ::testing::TempDir() + "kelvane_random_faults.log";
    std::string error;
    auto server = PtyServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = ::open(server->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Two readouts cut short after their transfer started; each command waits for its echo.
    for (const Command* command :
         {&stopCommand, &transferCommand, &stopCommand, &transferCommand}) {
        ASSERT_EQ(::write(fd, command->data(), command->size()), 4);
        std::uint8_t echo[4];
        std::size_t got = 0;
        // A read may return fewer than the four echo bytes, so they are collected in a loop. The
        // poll limit of two seconds turns a lost echo into a failure instead of a hang. The echo's
        // content is checked later, through the tx lines of the log.
        while (got < sizeof echo) {
            pollfd watched{fd, POLLIN, 0};
            ASSERT_GT(::poll(&watched, 1, 2000), 0);
            const ssize_t count = ::read(fd, echo + got, sizeof echo - got);
            ASSERT_GT(count, 0);
            got += static_cast<std::size_t>(count);
        }
    }
    ::close(fd);
    // Copied while the server still exists, since the model goes away with it. The server is then
    // destroyed before its log is read.
    const std::vector<MeasurementImage> served = server->model().servedImages();
    server.reset();

    std::ifstream log(options.logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        // Without a space, find returns npos and npos + 1 is 0, so such a line stays whole.
        line = line.substr(line.find(' ') + 1); // without the time
        // Searching backwards from position 0 can match only at the start of the line. Lines that
        // begin with "open " are not part of the expected sequence.
        if (line.rfind("open ", 0) != 0) {
            lines.push_back(line);
        }
    }
    std::remove(options.logPath.c_str());
    // Fatal, because the expected lines below read served[0] and served[1].
    ASSERT_EQ(served.size(), 2u);
    const std::vector<std::string> expected = {
        describePlan({0, FaultKind::None, 0, served[0]}),
        "rx <ESC>A<CR><LF>",
        "tx <ESC>A<CR><LF>",
        "rx <ESC>M<CR><LF>",
        "tx <ESC>M<CR><LF>",
        describePlan({1, FaultKind::None, 0, served[1]}),
        "rx <ESC>A<CR><LF>",
        "tx <ESC>A<CR><LF>",
        "rx <ESC>M<CR><LF>",
        "tx <ESC>M<CR><LF>",
    };
    EXPECT_EQ(lines, expected);
}

// Puts a program name in front, as argv[0], so the cases list only real arguments. The words are
// taken by value, so the insertion doesn't change the caller's table.
SimCommand parse(std::vector<const char*> words, SimArguments& arguments, std::string& error) {
    words.insert(words.begin(), "kelvane-sim");
    return parseSimArguments(static_cast<int>(words.size()), words.data(), arguments, error);
}

// The valid cases cover both ways of attaching a value, options in either order, the largest
// 32-bit seed, and the rate of 0.5 that applies when none is given. Both ends of the range 0 to 1
// are accepted.
TEST(RandomFaults, CommandLine) {
    const struct {
        std::vector<const char*> words;
        std::uint32_t seed;
        double rate;
    } valid[] = {
        {{"--random-faults", "7", "--fault-rate", "0.25"}, 7, 0.25},
        {{"--random-faults=4294967295"}, 4294967295u, 0.5},
        {{"--fault-rate=1", "--random-faults", "0"}, 0, 1.0},
        {{"--random-faults", "1", "--fault-rate", ".5", "--seed", "3"}, 1, 0.5},
        {{"--random-faults", "1", "--fault-rate", "0"}, 1, 0.0},
    };
    for (const auto& c : valid) {
        SimArguments arguments;
        std::string error;
        ASSERT_EQ(parse(c.words, arguments, error), SimCommand::Run) << error;
        EXPECT_EQ(arguments.server.analyzer.randomFaults, c.seed);
        EXPECT_DOUBLE_EQ(arguments.server.analyzer.faultRate, c.rate);
    }

    // Each message must contain the text in mentioned, so a refusal for some other reason doesn't
    // pass. A rate may start with a point, as in the valid ".5", but not end with one, as in "0.".
    // Random faults and a fixed fault are refused together in either order.
    const struct {
        std::vector<const char*> words;
        const char* mentioned;
    } invalid[] = {
        {{"--random-faults", "x"}, "--random-faults"},
        {{"--random-faults", "-1"}, "--random-faults"},
        {{"--random-faults", "1", "--fault-rate", "1.5"}, "--fault-rate"},
        {{"--random-faults", "1", "--fault-rate", "-0.1"}, "--fault-rate"},
        {{"--random-faults", "1", "--fault-rate", "0."}, "--fault-rate"},
        {{"--random-faults", "1", "--fault-rate", "30%"}, "--fault-rate"},
        {{"--fault-rate", "0.3"}, "needs --random-faults"},
        {{"--random-faults", "1", "--garbage-record", "3"}, "exclude"},
        {{"--busy-forever", "--random-faults", "1"}, "--busy-forever"},
    };
    for (const auto& c : invalid) {
        SimArguments arguments;
        std::string error;
        EXPECT_EQ(parse(c.words, arguments, error), SimCommand::Invalid) << c.mentioned;
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
}

} // namespace
} // namespace kelvane::test
