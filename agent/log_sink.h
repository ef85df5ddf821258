// The log files of serve as an output of whole readouts: one file per analyzer in the log
// directory, DIR/NAME.csv in the format of watch or DIR/NAME.lp in InfluxDB's line protocol,
// with the log file's guarantees (whole rows only, one layout per file).
#pragma once

#include "agent/agent.h"
#include "recording/log_file.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::agent {

class LogSink final : public ReadoutSink {
  public:
    LogSink(std::string dir, LogFormat format, const std::vector<AnalyzerSetup>& analyzers);

    // Opens every analyzer's file; a note on one (a partial last row cut off) is reported.
    bool start(const std::function<void(const std::string&)>& report, std::string& error) override;
    // Appends the readout's row to its analyzer's file.
    std::string take(const WholeReadout& readout) override;

  private:
    std::string dir_;
    LogFormat format_;
    std::vector<std::string> names_;
    // Filled by start and read-only after it, so each analyzer's thread writes its own file.
    std::map<std::string, std::unique_ptr<recording::LogFile>, std::less<>> files_;
};

} // namespace kelvane::agent
