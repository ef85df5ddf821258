#include "tools/cli_io.h"

#include "recording/verdict.h"
#include "serial/serial_port_posix.h"
#include "sim/pty_server.h"
#include "toolkit/argument_values.h"
#include "toolkit/stop_signals.h"

#include <cerrno>

#include <unistd.h>

namespace kelvane::cli {

using namespace recording;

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

struct Line::Device {
    std::unique_ptr<sim::PtyServer> server; // for --simulate; kept over reopens
    PosixPortHandle port;
};

void Line::DeviceDeleter::operator()(Device* device) const {
    delete device;
}

Line::Line() : device_(new Device) {}

Line::~Line() {
    close();
}

bool Line::open(const CliOptions& options, std::string& error, ExitCode& failure) {
    settings_ = options.settings;
    path_ = options.port;
    if (options.simulate) {
        std::string problem;
        device_->server = startSimulatedAnalyzer(settings_, sim::AnalyzerOptions{}.seed, problem);
        if (device_->server == nullptr) {
            error = "cannot start the simulated analyzer: " + problem;
            failure = ExitCode::OtherError;
            return false;
        }
        path_ = device_->server->slavePath();
    }
    PortOpenStatus status = reopen();
    if (status.result != PortOpenResult::Ok) {
        error = std::move(status.message);
        failure = openFailureCode(status.result);
        return false;
    }
    return true;
}

PortOpenStatus Line::reopen() {
    close();
    PortOpenStatus status = openPosixSerialPort(path_.c_str(), settings_, device_->port);
    if (status.result == PortOpenResult::Ok) {
        install(posixSerialLink(*device_->port));
        return status;
    }
    if (status.result == PortOpenResult::Failed && status.systemError == EISDIR) {
        status.result = PortOpenResult::NotATerminal;
        status.message = path_ + " is not a serial port (a directory)";
    }
    // The port's own messages name the path as given; a person sees it quoted, its control
    // characters escaped.
    status.message = toolkit::withQuotedPath(std::move(status.message), path_);
    return status;
}

void Line::close() {
    installed_.reset();
    device_->port.reset();
}

bool Line::lost() const {
    return device_->port == nullptr || posixPortLost(*device_->port);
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
        analyzers.push_back({"sim" + std::to_string(i), server->slavePath(), settings});
        servers_->running.push_back(std::move(server));
    }
    return true;
}

bool standardErrorIsTerminal() {
    return ::isatty(2) == 1;
}

} // namespace kelvane::cli
