#include "tools/stop_signals.h"

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kelvane::cli {

namespace {

int stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

struct StopSignals::Previous {
    struct sigaction interrupt {};
    struct sigaction terminate {};
    struct sigaction brokenPipe {};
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
    sigaction(SIGPIPE, &ignore, &previous_->brokenPipe);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previous_->interrupt, nullptr);
    sigaction(SIGTERM, &previous_->terminate, nullptr);
    sigaction(SIGPIPE, &previous_->brokenPipe, nullptr);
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
    const sigset_t stops = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stops, &previous_->set);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

} // namespace kelvane::cli
