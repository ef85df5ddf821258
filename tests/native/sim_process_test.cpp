// kelvane-sim as a process: whatever ends it (a stop signal, a hang-up, a reader of its output
// that went away, a log it cannot write), its --link goes with it.
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

// lstat looks at the link itself, so a symbolic link whose terminal is already gone still counts
// as present. With stat a leftover link would pass for a removed one.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(SimProcess, EveryEndingSignalRemovesTheLink) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const std::string link =
            ::testing::TempDir() + "kelvane-sim-link-" + std::to_string(getpid());
        ToolProcess sim(ToolLaunch{.program = "sim/kelvane-sim", .args = {"--link", link}});
        // A signal sent too early could end the simulator before there is a link to remove, so the
        // test waits for a full line of output and then requires the link.
        ASSERT_TRUE(sim.waitUntil([&] { return sim.out().find('\n') != std::string::npos; }));
        ASSERT_TRUE(exists(link));
        sim.signal(number);
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_FALSE(exists(link));
    }
}

TEST(SimProcess, AReaderThatWentAwayEndsItAndRemovesTheLink) {
    const std::string link = ::testing::TempDir() + "kelvane-sim-pipe-" + std::to_string(getpid());
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[0]); // printing the terminal's path raises SIGPIPE
    // The read end is closed before the launch, so nobody holds it when the simulator writes.
    ToolProcess sim(
        ToolLaunch{.program = "sim/kelvane-sim", .args = {"--link", link}, .out = pipeFds[1]});
    ::close(pipeFds[1]);
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_FALSE(exists(link));
}

TEST(SimProcess, ALogThatCannotBeWrittenEndsItWithTheReasonAndExitOne) {
    const std::string link = ::testing::TempDir() + "kelvane-sim-full-" + std::to_string(getpid());
    // /dev/full can be opened, but each write to it fails with ENOSPC, so the failure comes from
    // writing and not from opening.
    ToolProcess sim(
        ToolLaunch{.program = "sim/kelvane-sim", .args = {"--link", link, "--log", "/dev/full"}});
    EXPECT_EQ(sim.finish(), 1);
    EXPECT_NE(sim.err().find("cannot write the log '/dev/full': No space left on device"),
              std::string::npos)
        << sim.err();
    EXPECT_FALSE(exists(link));
}

TEST(SimProcess, APathInAMessageIsQuotedWithItsControlCharactersEscaped) {
    // The hex escape ends at '[', which is no hex digit, so the path holds one ESC byte.
    ToolProcess sim(
        ToolLaunch{.program = "sim/kelvane-sim", .args = {"--link", "/kelvane-missing/\x1b[2J"}});
    EXPECT_EQ(sim.finish(), 1);
    EXPECT_NE(sim.err().find("'/kelvane-missing/\\x1B[2J'"), std::string::npos) << sim.err();
    // A raw ESC in the message would let the path control the terminal that shows it.
    EXPECT_EQ(sim.err().find('\x1b'), std::string::npos);
}

} // namespace
} // namespace kelvane::test
