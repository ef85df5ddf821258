#include "tools/serve_influx.h"

#include "publish/secret_file.h"
#include "recording/influx_line.h"

#include <cstdlib>

namespace kelvane::cli {

namespace {

class WritingInflux : public ServeInflux {
  public:
    explicit WritingInflux(std::unique_ptr<publish::InfluxWriter> writer)
        : writer_(std::move(writer)) {}
    agent::ReadoutObserver observer() override {
        publish::InfluxWriter* writer = writer_.get();
        return [writer](const std::string& name, agent::WallClock::time_point startedAt,
                        std::uint32_t, const MeasurementImage& image, const agent::EnergyStatus&) {
            writer->write(recording::influxLines(name, startedAt, image));
        };
    }
    publish::InfluxStatus status() const override { return writer_->status(); }

  private:
    std::unique_ptr<publish::InfluxWriter> writer_;
};

// The secret from the environment variable, else from the file named in the config, else none.
bool readSecret(const char* variable, const std::string& file, const std::string& what,
                std::optional<std::string>& secret,
                const std::function<void(const std::string&)>& log, std::string& error) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        secret = value;
        return true;
    }
    if (file.empty()) {
        return true;
    }
    std::string warning;
    secret = publish::readSecretFile(file, what, warning, error);
    if (!warning.empty()) {
        log("warning: " + warning);
    }
    return secret.has_value();
}

} // namespace

std::unique_ptr<ServeInflux> ServeInflux::start(const ServeOptions& options,
                                                const std::function<void(const std::string&)>& log,
                                                std::string& error) {
    const ServeInfluxSettings& settings = options.influx;
    publish::InfluxOptions influx;
    const auto endpoint = publish::parseInfluxUrl(settings.url, error);
    if (!endpoint) {
        return nullptr; // checked when parsing; kept for callers that did not
    }
    influx.endpoint = *endpoint;
    influx.database = settings.database;
    influx.org = settings.org;
    influx.bucket = settings.bucket;
    const bool v1 = !settings.database.empty();
    if (!readSecret(publish::kInfluxPasswordVariable, settings.passwordFile,
                    "the InfluxDB password file", influx.password, log, error) ||
        !readSecret(publish::kInfluxTokenVariable, settings.tokenFile, "the InfluxDB token file",
                    influx.token, log, error)) {
        return nullptr;
    }
    // A variable meant for the other form (set for the whole environment) is not an error.
    if (v1) {
        influx.token.reset();
    } else {
        influx.password.reset();
    }
    influx.log = log;
    auto writer = publish::InfluxWriter::start(std::move(influx), error);
    if (writer == nullptr) {
        return nullptr;
    }
    return std::make_unique<WritingInflux>(std::move(writer));
}

} // namespace kelvane::cli
