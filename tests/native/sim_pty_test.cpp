// The simulated analyzer on a real pseudo-terminal, seen from a minimal client on the slave.
#include "measurement/measurement_image.h"
#include "protocol/commands.h"
#include "protocol/line_record.h"
#include "sim/pty_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::sim;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Opens the slave and talks to it with plain write() and poll()-driven read().
class Client {
  public:
    explicit Client(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    bool send(const Command& command) {
        return ::write(fd_, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    }

    // Reads until a line feed or until timeout; notes when the first and the last byte came.
    Bytes readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        Bytes line;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (line.empty() || line.back() != 0x0A) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd watched{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t byte = 0;
            if (::read(fd_, &byte, 1) != 1) {
                break;
            }
            lastByte = Clock::now();
            if (line.empty()) {
                firstByte = lastByte;
            }
            line.push_back(byte);
        }
        return line;
    }

    Bytes exchange(const Command& command) {
        sent = Clock::now();
        return send(command) ? readLine() : Bytes{};
    }

    Clock::time_point sent, firstByte, lastByte;

  private:
    int fd_;
};

Bytes bytesOf(const Command& command) {
    return {command.begin(), command.end()};
}

std::unique_ptr<PtyServer> startServer(const PtyServerOptions& options) {
    std::string error;
    std::unique_ptr<PtyServer> server = PtyServer::start(options, error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

// Stop, transfer, 22 records and the empty one; returns the data received.
MeasurementImage readImage(Client& client) {
    EXPECT_EQ(client.exchange(stopCommand), bytesOf(stopCommand));
    EXPECT_EQ(client.exchange(transferCommand), bytesOf(transferCommand));
    MeasurementImage image{};
    std::int32_t offset = 0;
    for (std::int32_t record = 0; record <= kImageRecordCount; ++record) {
        const Bytes line = client.exchange(nextLineCommand);
        std::int32_t sequence = -1;
        const std::int32_t k =
            parseLineRecord(line.data(), static_cast<std::int32_t>(line.size()), &sequence,
                            image.data() + offset, kImageSize - offset);
        EXPECT_EQ(k == 0, record == kImageRecordCount) << "record " << record;
        if (k < 0) {
            ADD_FAILURE() << "record " << record << " did not parse: " << k;
            break;
        }
        offset += k;
    }
    EXPECT_EQ(offset, kImageSize);
    return image;
}

using test::TempDir;

TEST(SimPty, FullReadoutIsLoggedLineByLine) {
    TempDir dir("sim-test");
    PtyServerOptions options;
    options.analyzer.seed = 9;
    options.logPath = dir.file("sim.log");
    const auto server = startServer(options);
    ASSERT_NE(server, nullptr);
    {
        Client client(server->slavePath());
        ASSERT_TRUE(client.isOpen());
        const MeasurementImage image = readImage(client);
        ASSERT_EQ(server->model().servedImages().size(), 1u);
        EXPECT_EQ(image, server->model().servedImages().front());
        // Something that is no command gets no reply.
        const Command unknown{0x1B, 'Z', 0x0D, 0x0A};
        ASSERT_TRUE(client.send(unknown));
        EXPECT_TRUE(client.readLine(std::chrono::milliseconds(200)).empty());
    }

    std::ifstream log(options.logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    // open, then rx and tx for 25 exchanges, then the unknown command and its "tx -".
    ASSERT_EQ(lines.size(), 1u + 2 * 25 + 2);
    const std::regex stamped(R"(\d+\.\d{3} .+)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    const auto text = [&](std::size_t i) { return lines[i].substr(lines[i].find(' ') + 1); };
    EXPECT_EQ(text(0), "open " + server->slavePath());
    EXPECT_EQ(text(1), "rx <ESC>A<CR><LF>");
    EXPECT_EQ(text(2), "tx <ESC>A<CR><LF>");
    EXPECT_EQ(text(3), "rx <ESC>M<CR><LF>");
    EXPECT_EQ(text(5), "rx <ESC>O<CR><LF>");
    EXPECT_TRUE(text(6).starts_with("tx :C1000")) << text(6); // 14 bytes: 28 digits, sequence 0
    EXPECT_EQ(text(lines.size() - 3), "tx :0061007<CR><LF>");
    EXPECT_EQ(text(lines.size() - 2), "rx <ESC>Z<CR><LF>");
    EXPECT_EQ(text(lines.size() - 1), "tx -");
}

TEST(SimPty, PacingAt9600SevenEvenOneTakesTheLineTime) {
    PtyServerOptions options;
    options.baudRate = 9600;
    options.bitsPerCharacter = 10;
    const auto server = startServer(options);
    ASSERT_NE(server, nullptr);
    Client client(server->slavePath());
    ASSERT_TRUE(client.isOpen());
    ASSERT_EQ(client.exchange(stopCommand), bytesOf(stopCommand));
    ASSERT_EQ(client.exchange(transferCommand), bytesOf(transferCommand));
    for (int record = 0; record < 7; ++record) {
        client.exchange(nextLineCommand);
    }
    // Record 7 carries 16 bytes: 42 characters, after the 4 of the command.
    const Bytes line = client.exchange(nextLineCommand);
    ASSERT_EQ(line.size(), 42u);
    using Ms = std::chrono::duration<double, std::milli>;
    const double total = Ms(client.lastByte - client.sent).count();
    const double spread = Ms(client.lastByte - client.firstByte).count();
    std::printf("46 characters at 9600 bit/s, 10 bits each (47.9 ms): %.1f ms from command to "
                "line feed, %.1f ms from first to last character (41 characters: 42.7 ms)\n",
                total, spread);
    EXPECT_GE(total, 30.0);
}

// With the wall clock in the log, "sent" follows each reply once its last character has gone out,
// which at the line rate is the reply's wire time after the command was received.
TEST(SimPty, WallClockLogSaysWhenEachReplyHasGoneOut) {
    TempDir dir("sim-test");
    PtyServerOptions options;
    options.baudRate = 9600;
    options.bitsPerCharacter = 10;
    options.logPath = dir.file("sim.log");
    options.wallClockLog = true;
    const auto epochSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Before the start: the first line ("open") is written as the server starts.
    const double before = epochSeconds();
    const auto server = startServer(options);
    ASSERT_NE(server, nullptr);
    double sendTimes[2] = {};
    {
        Client client(server->slavePath());
        ASSERT_TRUE(client.isOpen());
        sendTimes[0] = epochSeconds();
        ASSERT_EQ(client.exchange(stopCommand), bytesOf(stopCommand));
        sendTimes[1] = epochSeconds();
        ASSERT_EQ(client.exchange(transferCommand), bytesOf(transferCommand));
    }

    // open, then rx, tx and sent for each of the two exchanges. The server writes "sent" once the
    // terminal has passed the reply on, which on a busy machine can be after the client has read
    // it, so the log is read once it is whole (or a generous while has passed).
    std::vector<std::pair<double, std::string>> lines;
    const std::regex stamped(R"((\d{10}\.\d{6}) (.+))");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        lines.clear();
        std::ifstream log(options.logPath);
        for (std::string line; std::getline(log, line) && !log.eof();) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
            lines.emplace_back(std::stod(match[1]), match[2]);
        }
        if (lines.size() >= 7) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < giveUp);
    const double after = epochSeconds();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_GE(lines.front().first, before - 0.001);
    const double characterTime = 10 / 9600.0;
    const std::size_t commandLengths[2] = {bytesOf(stopCommand).size(),
                                           bytesOf(transferCommand).size()};
    for (const std::size_t exchange : {0u, 1u}) {
        const std::size_t rx = 1 + 3 * exchange;
        EXPECT_EQ(lines[rx + 2].second, "sent");
        // Paced, not at once: the reply has gone out no sooner than the command and its echo take
        // on the wire from the moment the client began to send (stamps are to the microsecond).
        // Measured from the client's side, as the server's own "rx" stamp can be late on a busy
        // or emulated machine.
        const double wire = 2 * commandLengths[exchange] * characterTime; // command and echo
        EXPECT_GE(lines[rx + 2].first - sendTimes[exchange], wire - 0.000002) << exchange;
        EXPECT_GE(lines[rx + 2].first, lines[rx].first);
        EXPECT_LE(lines[rx + 2].first, after);
    }
}

TEST(SimPty, SurvivesClientReopenAndEmulatesAnUnpluggedAdapter) {
    TempDir dir("sim-test");
    PtyServerOptions options;
    options.linkPath = dir.file("ttyKELVANE");
    const auto server = startServer(options);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::filesystem::read_symlink(options.linkPath), server->slavePath());
    for (int round = 0; round < 2; ++round) {
        Client client(options.linkPath); // closed at the end of each round: no hangup
        ASSERT_TRUE(client.isOpen());
        EXPECT_EQ(client.exchange(stopCommand), bytesOf(stopCommand)) << "round " << round;
    }

    {
        Client held(options.linkPath);
        server->vanish();
        EXPECT_FALSE(std::filesystem::is_symlink(options.linkPath));
        // The open descriptor is dead: writing fails or nothing comes back.
        EXPECT_TRUE(!held.send(stopCommand) ||
                    held.readLine(std::chrono::milliseconds(100)).empty());

        std::string error;
        ASSERT_TRUE(server->reappear(error)) << error;
        EXPECT_EQ(std::filesystem::read_symlink(options.linkPath), server->slavePath());
    }
    Client client(options.linkPath);
    ASSERT_TRUE(client.isOpen());
    EXPECT_EQ(client.exchange(stopCommand), bytesOf(stopCommand));
    readImage(client);
}

TEST(SimPty, AClientThatWritesWithoutReadingLeavesNothingForTheNext) {
    TempDir dir("sim-test");
    PtyServerOptions options;
    options.logPath = dir.file("sim.log");
    const auto server = startServer(options);
    ASSERT_NE(server, nullptr);
    {
        Client flooder(server->slavePath());
        ASSERT_TRUE(flooder.isOpen());
        // 256 KB of commands, none of the echoes read: more than the terminal itself holds, and
        // the server's queue stays bounded.
        for (int i = 0; i < 65536; ++i) {
            while (!flooder.send(stopCommand)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // slave full
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Client next(server->slavePath());
    ASSERT_TRUE(next.isOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::tcflush(next.descriptor(), TCIFLUSH); // what the terminal itself still holds, as a port drops it
    EXPECT_TRUE(next.readLine(std::chrono::milliseconds(200)).empty()) << "stale replies";
    const MeasurementImage image = readImage(next);
    EXPECT_EQ(image, server->model().servedImage());

    std::ifstream log(options.logPath);
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(text.find("tx dropped, "), std::string::npos);
}

TEST(SimPty, RefusesToReplaceAFileThatIsNoLink) {
    TempDir dir("sim-test");
    PtyServerOptions options;
    options.linkPath = dir.file("precious");
    std::ofstream(options.linkPath) << "keep me";
    std::string error;
    EXPECT_EQ(PtyServer::start(options, error), nullptr);
    EXPECT_NE(error.find("precious"), std::string::npos) << error;
    std::ifstream kept(options.linkPath);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

} // namespace
} // namespace kelvane::test
