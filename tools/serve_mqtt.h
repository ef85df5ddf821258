// serve's MQTT side: the publisher made from the serve options, fed by the agent after each whole
// readout, through libmosquitto on both builds (the Windows one refuses mqtts:// when the options
// are read: its libmosquitto has no TLS).
#pragma once

#include "agent/whole_readout.h"
#include "tools/serve_options.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvane::cli {

class ServeMqtt {
  public:
    // Reads the password (KELVANE_MQTT_PASSWORD, else the password file) and starts publishing
    // for the agent's analyzers; nullptr and error set when it cannot. log takes one line at a
    // time, from the publisher's thread.
    // dashboardUrl is where the devices in Home Assistant link to (empty: nowhere).
    static std::unique_ptr<ServeMqtt> start(const ServeOptions& options,
                                            const std::string& dashboardUrl,
                                            const std::function<void(const std::string&)>& log,
                                            std::string& error);
    virtual ~ServeMqtt() = default;
    // The publisher as an output of the agent's whole readouts; it never waits for the broker.
    virtual std::shared_ptr<agent::ReadoutSink> sink() = 0;
};

// The dashboard's address as another machine reaches it: the listen address, or the machine's
// name where serve listens on every address; empty for port 0 (chosen only when serving).
std::string dashboardUrl(const std::string& host, std::uint16_t port, bool tls);

} // namespace kelvane::cli
