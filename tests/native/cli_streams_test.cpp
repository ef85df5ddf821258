// What kelvane-cli does with its standard streams and input files: nothing printed reaches the
// port when a standard descriptor was closed at start, lost output is an error, a FIFO is no
// image file, and progress shows on a terminal only.
#include "measurement/measurement_image.h"
#include "recording/exit_codes.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::recording;

// What arrived on fd once the tool has ended (the test holds the other side open, so it waits
// there).
std::string collect(int fd, ToolProcess& tool, int& code) {
    code = tool.finish();
    std::string text;
    char buffer[4096];
    pollfd watch{fd, POLLIN, 0};
    while (::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct Pty {
    Pty() {
        char name[256];
        openpty(&master, &slave, name, nullptr, nullptr);
        path = name;
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

TEST(CliStreams, AClosedStandardDescriptorNeverBecomesThePort) {
    for (const int closed : {1, 2}) {
        SCOPED_TRACE(closed);
        Pty port; // an analyzer that never answers: the test reads what the tool sends it
        ToolLaunch launch{
            .args = {"watch", "--port", port.path, "--interval", "1", "--count", "1"}};
        (closed == 1 ? launch.out : launch.err) = ToolLaunch::kClosed;
        ToolProcess tool(launch);
        int code = -1;
        const std::string sent = collect(port.master, tool, code);
        EXPECT_EQ(code, exitValue(ExitCode::NoReadout));
        EXPECT_EQ(sent.find("kelvane-cli"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("timestamp"), std::string::npos) << sent.substr(0, 40);
        EXPECT_NE(sent.find("\x1b"
                            "A\r\n"),
                  std::string::npos); // the stop command did go out
    }
}

TEST(CliStreams, LostOutputIsAnError) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"plan", "0x473F3FFE"},
        {"show", "--image-hex", std::string(2 * kImageSize, '0')},
        {"--help"},
        {"--version"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.front());
        ToolProcess tool(ToolLaunch{.args = args, .out = full});
        EXPECT_EQ(tool.finish(), exitValue(ExitCode::OtherError));
        EXPECT_EQ(tool.err(), "kelvane-cli: cannot write to standard output\n");
    }
    ::close(full);
}

TEST(CliStreams, AFifoIsNoImageFile) {
    const std::string fifo = ::testing::TempDir() + "kelvane-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ToolProcess tool({"show", "--image-file", fifo}); // no writer: reading it would wait for ever
    EXPECT_EQ(tool.finish(), exitValue(ExitCode::Usage));
    EXPECT_NE(tool.err().find("'" + fifo + "' is not a regular file"), std::string::npos)
        << tool.err();
    ::unlink(fifo.c_str());
}

TEST(CliStreams, ProgressShowsOnATerminalOnly) {
    const std::vector<std::string> args{"read", "--simulate", "--settings", "0x78"};
    {
        Pty terminal;
        ToolProcess tool(ToolLaunch{.args = args, .err = terminal.slave});
        int code = -1;
        const std::string shown = collect(terminal.master, tool, code);
        EXPECT_EQ(code, 0);
        EXPECT_NE(shown.find("\rkelvane-cli: 1 of 22 records received"), std::string::npos);
        const std::string last = "\rkelvane-cli: 22 of 22 records received\r\x1b[K";
        EXPECT_NE(shown.find(last), std::string::npos) << shown;
        EXPECT_EQ(shown.find("23 of"), std::string::npos);
        EXPECT_EQ(tool.out().find("Spannung"), 0u);
    }
    ToolProcess piped(args);
    EXPECT_EQ(piped.finish(), 0);
    EXPECT_EQ(piped.err(), "");
}

} // namespace
} // namespace kelvane::test
