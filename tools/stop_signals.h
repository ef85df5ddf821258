// Stop requests (Ctrl-C, SIGTERM) for the commands that run until stopped: the request only sets
// a flag and wakes a waiting thread, so the command finishes its current readout and puts the
// port's settings back. One instance at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace kelvane::cli {

class StopSignals {
  public:
    StopSignals();  // installs the handlers; a vanished reader of standard output is a failed
                    // write, not a kill
    ~StopSignals(); // restores the previous handlers
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const;
    // Sleeps up to ms; false when a stop was requested meanwhile.
    bool wait(std::int64_t ms) const;

  private:
    struct Previous;
    std::unique_ptr<Previous> previous_;
};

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
