// Stop requests (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and the console's close,
// log-off and shut-down events) for the commands that talk to the analyzer: the first only sets
// a flag and wakes a waiting thread, so the command finishes its current readout and puts the
// port's settings back; a second one asks to abandon the readout in progress at once. One
// instance at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace kelvane::toolkit {

// What SIGHUP asks of a command: a hang-up of the terminal ends watch as Ctrl-C does; the agent,
// a daemon, takes it as the request to reopen its log files after they were rotated.
enum class HangUp : std::uint8_t { Stops, ReopensLogs };

class StopSignals {
  public:
    // Installs the handlers; a vanished reader of standard output and a file size limit are
    // failed writes, not kills that would leave the port's settings behind.
    explicit StopSignals(HangUp hangUp = HangUp::Stops);
    ~StopSignals(); // restores the previous handlers
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const;
    // A second stop request came: the readout in progress is to be given up.
    bool abandoned() const;
    // Sleeps up to ms; false when a stop was requested meanwhile. With HangUp::ReopensLogs a
    // reopen request ends the sleep early too (and wait returns true).
    bool wait(std::int64_t ms) const;
    // Whether a reopen request came since the last call (never on Windows, which has no SIGHUP).
    bool takeReopenRequest();

  private:
    struct Previous;
    std::unique_ptr<Previous> previous_;
    long reopensTaken_ = 0;
};

// While it lives, the stop signals are blocked in the calling thread, and threads started
// meanwhile inherit that: a command's worker threads then never take a stop signal, and the one
// thread that waits in StopSignals::wait does.
class [[nodiscard]] StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    struct Mask; // the thread's signal mask to put back
    std::unique_ptr<Mask> previous_;
};

// A worker thread of a command that never takes a stop signal: the signals are blocked in the
// calling thread only while the thread is made (it inherits that mask), so the calling thread
// takes them across everything else it does, a start-up step that may wait included.
template <class Body> std::thread startWorkerThread(Body&& body) {
    const StopSignalsBlocked blocked;
    return std::thread(std::forward<Body>(body));
}

// Whether a second stop request came, for code below the commands (the line to the analyzer)
// that has no StopSignals at hand; false while no StopSignals lives.
bool stopAbandonRequested();

// For the platform files (stop_signals_posix.cpp, stop_signals_win32.cpp), whose handlers only
// count and wake; what a count means lives in stop_signals.cpp.
void countStopRequest();   // safe in a signal handler: counts up to two
void countReopenRequest(); // safe in a signal handler
long reopenRequestCount();
void clearStopRequests();
// Sleeps up to ms or until a stop request wakes it (it may return early).
void sleepUntilStopRequest(std::int64_t ms);

} // namespace kelvane::toolkit
