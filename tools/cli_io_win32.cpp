#include "tools/cli_io.h"

#include "recording/verdict.h"
#include "serial/serial_port_win32.h"
#include "sim/simulated_line.h"
#include "toolkit/argument_values.h"

#include <windows.h>

namespace kelvane::cli {

using namespace recording;

namespace {

// What the simulated analyzer of --simulate is called where a port would be named.
constexpr std::string_view kSimulatedPortName = "simulated";

} // namespace

struct Line::Device {
    std::unique_ptr<sim::SimulatedLine> simulated; // for --simulate, in place of a port
    ComPortHandle port;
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
        // The simulated analyzer lives in this process; it never goes away.
        device_->simulated =
            std::make_unique<sim::SimulatedLine>(settings_, sim::AnalyzerOptions{}.seed);
        path_ = kSimulatedPortName;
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
    if (device_->simulated != nullptr) {
        install(device_->simulated->link());
        return {PortOpenResult::Ok, 0, {}};
    }
    PortOpenStatus status = openComPort(path_, toolkit::quoted(path_), settings_, device_->port);
    if (status.result == PortOpenResult::Ok) {
        install(comPortLink(*device_->port));
    }
    return status;
}

void Line::close() {
    installed_.reset();
    device_->port.reset();
}

bool Line::lost() const {
    if (device_->simulated != nullptr) {
        return false;
    }
    return device_->port == nullptr || comPortLost(*device_->port);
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
                             .port = std::string(kSimulatedPortName),
                             .settings = settings,
                             .simulatedSeed = i});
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
