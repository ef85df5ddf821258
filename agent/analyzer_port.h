// The agent's view of an analyzer's serial port: open it, hand its link to the readout, tell
// whether it went away. The platform file opens the real port (a POSIX terminal device, a
// Windows COM port) or the simulated analyzer's line.
#pragma once

#include "agent/agent.h"
#include "serial/serial_link.h"

#include <memory>
#include <string>

namespace kelvane::agent {

struct AnalyzerPort;

struct AnalyzerPortDeleter {
    void operator()(AnalyzerPort* port) const; // restores the port's settings and closes it
};
using AnalyzerPortHandle = std::unique_ptr<AnalyzerPort, AnalyzerPortDeleter>;

// Opens the analyzer's port with its line parameters; nullptr and error (one line that names
// the port) when it cannot.
AnalyzerPortHandle openAnalyzerPort(const AnalyzerSetup& analyzer, std::string& error);

// What tells two ports apart: two paths of one device (a by-id link and the device node) give
// the same text. A port that is not there gives its path as written.
std::string analyzerPortIdentity(const std::string& port);

// The port's link; valid while the port lives.
const SerialLink& analyzerPortLink(AnalyzerPort& port);

// True once the device has gone away (an unplugged adapter).
bool analyzerPortLost(const AnalyzerPort& port);

} // namespace kelvane::agent
