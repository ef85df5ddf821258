// What serve's log files (agent/log_sink.h) tell of themselves, for the metrics and the outputs'
// API to show: a log that cannot be written (a full disk) fails that output alone, and the rows
// it could not take are counted.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::recording {

struct LogStatus {
    bool writing = true;              // every analyzer's last row went into its file
    std::uint64_t rowsWritten = 0;    // whole readouts written, all analyzers together
    std::uint64_t rowsNotWritten = 0; // whole readouts whose row a file refused
    std::string lastError;            // the latest failure while one is failing, else empty
};

} // namespace kelvane::recording
