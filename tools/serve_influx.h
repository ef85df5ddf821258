// serve's InfluxDB side: the writer made from the serve options, fed by the agent with the lines
// of each whole readout on the writer's own thread and queue, so that a slow or absent database
// never delays a readout. Both builds.
#pragma once

#include "publish/influx_writer.h"
#include "tools/serve_options.h"
#include "tools/serve_outputs.h"

#include <memory>
#include <string>

namespace kelvane::cli {

// The writer's options as serve's options give them, the credentials read
// (KELVANE_INFLUX_PASSWORD or the password file for 1.x, KELVANE_INFLUX_TOKEN or the token file
// for 2.x) and judged whole (publish::influxOptionsError): what starting and serve --check both
// run. False and error set when the options cannot work; warning set when a secret file is
// readable by others.
bool serveInfluxOptions(const ServeOptions& options, publish::InfluxOptions& influx,
                        std::string& warning, std::string& error);

// The writer made from the options (serveInfluxOptions), fed with the lines of each whole
// readout; nullptr and error set when it cannot start. Its entry in /api/v1/outputs and its
// families in /metrics: its points by result (written, dropped from a full buffer, rejected as
// malformed), the readouts it holds and can hold, and whether InfluxDB answered.
std::unique_ptr<ServeOutput> startServeInflux(const ServeOptions& options, const OutputLog& log,
                                              std::string& error);
// serve --check's part: serveInfluxOptions' fault, and where it would write, with which
// credentials from where.
void checkServeInflux(const ServeOptions& options, ServeCheck& check);

} // namespace kelvane::cli
