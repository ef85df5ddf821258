#include "tools/cli_io_posix.h"

#include "sim/pty_server.h"
#include "tools/cli_verdict.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kelvane::cli {

namespace {

// The handler may only set a flag and write to the pipe that wakes a waiting StopSignals::wait.
int stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

std::uint32_t bitsPerCharacter(PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    return 1 + line.byteSize + (line.parity != 0 ? 1 : 0) + (line.stopBits == 2 ? 2 : 1);
}

} // namespace

struct StopSignals::Previous {
    struct sigaction interrupt {};
    struct sigaction terminate {};
    struct sigaction pipe {};
};

StopSignals::StopSignals() : previous_(std::make_unique<Previous>()) {
    stopRequested = 0;
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stopPipe[0] = stopPipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_->interrupt);
    sigaction(SIGTERM, &action, &previous_->terminate);
    // A reader that went away (watch | head) is a failed write, not a kill that would leave
    // the port's settings behind.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_->pipe);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previous_->interrupt, nullptr);
    sigaction(SIGTERM, &previous_->terminate, nullptr);
    sigaction(SIGPIPE, &previous_->pipe, nullptr);
    for (int& fd : stopPipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool StopSignals::stopped() const {
    return stopRequested != 0;
}

bool StopSignals::wait(std::int64_t ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return true;
        }
        pollfd watch{stopPipe[0], POLLIN, 0};
        ::poll(&watch, stopPipe[0] >= 0 ? 1 : 0, static_cast<int>(left));
    }
    return false;
}

struct StopSignalsBlocked::Mask {
    sigset_t set;
};

StopSignalsBlocked::StopSignalsBlocked() : previous_(std::make_unique<Mask>()) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_->set);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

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
        installed_.emplace(&link_);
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

LogFile::~LogFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool LogFile::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the log file " + path + ": " + std::strerror(errno);
        return false;
    }
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
        error = "cannot open the log file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    empty_ = ::lseek(fd, 0, SEEK_END) == 0;
    path_ = path;
    return true;
}

bool LogFile::write(const std::string& text, std::string& error) {
    if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        error = "cannot write to the log file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    empty_ = false;
    return true;
}

} // namespace kelvane::cli
