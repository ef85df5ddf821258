// What a readout's result codes mean for a person and for the exit code: which step failed,
// which record, and why. Portable: no port, no system header.
#pragma once

#include "protocol/readout.h"
#include "recording/exit_codes.h"
#include "serial/port_open_status.h"

#include <string>

namespace kelvane::recording {

struct Verdict {
    ExitCode code;       // Ok when the image was taken
    std::string message; // why it failed; empty on success
    std::string note;    // something worth telling even though the image was taken
};

// What the analyzer sent during a readout, in bytes: in all, and since the last command written.
struct RepliesSeen {
    std::int64_t total = 0;
    std::int64_t sinceLastCommand = 0;
};

// Judges one readout; portLost says the port went away meanwhile, replies what came back (an
// answer that is no echo is not silence).
Verdict judgeReadout(const ReadoutResult& result, bool portLost, RepliesSeen replies = {});

// The exit code of a failed open.
ExitCode openFailureCode(PortOpenResult result);

} // namespace kelvane::recording
