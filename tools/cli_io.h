// The platform side of kelvane-cli's commands: the line to the analyzer (a serial port, or the
// built-in simulated analyzer), the simulated analyzers of serve, and whether standard error is
// a terminal. The header carries no system header; the platform files (cli_io_posix.cpp,
// cli_io_win32.cpp) hold the open port, and the callers print what these return.
#pragma once

#include "agent/agent.h"
#include "recording/exit_codes.h"
#include "recording/watched_link.h"
#include "serial/port_open_status.h"
#include "serial/serial_link.h"
#include "tools/cli_options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::cli {

// The port the commands read through, installed as this thread's serial link while open.
class Line {
  public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the port (after starting the simulated analyzer when asked); on failure error says
    // why and failure is the exit code.
    bool open(const CliOptions& options, std::string& error, recording::ExitCode& failure);
    // Opens the same port again, as after the device came back.
    PortOpenStatus reopen();
    void close();

    bool lost() const;
    const std::string& path() const { return path_; }
    // What passes on the line; counts from startReadout.
    recording::LinkWatch& watch() { return watch_; }

  private:
    struct Device; // the platform's open port and the simulated analyzer behind it
    struct DeviceDeleter {
        void operator()(Device* device) const;
    };

    // Installs the open port's link, watched, as this thread's link.
    void install(const SerialLink& port);

    PortSettings settings_ = kDefaultPortSettings;
    std::string path_;
    std::unique_ptr<Device, DeviceDeleter> device_;
    recording::LinkWatch watch_{};
    SerialLink watched_{};
    std::optional<ScopedSerialLink> installed_; // the port as this thread's link while open
};

// The analyzers of serve --simulate N, sim1 ... simN, each with its own values, paced at the
// rate of settings: started by start, which adds them to analyzers, and stopped with this.
class SimulatedAnalyzers {
  public:
    SimulatedAnalyzers();
    ~SimulatedAnalyzers();
    SimulatedAnalyzers(const SimulatedAnalyzers&) = delete;
    SimulatedAnalyzers& operator=(const SimulatedAnalyzers&) = delete;

    // False and error set (naming the analyzer) when one cannot start.
    bool start(std::uint32_t count, PortSettings settings,
               std::vector<agent::AnalyzerSetup>& analyzers, std::string& error);

  private:
    struct Servers;
    std::unique_ptr<Servers> servers_;
};

// Whether standard error is a terminal (a person watching, who may see progress).
bool standardErrorIsTerminal();

} // namespace kelvane::cli
