// serve reads each analyzer on the line that read and watch use: a directory given as port is
// "not a serial port", an answer that is no echo is told apart from silence, and a readout that
// overruns the interval is followed by the next one at once.
#include "agent/agent.h"
#include "sim/pty_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kelvane::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

std::unique_ptr<sim::PtyServer> startSim(PortSettings settings, sim::AnalyzerFaults faults = {}) {
    sim::PtyServerOptions options;
    options.analyzer.faults = faults;
    options.baudRate = lineParametersFromSettings(settings).baudRate;
    options.bitsPerCharacter = bitsPerCharacter(settings);
    std::string error;
    auto server = sim::PtyServer::start(options, error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

// Waits until done says so of the agent or the patience runs out.
template <typename Done> void waitFor(const agent::Agent& agent, Done done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done(agent) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
}

TEST(ServeLine, TheVerdictsAreWatchs) {
    sim::AnalyzerFaults wrongEchoes;
    wrongEchoes.wrongEchoStop = true;
    wrongEchoes.wrongEchoTransfer = true;
    const auto sim = startSim(kDefaultPortSettings, wrongEchoes);
    agent::AgentOptions options;
    options.intervalSeconds = 0.05;
    options.analyzers = {{"folder", ::testing::TempDir(), kDefaultPortSettings},
                         {"chatty", sim->slavePath(), kDefaultPortSettings}};
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    waitFor(agent, [](const agent::Agent& a) {
        return a.status("folder")->lastError && a.status("chatty")->lastError;
    });
    agent.stop();

    const auto folder = agent.status("folder");
    ASSERT_TRUE(folder->lastError);
    EXPECT_EQ(folder->state, agent::AnalyzerState::NoPort);
    EXPECT_NE(folder->lastError->find("is not a serial port (a directory)"), std::string::npos)
        << *folder->lastError;
    const auto chatty = agent.status("chatty");
    ASSERT_TRUE(chatty->lastError);
    EXPECT_EQ(chatty->state, agent::AnalyzerState::Failing);
    EXPECT_NE(chatty->lastError->find("with something that is not"), std::string::npos)
        << *chatty->lastError;
    EXPECT_EQ(chatty->lastError->find("does not answer"), std::string::npos) << *chatty->lastError;
}

TEST(ServeLine, AReadoutThatOverrunsTheIntervalIsFollowedByTheNextAtOnce) {
    // About 240 ms a readout at 38400 bit/s: longer than the interval, shorter than two.
    const PortSettings settings = 0x78;
    const double interval = 0.2;
    const auto sim = startSim(settings);
    struct Readout {
        agent::WallClock::time_point startedAt;
        std::uint32_t readoutMs;
    };
    std::vector<Readout> readouts;
    std::mutex mutex;
    agent::AgentOptions options;
    options.intervalSeconds = interval;
    options.analyzers = {{"a", sim->slavePath(), settings}};
    options.sinks.push_back(agent::observerSink([&](const agent::WholeReadout& readout) {
        const std::lock_guard lock(mutex);
        readouts.push_back({readout.startedAt, readout.readoutMs});
    }));
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    waitFor(agent, [&](const agent::Agent&) {
        const std::lock_guard lock(mutex);
        return readouts.size() >= 4;
    });
    agent.stop();
    ASSERT_GE(readouts.size(), 4u);
    for (std::size_t i = 1; i < readouts.size(); ++i) {
        const Readout& before = readouts[i - 1];
        if (before.readoutMs >= 2 * interval * 1000) {
            continue; // a slow machine: no overrun of one slot to look at
        }
        // Waiting for the next slot would start it two intervals after the one before.
        const auto gap = readouts[i].startedAt - before.startedAt;
        EXPECT_LT(gap, std::chrono::duration<double>(2 * interval)) << "readout " << i;
    }
}

// An interval shorter than the readout: every readout works, so the values stay fresh throughout.
TEST(ServeLine, AnAnalyzerWhoseReadoutsOutlastTheIntervalStaysFresh) {
    const auto sim = startSim(kDefaultPortSettings); // about 930 ms a readout at 9600 bit/s
    agent::AgentOptions options;
    options.intervalSeconds = 0.1;
    options.analyzers = {{"slow", sim->slavePath(), kDefaultPortSettings}};
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    waitFor(agent, [](const agent::Agent& a) { return a.status("slow")->readoutsOk >= 1; });
    ASSERT_GE(agent.status("slow")->readoutsOk, 1u);
    // Looked at while the next readouts run, each longer than three intervals.
    for (int i = 0; i < 15; ++i) {
        const auto status = agent.status("slow");
        if (status->readoutsFailed == 0) {
            EXPECT_TRUE(agent::isFresh(*status, agent::WallClock::now(), options.intervalSeconds))
                << "after " << status->readoutsOk << " readouts";
        }
        std::this_thread::sleep_for(100ms);
    }
    agent.stop();
}

} // namespace
} // namespace kelvane::test
