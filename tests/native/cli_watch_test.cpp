// kelvane-cli watch as a process against the simulated analyzer: it goes on after a failed
// readout and after the port vanished and came back, writes only good readouts, and ends on
// SIGTERM with its summary.
#include "sim/pty_server.h"
#include "tools/cli_output.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::test {
namespace {

using namespace kelvane::cli;

// Guards against a hang only; the steps themselves take well under a second.
constexpr auto kPatience = std::chrono::seconds(20);

std::string toolPath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    // build/tests/native/<test> -> build/tools/kelvane-cli
    path = path.substr(0, path.rfind('/'));
    path = path.substr(0, path.rfind('/'));
    path = path.substr(0, path.rfind('/'));
    return path + "/tools/kelvane-cli";
}

class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& args) {
        int outPipe[2];
        int errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        const std::string program = toolPath();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    }
    ~ToolProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_);
        close(errFd_);
    }

    bool started() const { return pid_ > 0; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Collects output until condition holds; false if it did not within the patience.
    bool waitUntil(const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until || !pump(100)) {
                return condition();
            }
        }
        return true;
    }
    bool waitForError(const std::string& text) {
        return waitUntil([&] { return err_.find(text) != std::string::npos; });
    }
    bool waitForLines(std::size_t lines) {
        return waitUntil([&] { return lineCount() >= lines; });
    }
    std::size_t lineCount() const { return std::count(out_.begin(), out_.end(), '\n'); }

    void signal(int number) const { kill(pid_, number); }
    // Collects everything to the end and returns the exit code, -1 if it did not exit.
    int finish() {
        while (pump(100)) {
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // False once both pipes have closed.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (open_[0] + open_[1] == 0) {
            return false;
        }
        ::poll(fds, 2, timeoutMs);
        std::string* sinks[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if (open_[i] && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else {
                    open_[i] = 0;
                }
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int open_[2] = {1, 1};
    std::string out_;
    std::string err_;
};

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
