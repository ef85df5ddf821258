/*
 * Keeps one link, real or simulated, installed for the calling thread and takes judged readouts
 * over it. open stores the target and leaves the rest to reopen, which closes what is open and
 * installs a fresh link. watchLine repeats takeReadout on its schedule and hands over to
 * waitForLine once the line is lost. Both loops sleep only through hooks.wait, which is where a
 * stop request ends them.
 */
#include "recording/analyzer_line.h"

#include "recording/port_reopen.h"
#include "sim/simulated_line.h"
#include "toolkit/argument_values.h"
#include "toolkit/stop_signals.h"

namespace kelvane::recording {

struct AnalyzerLine::Simulated {
    sim::SimulatedLine line;
};

void AnalyzerLine::SimulatedDeleter::operator()(Simulated* simulated) const {
    delete simulated;
}

AnalyzerLine::AnalyzerLine() = default;

AnalyzerLine::~AnalyzerLine() {
    close();
}

PortOpenStatus AnalyzerLine::open(const LineTarget& target) {
    close();
    // close leaves the simulated line alone, so it is dropped here; otherwise a real target opened
    // after a simulated one would still get the simulated link.
    simulated_.reset();
    target_ = target;
    if (target_.simulatedSeed != 0) {
        // The simulated analyzer lives in this process and is kept over reopens.
        simulated_.reset(
            new Simulated{sim::SimulatedLine(target_.settings, target_.simulatedSeed)});
    }
    return reopen();
}

PortOpenStatus AnalyzerLine::reopen() {
    close();
    if (simulated_ != nullptr) {
        install(simulated_->line.link());
        return {PortOpenResult::Ok, 0, {}};
    }
    PortOpenStatus status = openDevice();
    if (status.result == PortOpenResult::Ok) {
        install(deviceLink());
    }
    return status;
}

void AnalyzerLine::install(const SerialLink& port) {
    watch_.port = port;
    watch_.abandoned = toolkit::stopAbandonRequested;
    watched_ = watchedLink(watch_);
    // installed_ is given the address of the member watched_, so this object must stay in place
    // while the line is open.
    installed_.emplace(&watched_);
}

void AnalyzerLine::close() {
    // The link is uninstalled before the device closes, so the thread's link never leads to a
    // closed port.
    installed_.reset();
    if (device_ != nullptr) {
        closeDevice();
    }
}

bool AnalyzerLine::lost() const {
    // The null test comes first because deviceLost reads through device_.
    return simulated_ == nullptr && (device_ == nullptr || deviceLost());
}

TakenReadout takeReadout(AnalyzerLine& line) {
    LinkWatch& watch = line.watch();
    startReadout(watch);
    TakenReadout readout;
    readout.startedAt = std::chrono::system_clock::now();
    // No link is passed: the readout runs over the one installed for this thread, so the line must
    // have been opened on the same thread.
    readout.result = performReadout(readout.image);
    readout.verdict =
        judgeReadout(readout.result, line.lost(), {watch.bytesReceived, watch.bytesSinceWrite});
    return readout;
}

bool waitForLine(AnalyzerLine& line, const LineHooks& hooks, bool wentAway,
                 std::string lastReason) {
    const std::string shown = toolkit::quoted(line.path());
    if (wentAway) {
        hooks.report("serial port " + shown + " went away; waiting for it to come back");
    }
    int waitMs = kFirstReopenWaitMs;
    while (hooks.wait(waitMs)) {
        const PortOpenStatus status = line.reopen();
        if (status.result == PortOpenResult::Ok) {
            hooks.report("serial port " + shown + " is back");
            return true;
        }
        if (hooks.openFailed) {
            hooks.openFailed(status);
        }
        // A port that is not there is the expected state while waiting and goes unreported;
        // another reason is told again only when its text differs from the last one told.
        if (status.message != lastReason && status.result != PortOpenResult::NotFound) {
            hooks.report(status.message);
            lastReason = status.message;
        }
        waitMs = nextReopenWaitMs(waitMs);
    }
    return false;
}

void watchLine(AnalyzerLine& line, ScheduleClock::duration interval, const LineHooks& hooks) {
    auto slot = ScheduleClock::now();
    while (hooks.wait(0)) {
        if (line.lost()) {
            line.close(); // puts the port's settings back before waiting
            if (!waitForLine(line, hooks, true)) {
                return;
            }
            // Without a new start the slot would still date from before the outage.
            slot = ScheduleClock::now();
        }
        const TakenReadout readout = takeReadout(line);
        if (!hooks.readout(readout)) {
            return;
        }
        if (line.lost()) {
            continue; // waited for at once, not after the next slot
        }
        const auto now = ScheduleClock::now();
        const NextReadout next = nextReadout(slot, interval, now);
        slot = next.slot;
        // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of waking before the slot.
        if (!hooks.wait(std::chrono::ceil<std::chrono::milliseconds>(next.start - now).count())) {
            return;
        }
    }
}

ScheduleClock::duration scheduleInterval(double seconds) {
    return std::chrono::duration_cast<ScheduleClock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace kelvane::recording
