// The log files of serve as an output of whole readouts: one file per analyzer in the log
// directory, DIR/NAME.csv in the format of watch or DIR/NAME.lp in InfluxDB's line protocol,
// with the log file's guarantees (whole rows only, one layout per file).
#pragma once

#include "agent/whole_readout.h"
#include "recording/formats.h"
#include "recording/log_file.h"
#include "recording/log_status.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::agent {

// A whole readout in InfluxDB's line protocol: its items, then the energy counted up to it. The
// influx log and the writer to InfluxDB both send exactly these lines.
std::string influxReadoutLines(const WholeReadout& readout);

// The log file of an analyzer in dir: DIR/NAME.csv, or DIR/NAME.lp in InfluxDB's line protocol.
std::string logFilePath(const std::string& dir, std::string_view name,
                        recording::OutputFormat format);

class LogSink final : public ReadoutSink {
  public:
    LogSink(std::string dir, recording::OutputFormat format,
            const std::vector<AnalyzerSetup>& analyzers);

    // Opens every analyzer's file; a note on one (a partial last row cut off) is reported.
    bool start(const std::function<void(const std::string&)>& report, std::string& error) override;
    // Appends the readout's row to its analyzer's file (in InfluxDB's format with the energy
    // counted up to it). A row the file refuses (a full disk) is counted and the file taken
    // back to its last whole row: the log output fails alone, said once when it starts failing
    // and once when it is written again, and the agent goes on (never an error to end it).
    std::string take(const WholeReadout& readout) override;
    // All files together.
    recording::LogStatus status() const;
    // Opens every file afresh by its path (after a rotation renamed it away); one that cannot be
    // opened is reported and its old file kept. False when one failed. Safe while readouts run.
    bool reopen(const std::function<void(const std::string&)>& report);
    // The file of an analyzer.
    std::string path(std::string_view name) const;

  private:
    struct Log {
        mutable std::mutex mutex; // written by the analyzer's thread, reopened by the agent's owner
        recording::LogFile file;
        bool failing = false;
        std::uint64_t rowsWritten = 0;
        std::uint64_t rowsNotWritten = 0;
        std::uint64_t notWrittenWhenFailing = 0; // for the note when it works again
        std::string lastError;
        std::string reopenFailure; // the last reopen's, said once
    };

    std::string dir_;
    recording::OutputFormat format_;
    std::vector<std::string> names_;
    std::function<void(const std::string&)> report_; // from start
    // Filled by start and read-only after it, so each analyzer's thread writes its own file.
    std::map<std::string, std::unique_ptr<Log>, std::less<>> files_;
};

} // namespace kelvane::agent
