// serve's MQTT side: the publisher made from the serve options, fed by the agent after each whole
// readout, through libmosquitto on both builds (the Windows one refuses mqtts:// when the options
// are read: its libmosquitto has no TLS).
#pragma once

#include "agent/whole_readout.h"
#include "publish/mqtt_publisher.h"
#include "tools/serve_options.h"
#include "tools/serve_outputs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane::cli {

// The publisher's options as serve's options give them, the password read
// (KELVANE_MQTT_PASSWORD, else the password file) and everything judged that can be known before
// connecting (publish::mqttOptionsError): what starting and serve --check both run. False and
// error set when the options cannot work; warning set when the password file is readable by
// others.
bool serveMqttOptions(const ServeOptions& options, publish::MqttOptions& mqtt, std::string& warning,
                      std::string& error);

// The publisher made from the options (serveMqttOptions), publishing for the agent's analyzers;
// nullptr and error set when it cannot start. Not listed in /api/v1/outputs, no metric families.
std::unique_ptr<ServeOutput> startServeMqtt(const ServeOptions& options, const OutputLog& log,
                                            std::string& error);
// serve --check's part: serveMqttOptions' fault, and the broker, user, prefix, discovery and where
// the password comes from.
void checkServeMqtt(const ServeOptions& options, ServeCheck& check);

// The dashboard's address as another machine reaches it: the listen address, or the machine's
// name where serve listens on every address; empty for port 0 (chosen only when serving).
std::string dashboardUrl(const std::string& host, std::uint16_t port, bool tls);

} // namespace kelvane::cli
