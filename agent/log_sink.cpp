/*
 * Turns each whole readout into text, a CSV row or line protocol, and appends it to its analyzer's
 * file. The constructor only keeps the names; start has to run before take, since it opens the
 * files and fills the map that later calls search without a lock. Writing, status and reopening
 * meet at each file's own mutex, which guards the file together with its counters and failure
 * state. A refused write changes that state and may be reported, but take still returns an empty
 * string.
 */
#include "agent/log_sink.h"

#include "recording/formats.h"
#include "recording/influx_line.h"

namespace kelvane::agent {

LogSink::LogSink(std::string dir, recording::OutputFormat format,
                 const std::vector<AnalyzerSetup>& analyzers)
    : dir_(std::move(dir)), format_(format) {
    for (const AnalyzerSetup& setup : analyzers) {
        names_.push_back(setup.name);
    }
}

bool LogSink::start(const std::function<void(const std::string&)>& report, std::string& error) {
    const recording::LogLayout layout = recording::logLayout(format_);
    report_ = report;
    for (const std::string& name : names_) {
        // Held through a pointer because a Log contains a mutex and so cannot be moved into the
        // map.
        auto log = std::make_unique<Log>();
        std::string note;
        const recording::ExitCode opened = log->file.open(
            path(name), layout, error, note, "the log file of --log-dir", recording::LogKind::Own);
        if (!note.empty()) {
            report(name + ": " + note);
        }
        // The first file that cannot be opened ends the start; the analyzers after it are not
        // tried and get no entry in files_.
        if (opened != recording::ExitCode::Ok) {
            return false;
        }
        files_[name] = std::move(log);
    }
    return true;
}

// Items and energy are both stamped from startedAt, so the two sets of lines belong to the same
// moment; the counted joules are converted to watt hours here.
std::string influxReadoutLines(const WholeReadout& readout) {
    return recording::influxLines(readout.analyzer, readout.startedAt, readout.image) +
           recording::influxEnergyLines(readout.analyzer,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            readout.startedAt.time_since_epoch())
                                            .count(),
                                        wattHours(readout.energy.importJ),
                                        wattHours(readout.energy.exportJ));
}

std::string LogSink::take(const WholeReadout& readout) {
    const auto found = files_.find(readout.analyzer);
    // An analyzer without an opened file is passed over, not treated as an error.
    if (found == files_.end()) {
        return {};
    }
    const std::string row = format_ == recording::OutputFormat::Influx
                                ? influxReadoutLines(readout)
                                : recording::csvRow({recording::isoTimestamp(readout.startedAt),
                                                     readout.readoutMs, &readout.image});
    std::string error;
    Log& log = *found->second;
    // Filled under the lock but reported after it is released, so a slow report does not hold up
    // status or reopen.
    std::string said;
    {
        const std::lock_guard lock(log.mutex);
        if (log.file.write(row, error)) {
            ++log.rowsWritten;
            if (log.failing) {
                log.failing = false;
                log.lastError.clear();
                // Only the rows of this outage: with 5 lost earlier, the next failure stores 5,
                // and after three failures the total is 8, so 8 - 5 = 3 are named.
                const std::uint64_t missed = log.rowsNotWritten - log.notWrittenWhenFailing;
                said = "the log file is written again (" + std::to_string(missed) +
                       (missed == 1 ? " row" : " rows") + " could not be written meanwhile)";
            }
        } else {
            ++log.rowsNotWritten;
            log.lastError = error;
            if (!log.failing) {
                log.failing = true;
                // The counter already includes this row, hence the minus one.
                log.notWrittenWhenFailing = log.rowsNotWritten - 1;
                said = error +
                       "; the log fails until there is room, everything else goes on (the rows "
                       "not written are counted in /metrics and /api/v1/outputs)";
            }
        }
    }
    if (!said.empty() && report_) {
        report_(readout.analyzer + ": " + said);
    }
    return {};
}

recording::LogStatus LogSink::status() const {
    // The files are locked one after another, so the sums are not a snapshot of a single instant.
    // With several files failing, lastError names the last of them in name order.
    recording::LogStatus all;
    for (const auto& [name, log] : files_) {
        const std::lock_guard lock(log->mutex);
        all.writing = all.writing && !log->failing;
        all.rowsWritten += log->rowsWritten;
        all.rowsNotWritten += log->rowsNotWritten;
        if (log->failing) {
            all.lastError = name + ": " + log->lastError;
        }
    }
    return all;
}

bool LogSink::reopen(const std::function<void(const std::string&)>& report) {
    bool all = true;
    for (const auto& [name, log] : files_) {
        std::string error;
        std::string note;
        // Held across the whole reopen, so no row is written while the file is being exchanged.
        const std::lock_guard lock(log->mutex);
        if (log->file.reopen(error, note) != recording::ExitCode::Ok) {
            // Said once while it goes on failing alike (a burst of SIGHUPs).
            if (error != log->reopenFailure) {
                report(name + ": " + error + "; rows go on into the log file open until now");
                log->reopenFailure = error;
            }
            all = false;
        } else {
            // Forgetting the failure after a success lets the same error be reported again if it
            // returns later.
            log->reopenFailure.clear();
        }
        if (!note.empty()) {
            report(name + ": " + note);
        }
    }
    return all;
}

std::string logFilePath(const std::string& dir, std::string_view name,
                        recording::OutputFormat format) {
    return dir + "/" + std::string(name) +
           (format == recording::OutputFormat::Influx ? ".lp" : ".csv");
}

std::string LogSink::path(std::string_view name) const {
    return logFilePath(dir_, name, format_);
}

} // namespace kelvane::agent
