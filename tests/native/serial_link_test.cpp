// The serial seam is per thread: a guard puts back what was current before, and two readouts on
// two threads, each over its own port to its own analyzer, run at the same time.
#include "protocol/readout.h"
#include "serial/serial_link.h"
#include "serial/serial_port_posix.h"
#include "sim/pty_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::test {
namespace {

// A link that records which link a write went through.
struct TaggedLink {
    explicit TaggedLink(int tag) : tag(tag) {}
    static std::int32_t write(void* context, const std::uint8_t*, std::int32_t count) {
        auto& self = *static_cast<TaggedLink*>(context);
        self.writes.push_back(self.tag);
        return count;
    }
    static std::int32_t read(void*, std::uint8_t*, std::int32_t) { return 0; }

    int tag;
    std::vector<int> writes;
    SerialLink link{.write = write, .read = read, .discardInput = nullptr, .context = this};
};

std::uint32_t fixedTick(void* context) {
    return *static_cast<const std::uint32_t*>(context);
}

TEST(SerialLinkGuard, LeavingScopePutsThePreviousLinkAndTickBack) {
    const std::uint8_t byte = 0;
    TaggedLink outer(1);
    TaggedLink inner(2);
    std::uint32_t outerTick = 100;
    std::uint32_t innerTick = 200;
    EXPECT_EQ(serialWrite(&byte, 1), 0); // no link installed: nothing goes out
    {
        const ScopedSerialLink outerGuard{&outer.link};
        const ScopedTickSource outerTickGuard{{.now = fixedTick, .context = &outerTick}};
        EXPECT_EQ(serialWrite(&byte, 1), 1);
        {
            const ScopedSerialLink innerGuard{&inner.link};
            const ScopedTickSource innerTickGuard{{.now = fixedTick, .context = &innerTick}};
            EXPECT_EQ(serialWrite(&byte, 1), 1);
            EXPECT_EQ(tickCount(), 200u);
            {
                const ScopedSerialLink noPort{nullptr};
                EXPECT_EQ(serialWrite(&byte, 1), 0);
            }
            EXPECT_EQ(serialWrite(&byte, 1), 1);
        }
        EXPECT_EQ(serialWrite(&byte, 1), 1);
        EXPECT_EQ(tickCount(), 100u);
        // Another thread starts with no link of its own.
        std::int32_t writtenElsewhere = -1;
        std::thread([&] { writtenElsewhere = serialWrite(&byte, 1); }).join();
        EXPECT_EQ(writtenElsewhere, 0);
    }
    EXPECT_EQ(serialWrite(&byte, 1), 0);
    EXPECT_EQ(outer.writes, (std::vector<int>{1, 1}));
    EXPECT_EQ(inner.writes, (std::vector<int>{2, 2}));
}

struct ThreadReadout {
    ReadoutResult result;
    MeasurementImage image{};
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;
};

TEST(SerialLinkThreads, TwoReadoutsOverTwoPortsRunAtTheSameTime) {
    std::vector<std::unique_ptr<sim::PtyServer>> servers;
    for (const std::uint64_t seed : {11u, 12u}) {
        sim::PtyServerOptions options;
        options.analyzer.seed = seed;
        options.baudRate = 9600; // paced, so that each readout takes the better part of a second
        std::string error;
        servers.push_back(sim::PtyServer::start(options, error));
        ASSERT_NE(servers.back(), nullptr) << error;
    }

    ThreadReadout readouts[2];
    std::latch ready(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            PosixPortHandle port;
            const PortOpenStatus status =
                openPosixSerialPort(servers[i]->slavePath().c_str(), kDefaultPortSettings, port);
            ready.arrive_and_wait();
            if (status.result != PortOpenResult::Ok) {
                return;
            }
            const SerialLink link = posixSerialLink(*port);
            const ScopedSerialLink installed{&link};
            readouts[i].started = std::chrono::steady_clock::now();
            readouts[i].result = performReadout(readouts[i].image);
            readouts[i].ended = std::chrono::steady_clock::now();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(readouts[i].result.imageTaken);
        const auto served = servers[i]->model().servedImages();
        ASSERT_EQ(served.size(), 1u);
        EXPECT_EQ(readouts[i].image, served.front());
    }
    EXPECT_NE(readouts[0].image, readouts[1].image);
    // Neither waited for the other: each began before the other ended.
    EXPECT_LT(readouts[0].started, readouts[1].ended);
    EXPECT_LT(readouts[1].started, readouts[0].ended);
}

} // namespace
} // namespace kelvane::test
