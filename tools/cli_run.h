// The commands of kelvane-cli. main() only hands its arguments and streams over.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace kelvane::cli {

// Runs the command line args (after the program name); returns the exit code.
int runCli(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

} // namespace kelvane::cli
