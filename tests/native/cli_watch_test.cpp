// kelvane-cli watch as a process against the simulated analyzer: it goes on after a failed
// readout and after the port vanished and came back, writes only good readouts, keeps its
// schedule, and ends on a stop signal with its summary and the port's settings put back.
#include "recording/exit_codes.h"
#include "recording/formats.h"
#include "recording/watch_schedule.h"
#include "sim/pty_server.h"
#include "tests/support/tool_process.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;
using namespace kelvane::recording;

MeasurementImage patternImage() {
    MeasurementImage image{};
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return image;
}

std::string pastTime(const std::string& row) {
    return row.substr(row.find(',', row.find(',') + 1));
}

TEST(CliWatch, GoesOnAfterAFailedReadoutAndAVanishedPortAndEndsOnSigterm) {
    const std::string base = ::testing::TempDir() + "kelvane-watch-" + std::to_string(getpid());
    const std::string link = base + ".port";
    const std::string logPath = base + ".csv";
    std::remove(logPath.c_str());

    sim::PtyServerOptions options;
    options.analyzer.fixedImage = patternImage();
    options.linkPath = link;
    std::string error;
    const auto server = sim::PtyServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;

    ToolProcess tool({"watch", "--port", link, "--interval", "0.05", "--log", logPath});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.waitForLines(2)) << tool.err(); // header and a first row

    sim::AnalyzerFaults badRecord;
    badRecord.badCheckDigitRecord = 5;
    server->model().setFaults(badRecord);
    // Whole lines only: a pipe may hand over part of a line.
    ASSERT_TRUE(tool.waitForError("readout failed: transfer failed at record 5 (image offset "
                                  "72): wrong check digit\n"))
        << tool.err();
    server->model().setFaults({});
    ASSERT_TRUE(tool.waitForLines(tool.lineCount() + 1)) << tool.err();

    server->vanish();
    ASSERT_TRUE(tool.waitForError("waiting for it to come back\n")) << tool.err();
    ASSERT_TRUE(server->reappear(error)) << error;
    ASSERT_TRUE(tool.waitForError(" is back\n")) << tool.err();
    ASSERT_TRUE(tool.waitForLines(tool.lineCount() + 1)) << tool.err();

    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(), 0);

    // Every row is a good readout of the served image; the log holds the same as stdout.
    std::istringstream rows(tool.out());
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line + "\n", csvHeader());
    const MeasurementImage served = patternImage();
    const std::string expected = pastTime(csvRow({"t", 0, &served}));
    std::size_t dataRows = 0;
    while (std::getline(rows, line)) {
        EXPECT_EQ(pastTime(line + "\n"), expected);
        ++dataRows;
    }
    std::ifstream logFile(logPath);
    const std::string logged((std::istreambuf_iterator<char>(logFile)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, tool.out());

    const std::string summary = std::to_string(dataRows) + " readouts done, ";
    EXPECT_NE(tool.err().find(summary), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().find(" 0 failed"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().back(), '\n');
    std::remove(logPath.c_str());
}

TEST(CliWatch, CountEndsTheRunWithItsSummary) {
    const std::vector<std::string_view> args{"watch",    "--simulate", "--settings", "0x78",
                                             "--count",  "3",          "--interval", "0.01",
                                             "--format", "json"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runCli(args, out, err), 0);
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.rfind("{\"timestamp\":", 0), 0u);
    EXPECT_EQ(err.str(), "kelvane-cli: 3 readouts done, 0 failed\n");
}

TEST(CliWatchSchedule, AnOverrunningReadoutIsFollowedByTheNextAtOnce) {
    using std::chrono::milliseconds;
    const ScheduleClock::time_point zero{};
    struct Case {
        int endedMs; // the readout of the slot at 0 ended then
        int startMs; // the next one starts then
        int slotMs;  // standing for this slot
    };
    const Case cases[] = {
        {300, 500, 500},    // in time: the next slot
        {500, 500, 500},    // ended on the slot
        {832, 832, 500},    // overran one slot: at once, not at 1000
        {1700, 1700, 1500}, // overran three: at once, the two between skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endedMs);
        const NextReadout next =
            nextReadout(zero, milliseconds(500), zero + milliseconds(c.endedMs));
        EXPECT_EQ(next.start, zero + milliseconds(c.startMs));
        EXPECT_EQ(next.slot, zero + milliseconds(c.slotMs));
    }
}

struct TermiosCheck {
    explicit TermiosCheck(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        tcgetattr(fd, &before);
    }
    ~TermiosCheck() { ::close(fd); }
    bool restored() const {
        termios now{};
        tcgetattr(fd, &now);
        return now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
               now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag;
    }
    int fd;
    termios before{};
};

std::unique_ptr<sim::PtyServer> serveAt(const std::string& link, sim::AnalyzerFaults faults = {}) {
    sim::PtyServerOptions options;
    options.analyzer.fixedImage = patternImage();
    options.analyzer.faults = faults;
    options.linkPath = link;
    std::string error;
    auto server = sim::PtyServer::start(options, error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "kelvane-" + name + "-" + std::to_string(getpid());
}

TEST(CliWatchStop, EachStopSignalEndsAfterTheReadoutWithSummaryAndPortSettingsBack) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const std::string link = tempPath("stop.port");
        const auto server = serveAt(link);
        const TermiosCheck port(server->slavePath());
        ToolProcess tool({"watch", "--port", link, "--interval", "0.05"});
        ASSERT_TRUE(tool.waitForLines(2)) << tool.err();
        tool.signal(number);
        EXPECT_EQ(tool.finish(), 0);
        EXPECT_NE(tool.err().find(" done, 0 failed\n"), std::string::npos) << tool.err();
        EXPECT_EQ(tool.out().back(), '\n'); // no partial row
        EXPECT_TRUE(port.restored());
    }
}

TEST(CliWatchStop, ASecondStopAbandonsTheReadoutInProgress) {
    // A busy analyzer holds each readout for its full busy limit.
    sim::AnalyzerFaults busy;
    busy.busyForever = true;
    const std::string link = tempPath("abandon.port");
    const auto server = serveAt(link, busy);
    const TermiosCheck port(server->slavePath());
    ToolProcess tool({"watch", "--port", link, "--interval", "1"});
    ASSERT_TRUE(tool.waitForLines(1)) << tool.err(); // the header: the readout comes next
    // Well inside the readout, which the busy replies stretch to 6 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tool.signal(SIGTERM);
    // Two signals sent at once may arrive as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(), exitValue(ExitCode::NoReadout));
    EXPECT_NE(tool.err().find("the readout in progress was abandoned\n"), std::string::npos)
        << tool.err();
    EXPECT_NE(tool.err().find("0 readouts done, 0 failed\n"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().find("readout failed"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.lineCount(), 1u);
    EXPECT_TRUE(port.restored());
}

TEST(CliWatchStop, AStopWhileStandardOutputIsStalledIsAStop) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
    ToolProcess tool(test::ToolLaunch{.args = {"watch", "--simulate", "--settings", "0x78",
                                               "--interval", "0.001", "--format", "json"},
                                      .out = pipeFds[1]});
    close(pipeFds[1]);
    // Nobody reads: once the pipe is full, the tool's write blocks in it.
    const std::string wchan = "/proc/" + std::to_string(tool.pid()) + "/wchan";
    ASSERT_TRUE(tool.waitUntil([&] {
        std::ifstream file(wchan);
        std::string where;
        std::getline(file, where);
        return where.find("pipe_write") != std::string::npos;
    }));
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(tool.err().find("cannot write"), std::string::npos) << tool.err();
    EXPECT_NE(tool.err().find(" done, 0 failed\n"), std::string::npos) << tool.err();
    close(pipeFds[0]);
}

TEST(CliWatch, NoGoodReadoutIsANonZeroExit) {
    sim::PtyServerOptions options;
    options.analyzer.faults.wrongEchoTransfer = true;
    std::string error;
    const auto server = sim::PtyServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    const std::vector<std::string_view> args{
        "watch", "--port", server->slavePath(), "--interval", "0.01", "--count", "2"};
    std::ostringstream out, err;
    EXPECT_EQ(runCli(args, out, err), exitValue(ExitCode::NoReadout));
    EXPECT_NE(err.str().find("kelvane-cli: 0 readouts done, 2 failed\n"), std::string::npos)
        << err.str();
}

} // namespace
} // namespace kelvane::test
