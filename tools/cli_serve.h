// kelvane-cli serve: the monitoring agent with its HTTP API, metrics and dashboard.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace kelvane::cli {

// Runs serve with args (after "serve") until a stop signal; returns the exit code.
int runServe(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

} // namespace kelvane::cli
