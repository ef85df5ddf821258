/*
 * Turns serve's options into a running MQTT publisher and gives the agent a sink that feeds it. A
 * whole readout is published first and its diagnostics after it; a failed readout sends
 * diagnostics alone. The dashboard address is built separately and passed into the start, which
 * hands it to the publisher with the other settings.
 */
#include "tools/serve_mqtt.h"

#include "kelvane_version.h"
#include "publish/mqtt_publisher.h"
#include "publish/mqtt_wait.h"
#include "publish/secret_file.h"
#include "tools/cli_options.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kelvane::cli {

namespace {

class PublishingMqtt : public ServeMqtt {
  public:
    explicit PublishingMqtt(std::unique_ptr<publish::MqttPublisher> publisher)
        : publisher_(std::move(publisher)) {}
    std::shared_ptr<agent::ReadoutSink> sink() override {
        struct Sink final : agent::ReadoutSink {
            explicit Sink(publish::MqttPublisher& publisher) : publisher(publisher) {}
            std::string take(const agent::WholeReadout& readout) override {
                publisher.publishReadout(
                    readout.analyzer, readout.startedAt, readout.readoutMs, readout.image,
                    publish::EnergyWattHours{agent::wattHours(readout.energy.importJ),
                                             agent::wattHours(readout.energy.exportJ)});
                // A success also changes the tally, so it goes out by the same path as a failure.
                takeFailure(readout.analyzer, readout.tally);
                return {};
            }
            void takeFailure(const std::string& analyzer,
                             const agent::ReadoutTally& tally) override {
                // The braces fill the diagnostics by position, so this order must match the fields
                // of the publisher's type.
                publisher.publishDiagnostics(
                    analyzer, {tally.lastWhole, tally.lastWholeMs, tally.ok, tally.failed});
            }
            // Borrowed from the PublishingMqtt that made the sink, which must therefore outlive
            // it.
            publish::MqttPublisher& publisher;
        };
        return std::make_shared<Sink>(*publisher_);
    }

  private:
    std::unique_ptr<publish::MqttPublisher> publisher_;
};

} // namespace

// Returns an empty string when no usable address can be formed: port 0, or no host name to show.
std::string dashboardUrl(const std::string& host, std::uint16_t port, bool tls) {
    if (port == 0) {
        return {};
    }
    // These addresses mean listening on all interfaces and are no destination for a browser, so
    // the machine's name takes their place.
    const bool everywhere = host == "0.0.0.0" || host == "::";
    const std::string name = everywhere                            ? publish::machineName()
                             : host.find(':') != std::string::npos ? "[" + host + "]"
                                                                   : host;
    if (name.empty()) {
        return {};
    }
    return (tls ? "https://" : "http://") + name + ":" + std::to_string(port) + "/";
}

std::unique_ptr<ServeMqtt> ServeMqtt::start(const ServeOptions& options,
                                            const std::string& dashboardUrl,
                                            const std::function<void(const std::string&)>& log,
                                            std::string& error) {
    const ServeMqttSettings& settings = options.mqtt;
    publish::MqttOptions mqtt;
    const auto endpoint = publish::parseMqttUrl(settings.url, error);
    if (!endpoint) {
        return nullptr; // checked when parsing; kept for callers that did not
    }
    mqtt.endpoint = *endpoint;
    std::string warning;
    const bool read = publish::secretFromEnvironmentOrFile(
        publish::kMqttPasswordVariable, settings.passwordFile, "the MQTT password file",
        mqtt.password, warning, error);
    if (!warning.empty()) {
        log("warning: " + warning);
    }
    if (!read) {
        return nullptr;
    }
    mqtt.caFile = settings.caFile;
    mqtt.certFile = settings.certFile;
    mqtt.keyFile = settings.keyFile;
    // An empty prefix leaves the default of the publisher's options in place.
    if (!settings.prefix.empty()) {
        mqtt.prefix = settings.prefix;
    }
    // Discovery is on unless the options set it to off.
    mqtt.discovery = settings.discovery.value_or(true);
    for (const agent::AnalyzerSetup& setup : options.agent.analyzers) {
        mqtt.analyzers.push_back(setup.name);
    }
    // Seconds to whole milliseconds, 2.5 becoming 2500. Rounding keeps a product that lands just
    // below a whole number from losing a millisecond, as a plain cast would.
    mqtt.interval = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(options.agent.intervalSeconds * 1000)));
    mqtt.version = KELVANE_VERSION;
    mqtt.dashboardUrl = dashboardUrl;
    mqtt.log = log;
    auto publisher = publish::MqttPublisher::start(std::move(mqtt), error);
    if (publisher == nullptr) {
        return nullptr;
    }
    return std::make_unique<PublishingMqtt>(std::move(publisher));
}

} // namespace kelvane::cli
