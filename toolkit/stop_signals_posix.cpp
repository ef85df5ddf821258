/*
 * Connects POSIX signals to the shared request counts and wakes the waiting thread through a pipe.
 * A handler counts first and then writes a byte, which ends the poll in sleepUntilStopRequest;
 * StopSignals::wait then looks at the counts again. The pipe and the signal actions belong to the
 * whole process, and StopSignals sets them up and puts them back. StopSignalsBlocked changes only
 * the calling thread's mask.
 */
#include "toolkit/stop_signals.h"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kelvane::toolkit {

namespace {

// The handler may only count and write to the pipe that wakes a waiting StopSignals::wait.
int stopPipe[2] = {-1, -1};

void wakeWaiter() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

extern "C" void onStopSignal(int) {
    countStopRequest();
    wakeWaiter();
}

extern "C" void onReopenSignal(int) {
    countReopenRequest();
    wakeWaiter();
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

} // namespace

struct StopSignals::Previous {
    struct sigaction stop[std::size(kStopSignals)]{};
    struct sigaction ignored[std::size(kIgnoredSignals)]{};
};

StopSignals::StopSignals(HangUp hangUp) : previous_(std::make_unique<Previous>()) {
    // The counts are reset before the handlers go in, so a signal arriving during setup is not
    // wiped out.
    clearStopRequests();
    reopensTaken_ = reopenRequestCount();
    // Non-blocking at both ends: a handler never hangs on a full pipe, and the draining loop ends
    // once the pipe is empty.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stopPipe[0] = stopPipe[1] = -1;
    }
    // No SA_RESTART: a write blocked on a stalled standard output returns, so that the stop
    // is seen.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        const bool reopens = kStopSignals[i] == SIGHUP && hangUp == HangUp::ReopensLogs;
        action.sa_handler = reopens ? onReopenSignal : onStopSignal;
        sigaction(kStopSignals[i], &action, &previous_->stop[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
        sigaction(kIgnoredSignals[i], &ignore, &previous_->ignored[i]);
    }
}

StopSignals::~StopSignals() {
    // The old handlers return before the pipe is closed, so that a later signal does not make
    // onStopSignal write to a closed descriptor.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], &previous_->stop[i], nullptr);
    }
    for (std::size_t i = 0; i < std::size(kIgnoredSignals); ++i) {
        sigaction(kIgnoredSignals[i], &previous_->ignored[i], nullptr);
    }
    clearStopRequests();
    for (int& fd : stopPipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void sleepUntilStopRequest(std::int64_t ms) {
    // A signal that lands between the caller's check and this poll has left its byte in the pipe,
    // so the poll returns at once. Without a pipe, poll watches nothing and just sleeps.
    pollfd watch{stopPipe[0], POLLIN, 0};
    if (::poll(&watch, stopPipe[0] >= 0 ? 1 : 0, static_cast<int>(ms)) > 0) {
        // Emptied, so that a wake-up already seen (a reopen request) does not end every later
        // sleep at once.
        char drained[16];
        while (::read(stopPipe[0], drained, sizeof drained) > 0) {
        }
    }
}

struct StopSignalsBlocked::Mask {
    sigset_t set;
};

StopSignalsBlocked::StopSignalsBlocked() : previous_(std::make_unique<Mask>()) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int number : kStopSignals) {
        sigaddset(&stops, number);
    }
    // The previous mask is saved whole and later set back as it was, so a signal blocked
    // beforehand stays blocked. The mask belongs to a thread, so the object must end in the thread
    // that made it.
    pthread_sigmask(SIG_BLOCK, &stops, &previous_->set);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

} // namespace kelvane::toolkit
