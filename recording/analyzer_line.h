// The line to one analyzer as read, watch and serve use it: its serial port (or the built-in
// simulated analyzer on a line in memory) opened with its line parameters and installed as this
// thread's serial link through a watch on what passes; a readout on it judged with what the
// analyzer sent; the wait for a port that went away; and watch's schedule. The header carries
// no system header: the platform files (analyzer_line_posix.cpp, analyzer_line_win32.cpp) open
// the real port, and what a failure means is decided here once.
#pragma once

#include "measurement/measurement_image.h"
#include "protocol/readout.h"
#include "recording/line_target.h"
#include "recording/verdict.h"
#include "recording/watch_schedule.h"
#include "recording/watched_link.h"
#include "serial/port_open_status.h"
#include "serial/serial_link.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::recording {

// What tells two ports apart: two paths of one device (a by-id link and the device node; on
// Windows COM7 and \\.\COM7) give the same text. A port that is not there gives its path.
std::string portIdentity(const std::string& path);

class AnalyzerLine {
  public:
    AnalyzerLine();
    ~AnalyzerLine(); // closes, putting the port's settings back
    AnalyzerLine(const AnalyzerLine&) = delete;
    AnalyzerLine& operator=(const AnalyzerLine&) = delete;

    // Opens target and installs it as the calling thread's link; on failure the status says why
    // in one line that names the port quoted (a directory is "not a serial port").
    PortOpenStatus open(const LineTarget& target);
    // Opens the same port again, as after the device came back.
    PortOpenStatus reopen();
    void close();

    // True once the device has gone away (an unplugged adapter); a simulated line never does.
    bool lost() const;
    const std::string& path() const { return target_.path; }
    // What passes on the line; counts from each readout's start.
    LinkWatch& watch() { return watch_; }

  private:
    struct Device; // the platform's open port
    struct DeviceDeleter {
        void operator()(Device* device) const;
    };
    struct Simulated; // the simulated analyzer's line in memory
    struct SimulatedDeleter {
        void operator()(Simulated* simulated) const;
    };

    // The platform's side: opens target_ into device_ (message naming the path quoted), the
    // open port's link, whether it went away, and closing it (device_ is set for the last three).
    PortOpenStatus openDevice();
    SerialLink deviceLink() const;
    bool deviceLost() const;
    void closeDevice();

    void install(const SerialLink& port);

    LineTarget target_;
    std::unique_ptr<Device, DeviceDeleter> device_;
    std::unique_ptr<Simulated, SimulatedDeleter> simulated_;
    LinkWatch watch_{};
    SerialLink watched_{};
    std::optional<ScopedSerialLink> installed_; // the line as this thread's link while open
};

// One readout on the line, judged: the verdict knows whether the port went away and what the
// analyzer sent (an answer that is no echo is not silence).
struct TakenReadout {
    std::chrono::system_clock::time_point startedAt;
    ReadoutResult result{};
    MeasurementImage image{};
    Verdict verdict;
};
TakenReadout takeReadout(AnalyzerLine& line);

// What waiting for the port and watching need from the caller.
struct LineHooks {
    // Sleeps up to ms; false once a stop was requested (at once when one already was).
    std::function<bool(std::int64_t ms)> wait;
    std::function<void(const std::string&)> report;        // one line for a person
    std::function<void(const PortOpenStatus&)> openFailed; // optional: after each failed open
    // After each readout; false ends the watch.
    std::function<bool(const TakenReadout&)> readout;
};

// Waits for the port to open: after kFirstReopenWaitMs, then at doubling waits up to
// kLongestReopenWaitMs. With wentAway it first says that the port went away; once open again it
// says that it is back. A reason other than "not there" is told once each time it changes
// (lastReason: the one already told). False when a stop was requested meanwhile.
bool waitForLine(AnalyzerLine& line, const LineHooks& hooks, bool wentAway,
                 std::string lastReason = {});

// Reads the open line on watch's schedule (nextReadout) until hooks.readout says to end or a
// stop is requested; a port that went away is waited for, and the grid starts anew once it is
// back.
void watchLine(AnalyzerLine& line, ScheduleClock::duration interval, const LineHooks& hooks);

// The schedule's interval from seconds.
ScheduleClock::duration scheduleInterval(double seconds);

} // namespace kelvane::recording
