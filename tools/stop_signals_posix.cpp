/*
 * Blocks SIGINT and SIGTERM in the constructing thread and gives that thread its saved mask back
 * on destruction.
 */
#include "tools/stop_signals.h"

#include <csignal>

#include <pthread.h>
#include <signal.h>

namespace kelvane::cli {

namespace {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

struct StopSignalsBlocked::Mask {
    sigset_t set;
};

StopSignalsBlocked::StopSignalsBlocked() : previous_(std::make_unique<Mask>()) {
    const sigset_t stops = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stops, &previous_->set);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    // Restoring the mask, rather than unblocking both signals, keeps one blocked that was blocked
    // before; masks are per thread, so destroy it on the constructing thread.
    pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

} // namespace kelvane::cli
