// Programs the tests start: the tools of this build and the servers they talk to (brokers,
// databases), each a child process that the test ends by its pid. Standard output and error are
// collected through pipes, or go to files for servers that run for a whole test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvane::test {

// Guards against a hang only; the steps themselves take well under a second.
inline constexpr auto kPatience = std::chrono::seconds(20);

// A program of this build, such as "tools/kelvane-cli", found from the test executable's place
// (build/tests/native/<test>).
std::string buildPath(const std::string& relative);

struct ChildOptions {
    std::vector<std::string> environment; // NAME=VALUE added to the test's own
    std::string outputFile;               // when set: stdout and stderr appended there
};

class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    ~ChildProcess(); // SIGKILL if still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Collects output until condition holds; false if it did not within the patience.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds patience = kPatience);
    bool waitForError(const std::string& text);
    bool waitForOutput(const std::string& text);
    bool waitForLines(std::size_t lines);
    std::size_t lineCount() const;
    // Takes in what the pipes hold now, without waiting.
    void collect();

    void signal(int number) const;
    // Collects everything to the end and returns the exit code, -1 if it did not exit normally.
    int finish();
    // SIGKILL and reap; for servers that have no clean end the test cares about.
    void kill();

  private:
    bool pump(int timeoutMs); // false once both pipes have closed

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int open_[2] = {0, 0};
    std::string out_;
    std::string err_;
};

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& purpose);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

} // namespace kelvane::test
