/*
 * Runs a program as a child process and gathers its output on the calling thread, with no reader
 * thread. The constructor builds the command, arguments and environment, then forks and execs,
 * keeping the read ends of the pipes. From then on, output moves only when pump() runs, so the
 * wait methods, collect() and finish() all go through it and out_ and err_ grow only there. pid_
 * is positive only while there is a child still to be reaped, and each path that reaps it resets
 * pid_ to -1.
 */
#include "tests/support/tool_process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::test {

std::string buildDirectory() {
    char self[4096];
    // readlink() writes no terminator, so the string is built from the returned length; a failure
    // gives an empty path.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    // <build>/tests/native/<test>
    for (int i = 0; i < 3; ++i) {
        // Each round drops one component: /b/tests/native/t becomes /b/tests/native, then
        // /b/tests, then /b.
        path = path.substr(0, path.rfind('/'));
    }
    return path;
}

std::vector<std::string> toolCommand(const std::string& program) {
    std::vector<std::string> command;
    const char* emulator = std::getenv("KELVANE_EMULATOR");
    std::istringstream words(emulator != nullptr ? emulator : "");
    // Splits at whitespace only, so quotes do not group words: "emu -L /x" gives three arguments.
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    command.push_back(buildDirectory() + "/" + program);
    return command;
}

double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string skipped;
    // pid and (name), which may hold blanks; then state is field 3, utime 14 and stime 15.
    if (!std::getline(file, skipped, ')')) {
        // A pid without a stat file ends here too, since getline() fails on an unopened stream.
        return -1;
    }
    unsigned long long ticks[2] = {};
    std::string field;
    for (int i = 3; i <= 15 && file >> field; ++i) {
        if (i >= 14) {
            ticks[i - 14] = std::stoull(field);
        }
    }
    return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ToolProcess::ToolProcess(const std::vector<std::string>& args)
    : ToolProcess(ToolLaunch{.args = args}) {}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args)
    : ToolProcess(ToolLaunch{.program = program, .args = args}) {}

ToolProcess::ToolProcess(const ToolLaunch& launch) {
    const std::string build = buildDirectory() + "/";
    std::vector<std::string> command;
    if (!launch.program.starts_with('/')) {
        command = toolCommand(launch.program);
    } else if (launch.program.starts_with(build)) {
        // An absolute path inside the build folder is made relative again so that toolCommand()
        // can put the emulator before it.
        command = toolCommand(launch.program.substr(build.size()));
    } else {
        command = {launch.program};
    }
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    // This reference and the argv pointers point into command, which must not change before
    // execve(). With an emulator set, the program executed is the emulator.
    const std::string& program = command.front();
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Made before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    const int chosen[2] = {launch.out, launch.err};
    for (int i = 0; i < 2; ++i) {
        // O_CLOEXEC closes the child's original pipe ends at exec; the copies dup2() puts on 1 and
        // 2 lack the flag and stay open.
        if (chosen[i] == ToolLaunch::kPipe && pipe2(pipes[i], O_CLOEXEC) != 0) {
            return;
        }
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        for (int i = 0; i < 2; ++i) {
            const int target = i + 1;
            if (chosen[i] == ToolLaunch::kPipe) {
                dup2(pipes[i][1], target);
            } else if (chosen[i] == ToolLaunch::kClosed) {
                close(target);
            } else {
                dup2(chosen[i], target);
            }
        }
        if (launch.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                               static_cast<rlim_t>(launch.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve() fails. _exit() skips the exit handlers and stdio buffers
        // inherited from the test.
        _exit(127);
    }
    for (int i = 0; i < 2; ++i) {
        // While the parent held a write end, its own read end would never report end of file.
        if (pipes[i][1] >= 0) {
            close(pipes[i][1]);
        }
        fds_[i] = pipes[i][0];
    }
}

ToolProcess::~ToolProcess() {
    kill();
    for (const int fd : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool ToolProcess::waitUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until || !pump(50)) {
            // The last pump() may have brought the awaited text just before the pipes closed or
            // time ran out, so the condition gets a final look.
            return condition();
        }
    }
    return true;
}

bool ToolProcess::waitForOutput(const std::string& text) {
    return waitUntil([&] { return out_.find(text) != std::string::npos; });
}

void ToolProcess::collect() {
    std::size_t before = 0;
    do {
        before = out_.size() + err_.size();
    } while (pump(0) && out_.size() + err_.size() > before);
}

void ToolProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool ToolProcess::waitForError(const std::string& text) {
    return waitUntil([&] { return err_.find(text) != std::string::npos; });
}

bool ToolProcess::waitForLines(std::size_t lines) {
    return waitUntil([&] { return lineCount() >= lines; });
}

std::size_t ToolProcess::lineCount() const {
    // A last line without its newline is not counted: "a\nb" gives 1.
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n'));
}

void ToolProcess::signal(int number) const {
    // Without this check, a pid_ of -1 would make ::kill() signal every process the test may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int ToolProcess::finish() {
    const auto until = std::chrono::steady_clock::now() + kToolPatience;
    int status = 0;
    for (;;) {
        // Draining comes before the exit check because a child blocked on a full pipe could never
        // exit.
        pump(20);
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > until) {
            return -1; // the destructor kills it
        }
    }
    pid_ = -1;
    // Output written just before the exit can still be in the pipes.
    while (pump(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ToolProcess::pump(int timeoutMs) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
        if (timeoutMs > 0) {
            // With no pipe to wait on, this sleep keeps the loop in finish() from spinning.
            poll(nullptr, 0, timeoutMs);
        }
        return false;
    }
    ::poll(fds, 2, timeoutMs);
    std::string* sinks[2] = {&out_, &err_};
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        // A closed pipe with no data left may report POLLHUP without POLLIN; the read then returns
        // 0 and the descriptor is retired as -1, which poll() ignores.
        if (fds_[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t got = ::read(fds_[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                any = true;
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
    return any || fds_[0] >= 0 || fds_[1] >= 0;
}

} // namespace kelvane::test
