// serve --check: what the options would run, and what starting would trip over before the first
// readout (a file that cannot be read, a log folder that is not there, a credential that is
// missing), so that a broken configuration fails a service's start with its reasons.
#pragma once

#include "tools/serve_options.h"

#include <string>
#include <vector>

namespace kelvane::cli {

struct ServeCheck {
    std::vector<std::string> faults; // each one line; none: serve would start
    std::string report;              // what would run, one line a part, for standard output
};

// options as the command line and the config file gave them, already parsed without a fault.
ServeCheck checkServe(const ServeOptions& options);

} // namespace kelvane::cli
