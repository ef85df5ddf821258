// serve's InfluxDB side: the writer made from the serve options, fed by the agent with the lines
// of each whole readout on the writer's own thread and queue, so that a slow or absent database
// never delays a readout. Both builds.
#pragma once

#include "agent/whole_readout.h"
#include "publish/influx_writer.h"
#include "tools/serve_options.h"

#include <functional>
#include <memory>
#include <string>

namespace kelvane::cli {

class ServeInflux {
  public:
    // Reads the credentials (KELVANE_INFLUX_PASSWORD or the password file for 1.x,
    // KELVANE_INFLUX_TOKEN or the token file for 2.x) and starts writing; nullptr and error set
    // when it cannot. log takes one line at a time, from the writer's thread.
    static std::unique_ptr<ServeInflux> start(const ServeOptions& options,
                                              const std::function<void(const std::string&)>& log,
                                              std::string& error);
    virtual ~ServeInflux() = default;
    // The writer as an output of the agent's whole readouts; it never waits for the database.
    virtual std::shared_ptr<agent::ReadoutSink> sink() = 0;
    virtual publish::InfluxStatus status() const = 0;
};

} // namespace kelvane::cli
