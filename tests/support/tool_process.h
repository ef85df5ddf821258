// A program run by a test with its standard output and error collected: kelvane-cli from the
// same build, or a server the test starts. The destructor kills it if it is still running.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::test {

// Guards against a hang only; the steps themselves take well under a second.
inline constexpr auto kToolPatience = std::chrono::seconds(20);

inline std::string cliToolPath() {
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
    // kelvane-cli with args.
    explicit ToolProcess(const std::vector<std::string>& args) : ToolProcess(cliToolPath(), args) {}
    // Any program with args.
    ToolProcess(const std::string& program, const std::vector<std::string>& args) {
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
        const auto until = std::chrono::steady_clock::now() + kToolPatience;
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

} // namespace kelvane::test
