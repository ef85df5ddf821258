// The POSIX side of kelvane-cli's commands: the stop signals, the line to the analyzer (a serial
// port, or the simulated analyzer on a pseudo-terminal) and the log file. The header carries no
// system header; the callers print what these return.
#pragma once

#include "serial/serial_link.h"
#include "serial/serial_port_posix.h"
#include "tools/cli_exit_codes.h"
#include "tools/cli_options.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::sim {
class PtyServer;
}

namespace kelvane::cli {

// While it lives, SIGINT and SIGTERM ask to stop (watch ends after the current readout, read
// waits for its readout so that the port's settings are put back) and SIGPIPE is ignored. The
// signals' previous handling is restored at the end. One at a time in a process.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const;
    // Sleeps up to ms; false when a stop was requested meanwhile.
    bool wait(std::int64_t ms) const;

  private:
    struct Previous; // the signal actions to put back
    std::unique_ptr<Previous> previous_;
};

// While it lives, the stop signals are blocked in the calling thread, and threads started
// meanwhile inherit that: a command's worker threads then never take a stop signal, and the one
// thread that waits in StopSignals::wait does.
class [[nodiscard]] StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    struct Mask; // the thread's signal mask to put back
    std::unique_ptr<Mask> previous_;
};

// The built-in simulated analyzer of --simulate on a pseudo-terminal, its values varied by seed,
// paced at the rate and framing of settings; nullptr and error set when it cannot start.
std::unique_ptr<sim::PtyServer> startSimulatedAnalyzer(PortSettings settings, std::uint32_t seed,
                                                       std::string& error);

// The port the commands read through, installed as this thread's serial link while open.
class Line {
  public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the port (after starting the simulated analyzer when asked); on failure error says
    // why and failure is the exit code.
    bool open(const CliOptions& options, std::string& error, ExitCode& failure);
    // Opens the same path again, as after the device came back.
    PortOpenStatus reopen();
    void close();

    bool lost() const;
    const std::string& path() const { return path_; }

  private:
    PortSettings settings_ = kDefaultPortSettings;
    std::string path_;
    std::unique_ptr<sim::PtyServer> server_;
    PosixPortHandle port_;
    SerialLink link_{};
    std::optional<ScopedSerialLink> installed_; // the port as this thread's link while open
};

// A log file that watch and serve append their rows to, flushed after each.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appended to, never truncated: a restarted watch adds to what is there.
    bool open(const std::string& path, std::string& error);
    bool empty() const { return empty_; }
    bool write(const std::string& text, std::string& error);

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool empty_ = true;
};

} // namespace kelvane::cli
