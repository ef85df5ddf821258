// kelvane-cli serve as the daemon it runs as: its logs rotated by a real logrotate under it (the
// file renamed away and SIGHUP, or cut to nothing with copytruncate) lose no row, tear none and
// never end serve; the log directory belongs to one agent at a time; what keeps serve from
// starting is said as it is.
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

constexpr const char* kLogrotate = "/usr/sbin/logrotate";

// The sanitizer build (address and undefined behaviour, together): its runtime reserves its
// shadow memory beyond any address space limit, and needs a free descriptor of its own for the
// type checks (with none left, UBSan takes every Boost.System error code for an object of no
// type, as a small program shows that only opens descriptors until none is left).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t lineCount(const std::string& path) {
    const std::string text = contents(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The rows of a CSV log after its header; fails the test for anything that is no whole row of
// that header's columns. A copy that logrotate's copytruncate made may end in part of the row
// being written as it read (a property of copying a file another process writes): with
// copiedWhileWritten, that last part is no fault.
std::size_t wholeRows(const std::string& path, bool copiedWhileWritten = false) {
    std::string text = contents(path);
    if (copiedWhileWritten && !text.empty() && text.back() != '\n') {
        text.erase(text.rfind('\n') + 1);
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a torn row";
    std::istringstream lines(text);
    std::string header;
    if (!std::getline(lines, header)) {
        return 0;
    }
    EXPECT_TRUE(header.starts_with("timestamp,")) << path << " starts with " << header;
    const auto columns = std::count(header.begin(), header.end(), ',');
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), columns) << path << ": " << line;
        EXPECT_TRUE(line.starts_with("20")) << path << ": " << line;
    }
    return rows;
}

class ServeDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::PtyServerOptions options;
        std::string error;
        sim_ = sim::PtyServer::start(options, error);
        ASSERT_NE(sim_, nullptr) << error;
    }

    std::unique_ptr<ToolProcess> startServe() {
        auto serve = std::make_unique<ToolProcess>(
            std::vector<std::string>{"serve", "--interval", "0.05", "--listen", "127.0.0.1:0",
                                     "--log-dir", dir_.path(), "--port", "a=" + sim_->slavePath()});
        EXPECT_TRUE(serve->waitForError("/\n")) << serve->err();
        return serve;
    }

    bool waitForLines(ToolProcess& serve, const std::string& path, std::size_t lines) {
        return serve.waitUntil([&] { return lineCount(path) >= lines; });
    }

    // Runs logrotate on the log with the given directives, forced, with a state file of its own.
    void rotate(const std::string& directives) {
        dir_.write("logrotate.conf",
                   dir_.file("a.csv") + " {\n    rotate 3\n    nocompress\n" + directives + "}\n");
        ToolProcess logrotate(
            kLogrotate, {"-f", "-s", dir_.file("logrotate.state"), dir_.file("logrotate.conf")});
        ASSERT_EQ(logrotate.finish(), 0) << logrotate.err();
    }

    static std::uint64_t readoutsDone(const std::string& err) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(err, match, std::regex("a: ([0-9]+) readouts? done"))) << err;
        return match.empty() ? 0 : std::stoull(match[1]);
    }

    TempDir dir_{"serve-daemon"};
    std::unique_ptr<sim::PtyServer> sim_;
};

TEST_F(ServeDaemon, ALogRenamedAwayAndSighupGoOnInANewFileWithNoRowLostAndServeRunning) {
    if (::access(kLogrotate, X_OK) != 0) {
        GTEST_SKIP() << kLogrotate << " is not installed (scripts/install-deps.sh installs it)";
    }
    const std::string log = dir_.file("a.csv");
    const auto serve = startServe();
    ASSERT_TRUE(waitForLines(*serve, log, 4));
    // As the packaged rotation does it: rename, then the reload (SIGHUP) after it.
    rotate("    postrotate\n        kill -HUP " + std::to_string(serve->pid()) +
           "\n    endscript\n");
    ASSERT_TRUE(serve->waitForError("the log files were reopened")) << serve->err();
    ASSERT_TRUE(waitForLines(*serve, log, 4)) << serve->err();
    // A second rotation: SIGHUP is never a stop, however often it comes.
    rotate("    postrotate\n        kill -HUP " + std::to_string(serve->pid()) +
           "\n    endscript\n");
    ASSERT_TRUE(waitForLines(*serve, log, 3)) << serve->err();
    EXPECT_EQ(::kill(serve->pid(), 0), 0);
    serve->signal(SIGTERM);
    ASSERT_EQ(serve->finish(), 0) << serve->err();

    const std::size_t rows = wholeRows(log) + wholeRows(log + ".1") + wholeRows(log + ".2");
    EXPECT_EQ(rows, readoutsDone(serve->err())) << serve->err();
    EXPECT_GE(wholeRows(log + ".2"), 3u);
    EXPECT_GE(wholeRows(log + ".1"), 3u);
}

TEST_F(ServeDaemon, ABurstOfSighupsReopensTheLogsAndIsSaidOnce) {
    const std::string log = dir_.file("a.csv");
    const auto serve = startServe();
    ASSERT_TRUE(waitForLines(*serve, log, 3));
    for (int i = 0; i < 100; ++i) {
        serve->signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t before = lineCount(log);
    ASSERT_TRUE(waitForLines(*serve, log, before + 3)) << serve->err();
    serve->signal(SIGTERM);
    ASSERT_EQ(serve->finish(), 0) << serve->err();
    const std::string err = serve->err();
    std::size_t said = 0;
    for (std::size_t at = err.find("the log files were reopened"); at != std::string::npos;
         at = err.find("the log files were reopened", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << err;
}

TEST_F(ServeDaemon, ALogCutToNothingUnderServeGetsItsHeaderAgainAndTheNextStartTakesIt) {
    if (::access(kLogrotate, X_OK) != 0) {
        GTEST_SKIP() << kLogrotate << " is not installed (scripts/install-deps.sh installs it)";
    }
    const std::string log = dir_.file("a.csv");
    auto serve = startServe();
    ASSERT_TRUE(waitForLines(*serve, log, 4));
    rotate("    copytruncate\n");
    ASSERT_TRUE(serve->waitUntil([&] { return wholeRows(log) >= 3; })) << serve->err();
    serve->signal(SIGTERM);
    ASSERT_EQ(serve->finish(), 0) << serve->err();
    EXPECT_GE(wholeRows(log + ".1", true), 3u);

    // The next start (a restart of the service) takes the cut file and goes on in it.
    const std::size_t before = wholeRows(log);
    serve = startServe();
    ASSERT_TRUE(waitForLines(*serve, log, before + 3)) << serve->err();
    serve->signal(SIGTERM);
    ASSERT_EQ(serve->finish(), 0) << serve->err();
    EXPECT_GE(wholeRows(log), before + 2);
}

TEST_F(ServeDaemon, ASecondAgentOnTheLogDirectoryIsRefusedNamingTheHolder) {
    const std::string log = dir_.file("a.csv");
    const auto first = startServe();
    ASSERT_TRUE(waitForLines(*first, log, 2));
    ToolProcess second({"serve", "--listen", "127.0.0.1:0", "--log-dir", dir_.path(), "--port",
                        "a=" + sim_->slavePath()});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_NE(second.err().find("is in use by another serve (process " +
                                std::to_string(first->pid()) + " holds '" +
                                dir_.file("kelvane-serve.lock") + "')"),
              std::string::npos)
        << second.err();
    ASSERT_TRUE(waitForLines(*first, log, lineCount(log) + 2));
    first->signal(SIGTERM);
    ASSERT_EQ(first->finish(), 0) << first->err();
    EXPECT_EQ(wholeRows(log), readoutsDone(first->err()));
    // Its lock ends with it: the next agent takes the directory.
    const auto next = startServe();
    ASSERT_TRUE(next->waitForError("serving 1 analyzer")) << next->err();
}

TEST_F(ServeDaemon, WhatKeepsItFromStartingIsSaidAsItIs) {
    const std::string port = sim_->slavePath();
    const std::string link = dir_.file("by-id-link");
    ASSERT_EQ(::symlink(port.c_str(), link.c_str()), 0);
    const TempDir locked("serve-locked");
    // A folder the service's user may not write: root may write anywhere, so the test's serve
    // runs as nobody there (the temporary folder is root's alone).
    std::vector<std::string> asNobody;
    if (::geteuid() == 0) {
        asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        ASSERT_EQ(::chmod(locked.path().c_str(), 0500), 0);
    }
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--port", "a=" + port, "--port", "b=" + port},
         "the analyzers 'a' and 'b' are given the same port '" + port + "' twice"},
        {{"--port", "a=" + port, "--port", "b=" + link},
         "the analyzers 'a' and 'b' are given the same port ('" + port + "' and '" + link +
             "' are one device)"},
        {{"--simulate", "1", "--log-dir", locked.path()},
         "cannot write to the log directory '" + locked.path() + "': Permission denied"},
        // A state folder apart from the logs is named as what it is.
        {{"--simulate", "1", "--state-dir", locked.path()},
         "cannot write to the state directory '" + locked.path() + "': Permission denied"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolLaunch launch;
        launch.args = args;
        if (c.says.find(" directory '") != std::string::npos && !asNobody.empty()) {
            launch.program = asNobody.front();
            launch.args = {asNobody.begin() + 1, asNobody.end()};
            const std::vector<std::string> cli = toolCommand("tools/kelvane-cli");
            launch.args.insert(launch.args.end(), cli.begin(), cli.end());
            launch.args.insert(launch.args.end(), args.begin(), args.end());
        }
        ToolProcess serve(launch);
        EXPECT_EQ(serve.finish(), 1) << c.says;
        EXPECT_NE(serve.err().find(c.says), std::string::npos) << serve.err();
    }
}

// Another user who may write serve's folders plants links where serve makes or replaces a
// file: serve never writes through one, and says at start that the folder is open to others.
TEST(ServeOwnFiles, NoLinkPlantedInItsFoldersIsWrittenThrough) {
    const TempDir outside("serve-victim");
    const std::string victim = outside.file("victim");
    outside.write("victim", "precious\n");
    const auto victimUntouched = [&] { return contents(victim) == "precious\n"; };
    {
        // A state folder any user may write is named at start.
        const TempDir state("serve-state");
        ASSERT_EQ(::chmod(state.path().c_str(), 0777), 0);
        ToolProcess serve({"serve", "--simulate", "1", "--interval", "0.1", "--listen",
                           "127.0.0.1:0", "--state-dir", state.path()});
        ASSERT_TRUE(serve.waitForError("/\n")) << serve.err();
        const std::string statePath = state.file("sim1.energy");
        ASSERT_TRUE(serve.waitUntil([&] { return std::filesystem::exists(statePath); }));
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.finish(), 0) << serve.err();
        EXPECT_FALSE(std::filesystem::is_symlink(statePath));
        EXPECT_NE(serve.err().find("warning: the state directory '" + state.path() +
                                   "' may be written by other users ('" + state.path() +
                                   "' may be written by every user)"),
                  std::string::npos)
            << serve.err();
    }
    // The state file, the lock file and a log file, made by serve when missing: a link there is
    // refused.
    const struct {
        std::string option;
        std::string name;
    } planted[] = {{"--state-dir", "sim1.energy"},
                   {"--log-dir", "kelvane-serve.lock"},
                   {"--log-dir", "sim1.csv"}};
    for (const auto& [option, name] : planted) {
        const TempDir folder("serve-folder");
        ASSERT_EQ(::symlink(victim.c_str(), folder.file(name).c_str()), 0);
        ToolProcess serve({"serve", "--simulate", "1", "--interval", "0.1", "--listen",
                           "127.0.0.1:0", option, folder.path()});
        EXPECT_NE(serve.finish(), 0) << name;
        EXPECT_NE(serve.err().find("'" + folder.file(name) + "' is a symbolic link"),
                  std::string::npos)
            << serve.err();
        EXPECT_TRUE(victimUntouched()) << name << ": " << contents(victim);
    }
}

// A FIFO where serve keeps its energy state (the state file, or the earlier JSON one it takes
// over) would hold it at start for ever if opened as a file: it is refused at once, and should
// anything at start wait all the same, a stop signal ends serve (no stop signal is blocked in its
// main thread while it starts). The files a user names are the user-files test's.
TEST(ServeFifos, AFifoForTheEnergyStateIsRefusedAtOnceAndAStopSignalEndsServe) {
    for (const std::string name : {"sim1.energy", "sim1.energy.json"}) {
        SCOPED_TRACE(name);
        const TempDir state("serve-fifos");
        ASSERT_EQ(::mkfifo(state.file(name).c_str(), 0600), 0);
        ToolProcess serve(
            {"serve", "--simulate", "1", "--listen", "127.0.0.1:0", "--state-dir", state.path()});
        const bool refused = serve.waitUntil(
            [&] { return serve.err().find(state.file(name)) != std::string::npos; },
            std::chrono::seconds(5));
        EXPECT_TRUE(refused) << "not refused at once: " << serve.err();
        if (!refused) {
            serve.signal(SIGTERM);
        }
        EXPECT_GT(serve.finish(), 0) << serve.err();
        EXPECT_EQ(serve.err().find("serving"), std::string::npos) << serve.err();
    }
}

TEST(ServeDescriptors, AcceptsThatFailForWantOfDescriptorsNeitherSpinNorStopServing) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizer's runtime cannot check types without a free descriptor";
    }
    // Fewer descriptors than the connection cap: idle clients use them up, and every accept
    // beyond fails while the connections wait in the queue.
    ToolLaunch launch{.program = "/usr/bin/prlimit", .args = {"--nofile=40:40"}, .environment = {}};
    for (const std::string& word : toolCommand("tools/kelvane-cli")) {
        launch.args.push_back(word);
    }
    launch.args.insert(launch.args.end(), {"serve", "--simulate", "1", "--interval", "0.2",
                                           "--listen", "127.0.0.1:0"});
    ToolProcess serve(launch);
    ASSERT_TRUE(serve.waitForError("/\n")) << serve.err();
    std::smatch match;
    const std::string err = serve.err();
    ASSERT_TRUE(std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = cpuSeconds(serve.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = cpuSeconds(serve.pid()) - before;
    // A retrying accept loop burns a whole processor; waiting readouts use next to nothing.
    EXPECT_LT(used, 0.3) << "seconds of processor time in one second of idle connections";
    for (const int fd : idle) {
        ::close(fd);
    }
    const auto until = std::chrono::steady_clock::now() + kToolPatience;
    HttpReply reply;
    while ((reply = httpGet(port, "/api/v1/analyzers")).status != 200 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reply.status, 200);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
}

} // namespace
} // namespace kelvane::test
