// kelvane-cli watch as a process against the simulated analyzer: it goes on after a failed
// readout and after the port vanished and came back, writes only good readouts, and ends on
// SIGTERM with its summary.
#include "sim/pty_server.h"
#include "tools/cli_output.h"
#include "tools/cli_run.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;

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

} // namespace
} // namespace kelvane::test
