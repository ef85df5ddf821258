// Stop requests in a command with threads of its own: only the thread that waits in
// StopSignals::wait (tools/cli_io_posix.h) takes them.
#pragma once

#include "tools/cli_io_posix.h"

#include <memory>

namespace kelvane::cli {

// While it lives, the stop signals are blocked in the calling thread, and threads started
// meanwhile inherit that: the worker threads of a command then never take a stop signal, and
// the one thread that waits in StopSignals::wait does.
class [[nodiscard]] StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    struct Mask;
    std::unique_ptr<Mask> previous_;
};

} // namespace kelvane::cli
