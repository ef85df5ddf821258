#include "tools/cli_io.h"

#include "sim/analyzer_model.h"

#include <windows.h>

namespace kelvane::cli {

namespace {

// What the simulated analyzer of --simulate is called where a port would be named.
constexpr std::string_view kSimulatedPortName = "simulated";

} // namespace

struct CommandSimulator::Server {};

CommandSimulator::CommandSimulator() = default;

CommandSimulator::~CommandSimulator() = default;

bool CommandSimulator::target(const CliOptions& options, recording::LineTarget& target,
                              std::string&) {
    target = {options.port, options.settings, 0};
    if (options.simulate) {
        // The simulated analyzer lives in this process, on a line in memory; it never goes away.
        target = {std::string(kSimulatedPortName), options.settings, sim::AnalyzerOptions{}.seed};
    }
    return true;
}

struct SimulatedAnalyzers::Servers {};

SimulatedAnalyzers::SimulatedAnalyzers() = default;

SimulatedAnalyzers::~SimulatedAnalyzers() = default;

bool SimulatedAnalyzers::start(std::uint32_t count, PortSettings settings,
                               std::vector<agent::AnalyzerSetup>& analyzers, std::string&) {
    // No pseudo-terminals here: each analyzer's thread runs its simulated analyzer on a line of
    // its own in memory, opened as its port.
    for (std::uint32_t i = 1; i <= count; ++i) {
        analyzers.push_back({.name = "sim" + std::to_string(i),
                             .line = {.path = std::string(kSimulatedPortName),
                                      .settings = settings,
                                      .simulatedSeed = i}});
    }
    return true;
}

bool standardErrorIsTerminal() {
    // A console that takes the progress line's escape sequences (Windows 10 and later).
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

} // namespace kelvane::cli
