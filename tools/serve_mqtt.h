// serve's MQTT side: the publisher made from the serve options, fed by the agent after each whole
// readout, through libmosquitto on both builds (the Windows one refuses mqtts:// when the options
// are read: its libmosquitto has no TLS).
#pragma once

#include "agent/whole_readout.h"
#include "publish/mqtt_publisher.h"
#include "tools/serve_options.h"

#include <functional>
#include <memory>
#include <string>

namespace kelvane::cli {

// The publisher's options as serve's options give them, the password read
// (KELVANE_MQTT_PASSWORD, else the password file) and everything judged that can be known before
// connecting (publish::mqttOptionsError): what starting and serve --check both run. False and
// error set when the options cannot work; warning set when the password file is readable by
// others.
bool serveMqttOptions(const ServeOptions& options, publish::MqttOptions& mqtt,
                      std::string& warning, std::string& error);

class ServeMqtt {
  public:
    // Makes the options (serveMqttOptions) and starts publishing for the agent's analyzers;
    // nullptr and error set when it cannot. log takes one line at a
    // time, from the publisher's thread.
    static std::unique_ptr<ServeMqtt> start(const ServeOptions& options,
                                            const std::function<void(const std::string&)>& log,
                                            std::string& error);
    virtual ~ServeMqtt() = default;
    // The publisher as an output of the agent's whole readouts; it never waits for the broker.
    virtual std::shared_ptr<agent::ReadoutSink> sink() = 0;
};

} // namespace kelvane::cli
