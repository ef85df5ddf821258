// A program run by a test as a process of its own (kelvane-cli, kelvane-sim, or a server the test
// starts), with its standard output
// and error on pipes that the test reads, or on descriptors the test chooses (closed, a file, a
// pseudo-terminal), optionally with a file size limit. Killed and reaped by its pid if the test
// ends first. The project's own programs (those under the build folder) run through the emulator
// named by KELVANE_EMULATOR when it is set, as every test of a cross build has it (qemu-user for
// the target's programs); the host's programs (curl, servers) always run as they are.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvane::test {

// Guards against a hang only; what the tests wait for takes well under a second or two.
inline constexpr auto kToolPatience = std::chrono::seconds(20);

struct ToolLaunch {
    std::string program = "tools/kelvane-cli"; // under the build folder, or an absolute path
    std::vector<std::string> args;
    // For descriptors 1 and 2: kPipe (read by the test), kClosed, or a descriptor to put there.
    static constexpr int kPipe = -1;
    static constexpr int kClosed = -2;
    int out = kPipe;
    int err = kPipe;
    long fileSizeLimit = -1;              // RLIMIT_FSIZE in bytes, -1: none
    std::vector<std::string> environment; // NAME=VALUE added to the test's own
};

class ToolProcess {
  public:
    // kelvane-cli with args.
    explicit ToolProcess(const std::vector<std::string>& args);
    // Any program with args.
    ToolProcess(const std::string& program, const std::vector<std::string>& args);
    explicit ToolProcess(const ToolLaunch& launch);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Collects output until condition holds; false if it did not within the patience.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds patience = kToolPatience);
    bool waitForError(const std::string& text);
    bool waitForOutput(const std::string& text);
    // Takes in what the pipes hold now, without waiting.
    void collect();
    // SIGKILL and reap, for a process the test ends without a word.
    void kill();
    bool waitForLines(std::size_t lines);
    std::size_t lineCount() const;

    void signal(int number) const;
    // Collects everything to the end and returns the exit code, -1 if it did not exit normally
    // within the patience (it is then killed).
    int finish();

  private:
    bool pump(int timeoutMs); // false once both pipes have closed

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string out_;
    std::string err_;
};

// The build folder (holding tools/ and sim/) of the running test executable.
std::string buildDirectory();

// The command that runs one of the project's programs, program relative to the build folder
// ("tools/kelvane-cli"): the emulator's words, if any, then the program's path. For a host
// program that runs it in turn (prlimit, runuser).
std::vector<std::string> toolCommand(const std::string& program);

// The processor time (user and system) process pid has used so far, from /proc; -1 if unknown.
double cpuSeconds(pid_t pid);

} // namespace kelvane::test
