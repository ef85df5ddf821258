#include "tools/cli_io_posix.h"

#include "sim/pty_server.h"
#include "tools/argument_values.h"
#include "tools/cli_verdict.h"
#include "tools/stop_signals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kelvane::cli {

std::unique_ptr<sim::PtyServer> startSimulatedAnalyzer(PortSettings settings, std::uint32_t seed,
                                                       std::string& error) {
    sim::PtyServerOptions serverOptions;
    serverOptions.analyzer.seed = seed;
    serverOptions.baudRate = lineParametersFromSettings(settings).baudRate;
    serverOptions.bitsPerCharacter = bitsPerCharacter(settings);
    return sim::PtyServer::start(serverOptions, error);
}

Line::Line() = default;

Line::~Line() {
    close();
}

bool Line::open(const CliOptions& options, std::string& error, ExitCode& failure) {
    settings_ = options.settings;
    path_ = options.port;
    if (options.simulate) {
        std::string problem;
        server_ = startSimulatedAnalyzer(settings_, sim::AnalyzerOptions{}.seed, problem);
        if (server_ == nullptr) {
            error = "cannot start the simulated analyzer: " + problem;
            failure = ExitCode::OtherError;
            return false;
        }
        path_ = server_->slavePath();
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
    PortOpenStatus status = openPosixSerialPort(path_.c_str(), settings_, port_);
    if (status.result == PortOpenResult::Ok) {
        link_ = posixSerialLink(*port_);
        watch_.port = link_;
        watch_.abandoned = stopAbandonRequested;
        watched_ = watchedLink(watch_);
        installed_.emplace(&watched_);
        return status;
    }
    if (status.result == PortOpenResult::Failed && status.systemError == EISDIR) {
        status.result = PortOpenResult::NotATerminal;
        status.message = path_ + " is not a serial port (a directory)";
    }
    // The port's own messages name the path as given; a person sees it quoted, its control
    // characters escaped.
    if (const std::size_t at = status.message.find(path_);
        at != std::string::npos && !path_.empty()) {
        status.message.replace(at, path_.size(), tools::quoted(path_));
    }
    return status;
}

void Line::close() {
    installed_.reset();
    port_.reset();
}

bool Line::lost() const {
    return port_ == nullptr || posixPortLost(*port_);
}

bool standardErrorIsTerminal() {
    return ::isatty(2) == 1;
}

} // namespace kelvane::cli
