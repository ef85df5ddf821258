// serve's outputs beside its HTTP side, one row each: whether the options ask for it, what
// serve --check says of it, how it starts, and what it gives the agent (a sink of whole readouts)
// and the HTTP side (its entry in /api/v1/outputs and its own metric families). runServe and
// serve --check loop over the rows, so a further output is one more row.
#pragma once

#include "agent/whole_readout.h"
#include "tools/serve_check.h"
#include "tools/serve_options.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

// A started output. Its sink never waits for what it feeds (each output keeps its own thread and
// queue); entry and metrics are asked from the server's threads.
class ServeOutput {
  public:
    virtual ~ServeOutput() = default;
    virtual std::shared_ptr<agent::ReadoutSink> sink() = 0;
    // Its entry in /api/v1/outputs as JSON text (for a listed row).
    virtual std::string entry() const { return "null"; }
    // Its families in /metrics as exposition text; empty: none.
    virtual std::string metrics() const { return {}; }
};

using OutputLog = std::function<void(const std::string&)>;

struct ServeOutputRow {
    std::string_view name; // its key in /api/v1/outputs
    bool listed;           // named in /api/v1/outputs (null while it is not enabled)
    bool (*enabled)(const ServeOptions& options);
    // What starting it would meet (faults) and what it would run (a line of the report).
    void (*check)(const ServeOptions& options, ServeCheck& check);
    // nullptr and error set when it cannot start; log takes one line at a time, from the output's
    // own thread.
    std::unique_ptr<ServeOutput> (*start)(const ServeOptions& options, const OutputLog& log,
                                          std::string& error);
};

// In the order the agent hands a readout over: MQTT, then InfluxDB.
std::span<const ServeOutputRow> serveOutputRows();

} // namespace kelvane::cli
