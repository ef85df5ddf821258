// serve --check: what the options would run, and what starting would trip over before the first
// readout (a file that cannot be read, a log folder that is not there, a credential that is
// missing), so that a broken configuration fails a service's start with its reasons.
#pragma once

#include "http/web_protection.h"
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

// Where a secret would come from, for the report (never the secret): the variable when it is set,
// else "the file FILE"; empty for neither.
std::string secretSource(const char* variable, const std::string& file);

// The web config of options (none when it names none) read and checked whole, and against the
// listen address: basic auth without TLS sends every password in the clear, so it is taken on
// a loopback address only. "" when web holds what the server is to use, else the one fault.
std::string loadServeWebConfig(const ServeOptions& options, http::WebProtection& web);

} // namespace kelvane::cli
