/*
 * Starts the simulated analyzers on pseudo-terminals and hands out the paths under which they are
 * opened like serial ports. Both classes go through startSimulatedAnalyzer and keep the servers
 * they get in their private structs, so a simulated analyzer lives as long as the object that
 * started it. That object has to outlast every use of the paths it gave out.
 */
#include "tools/cli_io.h"

#include "sim/pty_server.h"

#include <unistd.h>

namespace kelvane::cli {

namespace {

// The built-in simulated analyzer on a pseudo-terminal, its values varied by seed, paced at the
// rate and framing of settings; nullptr and error set when it cannot start.
std::unique_ptr<sim::PtyServer> startSimulatedAnalyzer(PortSettings settings, std::uint32_t seed,
                                                       std::string& error) {
    sim::PtyServerOptions serverOptions;
    serverOptions.analyzer.seed = seed;
    serverOptions.baudRate = lineParametersFromSettings(settings).baudRate;
    serverOptions.bitsPerCharacter = bitsPerCharacter(settings);
    return sim::PtyServer::start(serverOptions, error);
}

} // namespace

struct CommandSimulator::Server {
    std::unique_ptr<sim::PtyServer> running;
};

CommandSimulator::CommandSimulator() : server_(std::make_unique<Server>()) {}

// Defaulted here rather than in the header, because unique_ptr can delete a Server only where the
// type is complete.
CommandSimulator::~CommandSimulator() = default;

bool CommandSimulator::target(const CliOptions& options, recording::LineTarget& target,
                              std::string& error) {
    // The seed stays 0 even with --simulate: here the simulated analyzer is reached by its path,
    // as a real port is.
    target = {options.port, options.settings, 0};
    if (!options.simulate) {
        return true;
    }
    std::string problem;
    server_->running =
        startSimulatedAnalyzer(options.settings, sim::AnalyzerOptions{}.seed, problem);
    if (server_->running == nullptr) {
        error = "cannot start the simulated analyzer: " + problem;
        return false;
    }
    target.path = server_->running->slavePath();
    return true;
}

struct SimulatedAnalyzers::Servers {
    std::vector<std::unique_ptr<sim::PtyServer>> running;
};

SimulatedAnalyzers::SimulatedAnalyzers() : servers_(std::make_unique<Servers>()) {}

SimulatedAnalyzers::~SimulatedAnalyzers() = default;

bool SimulatedAnalyzers::start(std::uint32_t count, PortSettings settings,
                               std::vector<agent::AnalyzerSetup>& analyzers, std::string& error) {
    for (std::uint32_t i = 1; i <= count; ++i) {
        std::string problem;
        auto server = startSimulatedAnalyzer(settings, i, problem);
        if (server == nullptr) {
            error = "cannot start the simulated analyzer sim" + std::to_string(i) + ": " + problem;
            return false;
        }
        // The path is taken before the server is moved away, since server is null afterwards. When
        // a later analyzer fails to start, the earlier ones stay in both lists.
        analyzers.push_back({"sim" + std::to_string(i), {server->slavePath(), settings}});
        servers_->running.push_back(std::move(server));
    }
    return true;
}

bool standardErrorIsTerminal() {
    return ::isatty(2) == 1;
}

} // namespace kelvane::cli
