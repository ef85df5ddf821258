// The line to the analyzer as the commands see it: the port's link with a watch on what passes.
// It counts what the analyzer sent (an answer that is no echo is told apart from silence), how
// many records of the image arrived (for a progress display), and gives up at once, failing
// every further write and read, when the readout is to be abandoned.
#pragma once

#include "serial/serial_link.h"

#include <cstdint>

namespace kelvane::recording {

struct LinkWatch {
    SerialLink port{};             // the link being watched
    bool (*abandoned)() = nullptr; // true once the readout is to be given up
    void (*onRecord)(void* context, std::int32_t records) = nullptr; // after each record
    void* context = nullptr;

    // Since the last startReadout:
    std::int64_t bytesReceived = 0;
    std::int64_t bytesSinceWrite = 0; // received since the last write
    std::int32_t recordsReceived = 0; // replies to a request for the next record
    bool lastWriteAskedForRecord = false;
};

// A link through watch; valid while watch lives.
SerialLink watchedLink(LinkWatch& watch);

void startReadout(LinkWatch& watch);

} // namespace kelvane::recording
