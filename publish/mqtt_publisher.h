// Publishes the agent's readouts to an MQTT broker through libmosquitto, from a thread of its own:
// the agent hands over each whole readout and goes on at once, whether the broker is there, slow
// or away. The same on Linux and Windows (where libmosquitto is built from Debian's source without
// TLS, so mqtts:// is refused there: kMqttTlsBuilt).
//
// On every connection the publisher first asks on PREFIX/agent whether another agent publishes
// under its prefix (one prefix, one agent: they would share PREFIX/status and take each other's
// configs for stray ones); if one does, it publishes nothing, says so and asks again later.
// Otherwise it sets PREFIX/status online (the connection's last will sets it offline), publishes
// the discovery configs, each analyzer's availability, the latest state and diagnostics of each
// analyzer (the latest only: a state topic wants no backlog), clears what it published once for
// analyzers no longer configured, and listens for Home Assistant's birth message to publish the
// configs again. A lost or refused connection is retried with a growing wait.
#pragma once

#include "measurement/measurement_image.h"
#include "publish/mqtt_topics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::publish {

struct MqttOptions {
    MqttEndpoint endpoint;
    std::optional<std::string> password; // only with endpoint.user; never printed
    std::string caFile;                  // mqtts: the CA that signed the broker's certificate
    std::string certFile, keyFile;       // mqtts: an optional client certificate and its key
    std::string prefix = std::string(kDefaultMqttPrefix);
    bool discovery = true;
    std::vector<std::string> analyzers;
    // An analyzer is online while its last whole readout is fresh (recording/freshness.h).
    std::chrono::milliseconds interval{10000};
    std::string version;      // the device's software version in the discovery configs
    std::string dashboardUrl; // the devices' configuration_url; empty: none
    // A broker that takes the TCP connection but sends no CONNACK within this is given up on.
    std::chrono::milliseconds connectTimeout{10000};
    // Where the publisher tells people what happens to the connection: one line per call,
    // without a line feed; called from the publisher's thread.
    std::function<void(const std::string&)> log;
};

// Everything the options need that can be known before connecting: the TLS files readable, a
// password only with a user, a sound prefix. Empty when fine.
std::string mqttOptionsError(const MqttOptions& options);

// The first line of a password file, without its line end. Nothing and error set when it cannot
// be read or is empty; warning set when users other than its owner may read it.
std::optional<std::string> readMqttPasswordFile(const std::string& path, std::string& warning,
                                                std::string& error);

class MqttPublisher {
  public:
    // Starts the thread, which connects in the background; nullptr and error set when the
    // options are unusable (mqttOptionsError, or the TLS set-up refused).
    static std::unique_ptr<MqttPublisher> start(MqttOptions options, std::string& error);
    // Sets PREFIX/status offline, disconnects and joins the thread.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // After each whole readout of an analyzer named in the options: its state becomes the JSON of
    // `read --format json`, published retained at QoS 1 as soon as the broker is reachable.
    // Never waits for the broker.
    // With energy, the payload carries the energy counters too (see withEnergy).
    void publishReadout(const std::string& analyzer, std::chrono::system_clock::time_point readAt,
                        std::uint32_t readoutMs, const MeasurementImage& image,
                        const std::optional<EnergyWattHours>& energy = std::nullopt);

    // After every readout of an analyzer named in the options, whole or failed: its diagnostics
    // (PREFIX/NAME/diagnostics, retained), published as the state is. Never waits.
    void publishDiagnostics(const std::string& analyzer, const ReadoutDiagnostics& diagnostics);

    // Whether the broker accepted the connection and it has not been lost since.
    bool connected() const;

    struct Impl;

  private:
    explicit MqttPublisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::publish
