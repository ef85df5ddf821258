#include "tools/serve_mqtt.h"

#include "kelvane_version.h"
#include "publish/mqtt_publisher.h"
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
        publish::MqttPublisher* publisher = publisher_.get();
        return agent::observerSink([publisher](const agent::WholeReadout& readout) {
            publisher->publishReadout(
                readout.analyzer, readout.startedAt, readout.readoutMs, readout.image,
                publish::EnergyWattHours{agent::wattHours(readout.energy.importJ),
                                         agent::wattHours(readout.energy.exportJ)});
        });
    }

  private:
    std::unique_ptr<publish::MqttPublisher> publisher_;
};

} // namespace

std::unique_ptr<ServeMqtt> ServeMqtt::start(const ServeOptions& options,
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
    if (!settings.prefix.empty()) {
        mqtt.prefix = settings.prefix;
    }
    mqtt.discovery = settings.discovery.value_or(true);
    for (const agent::AnalyzerSetup& setup : options.agent.analyzers) {
        mqtt.analyzers.push_back(setup.name);
    }
    mqtt.interval = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(options.agent.intervalSeconds * 1000)));
    mqtt.version = KELVANE_VERSION;
    mqtt.log = log;
    auto publisher = publish::MqttPublisher::start(std::move(mqtt), error);
    if (publisher == nullptr) {
        return nullptr;
    }
    return std::make_unique<PublishingMqtt>(std::move(publisher));
}

} // namespace kelvane::cli
