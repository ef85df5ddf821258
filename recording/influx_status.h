// What the InfluxDB writer (publish/influx_writer.h) tells of itself, for the metrics and the
// outputs' API to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane::recording {

struct InfluxStatus {
    bool reachable = false; // the last write was answered (accepted or refused)
    std::uint64_t pointsWritten = 0;
    std::uint64_t pointsDropped = 0;  // the oldest of a full buffer
    std::uint64_t pointsRejected = 0; // refused by InfluxDB as malformed or too large alone
    std::size_t bufferedReadouts = 0; // waiting, the batch on its way included
    std::size_t bufferedPoints = 0;
    std::uint64_t bufferedBytes = 0;  // in memory and in the spool
    std::uint64_t bufferCapacity = 0; // in bytes
    std::size_t spooledReadouts = 0;  // of bufferedReadouts, those in the spool
    std::string lastError;            // empty once a write succeeded
};

} // namespace kelvane::recording
