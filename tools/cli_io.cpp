/*
 * Puts a watching wrapper around an open serial link and installs that wrapper as the thread's
 * link.
 */
#include "tools/cli_io.h"

#include "toolkit/stop_signals.h"

namespace kelvane::cli {

using namespace recording;

void Line::install(const SerialLink& port) {
    watch_.port = port;
    watch_.abandoned = toolkit::stopAbandonRequested;
    watched_ = watchedLink(watch_);
    installed_.emplace(&watched_);
}

} // namespace kelvane::cli
