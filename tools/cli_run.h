// The commands of kelvane-cli. main() only hands its arguments and streams over.
#pragma once

#include "protocol/readout.h"
#include "serial/serial_port_posix.h"
#include "sim/pty_server.h"
#include "tools/cli_exit_codes.h"

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

// Runs the command line args (after the program name); returns the exit code.
int runCli(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

struct Verdict {
    ExitCode code;       // Ok when the image was taken
    std::string message; // why it failed; empty on success
    std::string note;    // something worth telling even though the image was taken
};

// Judges one readout for a person: which step failed, which record, and why.
Verdict judgeReadout(const ReadoutResult& result, bool portLost);

// The built-in simulated analyzer of --simulate on a pseudo-terminal, its values varied by seed,
// paced at the rate and framing of settings; nullptr and error set when it cannot start.
std::unique_ptr<sim::PtyServer> startSimulatedAnalyzer(PortSettings settings, std::uint32_t seed,
                                                       std::string& error);

// The exit code of a failed open.
ExitCode openFailureCode(PortOpenResult result);

} // namespace kelvane::cli
