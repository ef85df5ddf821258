// The platform side of kelvane-cli's commands: the simulated analyzers of read, watch and serve,
// and whether standard error is a terminal. The header carries no system header; the platform
// files (cli_io_posix.cpp, cli_io_win32.cpp) hold them, and the callers print what these return.
#pragma once

#include "agent/whole_readout.h"
#include "recording/analyzer_line.h"
#include "tools/cli_options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::cli {

// The built-in simulated analyzer of read and watch --simulate, kept while the command runs:
// natively on a pseudo-terminal that the line opens as its port, on Windows on a line in memory.
class CommandSimulator {
  public:
    CommandSimulator();
    ~CommandSimulator();
    CommandSimulator(const CommandSimulator&) = delete;
    CommandSimulator& operator=(const CommandSimulator&) = delete;

    // The line to open for options (starting the simulated analyzer when asked); false and
    // error set when it cannot start.
    bool target(const CliOptions& options, recording::LineTarget& target, std::string& error);

  private:
    struct Server;
    std::unique_ptr<Server> server_;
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
