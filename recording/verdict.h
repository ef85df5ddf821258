// What a readout's result codes mean for a person and for the exit code: which step failed,
// which record, and why. Portable: no port, no system header.
#pragma once

#include "protocol/readout.h"
#include "recording/exit_codes.h"
#include "serial/port_open_status.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::recording {

// Why a readout or an open failed as a stable name ("no_answer", "transfer_failed") with the
// figures it names ("record": 5), for a client that words the reason in its own language; the
// English message stays what logs and the API's text say.
struct ReasonArg {
    std::string_view name;
    std::int64_t value;
};
struct Reason {
    std::string_view code; // empty when nothing failed
    std::vector<ReasonArg> args;
};

struct Verdict {
    ExitCode code;       // Ok when the image was taken
    std::string message; // why it failed; empty on success
    std::string note;    // something worth telling even though the image was taken
    Reason reason;       // message's code; empty on success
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
// The reason code of a failed open ("port_not_found", ...); the path is the port's own.
Reason openFailureReason(PortOpenResult result);

} // namespace kelvane::recording
