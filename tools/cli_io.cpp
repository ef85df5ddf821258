#include "tools/cli_io.h"

#include "tools/stop_signals.h"

namespace kelvane::cli {

void Line::install(const SerialLink& port) {
    watch_.port = port;
    watch_.abandoned = stopAbandonRequested;
    watched_ = watchedLink(watch_);
    installed_.emplace(&watched_);
}

} // namespace kelvane::cli
