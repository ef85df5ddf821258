// The POSIX side of kelvane-cli's commands: the line to the analyzer (a serial port, or the
// simulated analyzer on a pseudo-terminal) and whether standard error is a terminal. The header
// carries no system header; the callers print what these return.
#pragma once

#include "serial/serial_link.h"
#include "serial/serial_port_posix.h"
#include "tools/cli_exit_codes.h"
#include "tools/cli_options.h"
#include "tools/watched_link.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::sim {
class PtyServer;
}

namespace kelvane::cli {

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
    // What passes on the line; counts from startReadout.
    LinkWatch& watch() { return watch_; }

  private:
    PortSettings settings_ = kDefaultPortSettings;
    std::string path_;
    std::unique_ptr<sim::PtyServer> server_;
    PosixPortHandle port_;
    SerialLink link_{};
    LinkWatch watch_{};
    SerialLink watched_{};
    std::optional<ScopedSerialLink> installed_; // the port as this thread's link while open
};

// Whether standard error is a terminal (a person watching, who may see progress).
bool standardErrorIsTerminal();

} // namespace kelvane::cli
