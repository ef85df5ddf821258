// The trend history of an analyzer filled at start from the tail of its log (CSV or InfluxDB's
// line protocol, as the agent writes them), so the plots show the time before a restart. The
// log is read backwards from its end in blocks and only as far as the history reaches, so a log
// of a gigabyte starts as fast as a small one. A row that cannot be read (damaged, foreign) is
// skipped and counted.
#pragma once

#include "agent/trend_history.h"
#include "agent/whole_readout.h"
#include "recording/log_file.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent {

struct LogTail {
    std::vector<std::pair<std::int64_t, TrendValues>> readouts; // oldest first, in time order
    std::size_t skipped = 0; // rows or lines that could not be read (too long ones included)
    // Rows stamped outside the window (after toMs, or before fromMs between rows within it) or
    // later than the row after them: skipped, so that the history stays in time order.
    std::size_t outsideWindow = 0;
    // The log reaches back beyond fromMs (or gave maxReadouts): an older log adds nothing.
    bool reachesBack = false;
    // The reading stopped at its bound of bytes (a log of lines that are no rows).
    bool bounded = false;
};

// The readouts in the last size bytes of a log read through readAt that were taken from fromMs
// to toMs, at most maxReadouts of the newest, each no later than the next. analyzer is the name
// the influx lines carry. The log is read backwards and no further than some kilobytes per
// readout asked for, whatever it holds.
LogTail readLogTail(const recording::ReadAt& readAt, std::int64_t size, LogFormat format,
                    std::string_view analyzer, std::int64_t fromMs, std::size_t maxReadouts,
                    std::int64_t toMs = std::numeric_limits<std::int64_t>::max());

// The same for the log at path; false and error set when it exists but cannot be read (a
// missing log has no readouts).
bool readLogFileTail(const std::string& path, LogFormat format, std::string_view analyzer,
                     std::int64_t fromMs, std::size_t maxReadouts, LogTail& tail,
                     std::string& error,
                     std::int64_t toMs = std::numeric_limits<std::int64_t>::max());

} // namespace kelvane::agent
