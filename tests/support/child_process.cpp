/*
 * Starts a program with its output going to two pipes or to one file, and gathers what the pipes
 * deliver into two strings. All reading goes through pump, which the waiting methods, collect and
 * finish call in loops; nothing is read between calls. A pid above zero means a child that still
 * has to be reaped, and finish and kill reset it to -1 once that is done. Temporary folders for
 * tests are made and removed here too.
 */
#include "tests/support/child_process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::test {

// Cuts three components from the executable's path: /b/tests/native/x becomes /b. readlink writes
// no terminating NUL, so the string is built from the returned length.
std::string buildPath(const std::string& relative) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    for (int up = 0; up < 3; ++up) {
        path = path.substr(0, path.rfind('/'));
    }
    return path + "/" + relative;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const bool toFile = !options.outputFile.empty();
    if (toFile) {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order added, so descriptor 1 is already the file when 2 becomes
        // its copy. Both then share one open file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        // Close-on-exec drops the child's original pipe ends at exec; the copies made by dup2 on 1
        // and 2 do not carry the flag and stay open.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    // Pointers are taken only after the last insertion, since a growing vector would move its
    // strings and leave earlier pointers dangling.
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        // The pid is unspecified after a failed spawn, and a stray value could later be signalled.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!toFile) {
        // The read ends report the end only when no write end is left, so the parent must give up
        // its own. Otherwise finish would never leave its loop.
        close(outPipe[1]);
        close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
        open_[0] = open_[1] = 1;
    }
}

ChildProcess::~ChildProcess() {
    kill();
    if (outFd_ >= 0) {
        close(outFd_);
    }
    if (errFd_ >= 0) {
        close(errFd_);
    }
}

bool ChildProcess::waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            // One last look, since output may have arrived in the final round.
            return condition();
        }
        if (!pump(50)) {
            usleep(50 * 1000); // output goes to a file, or the pipes have closed
        }
    }
    return true;
}

bool ChildProcess::waitForError(const std::string& text) {
    return waitUntil([&] { return err_.find(text) != std::string::npos; });
}

bool ChildProcess::waitForOutput(const std::string& text) {
    return waitUntil([&] { return out_.find(text) != std::string::npos; });
}

bool ChildProcess::waitForLines(std::size_t lines) {
    return waitUntil([&] { return lineCount() >= lines; });
}

std::size_t ChildProcess::lineCount() const {
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n'));
}

// One pump takes at most 4096 bytes from each pipe, so this repeats until a round adds nothing.
// The sizes are compared because pump also returns true when nothing came.
void ChildProcess::collect() {
    std::size_t before = 0;
    do {
        before = out_.size() + err_.size();
    } while (pump(0) && out_.size() + err_.size() > before);
}

void ChildProcess::signal(int number) const {
    // kill with -1 would signal every process the user may reach, and with 0 the whole process
    // group.
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int ChildProcess::finish() {
    // The pipes are emptied before the wait: a child blocked on a full pipe would never exit.
    while (pump(100)) {
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool ChildProcess::pump(int timeoutMs) {
    if (open_[0] + open_[1] == 0) {
        return false;
    }
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up can come with data still in the pipe. Reads return that data first and then 0,
        // which marks the pipe as closed.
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

TempDir::TempDir(const std::string& purpose) {
    std::string pattern = "/tmp/kelvane-" + purpose + "-XXXXXX";
    // mkdtemp replaces the X's in place. If it fails, path_ stays empty, which tells the test and
    // the destructor that there is no folder.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // The overload with an error code reports a failed removal without throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

void TempDir::write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on return.
    std::ofstream(file(name), std::ios::binary) << content;
}

} // namespace kelvane::test
