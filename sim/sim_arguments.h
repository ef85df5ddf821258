// The command line of kelvane-sim, parsed without side effects so that tests and a fuzz target
// can drive it.
#pragma once

#include "sim/pty_server.h"

#include <string>

namespace kelvane::sim {

struct SimArguments {
    PtyServerOptions server;
    double timeoutSeconds = 0; // 0: serve until SIGTERM or SIGINT
    std::string imageFilePath; // read by the caller before serving
};

enum class SimCommand { Run, Help, Version, Invalid };

// Parses argv[1 .. argc-1]. Options take their value as the next argument or after '='
// (--seed 7, --seed=7); a repeated option takes the last value. Invalid sets error to one line
// that says what is wrong.
SimCommand parseSimArguments(int argc, const char* const* argv, SimArguments& arguments,
                             std::string& error);

// Bits on the wire per character of a framing such as "7E1" or "8N2": start bit, data bits
// (5-8), parity bit (N none, E even, O odd, M mark, S space), stop bits (1 or 2). 0 if malformed.
std::uint32_t bitsPerCharacterOfFraming(const std::string& framing);

// What --help prints.
std::string simUsage();
extern const char* const kSimVersion;

} // namespace kelvane::sim
