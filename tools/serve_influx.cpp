#include "tools/serve_influx.h"

#include "agent/log_sink.h"
#include "http/metrics_text.h"
#include "publish/secret_file.h"
#include "toolkit/stop_signals.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelvane::cli {

namespace {

using json = nlohmann::json;

std::string influxMetricsText(const publish::InfluxStatus& status) {
    std::vector<http::MetricFamily> families;
    http::MetricFamily points{"kelvane_influx_points_total",
                              "counter",
                              "Points (lines) of whole readouts for InfluxDB, by result: "
                              "written, dropped from a full buffer, rejected as malformed.",
                              {}};
    for (const auto& [result, count] : {std::pair{"written", status.pointsWritten},
                                        {"dropped", status.pointsDropped},
                                        {"rejected", status.pointsRejected}}) {
        points.samples.push_back({{{"result", result}}, std::to_string(count)});
    }
    families.push_back(std::move(points));
    const auto gauge = [&families](std::string name, std::string help, std::uint64_t value) {
        families.push_back(http::MetricFamily{
            std::move(name), "gauge", std::move(help), {{{}, std::to_string(value)}}});
    };
    gauge("kelvane_influx_buffer_readouts",
          "Whole readouts waiting for InfluxDB, the batch on its way included.",
          status.bufferedReadouts);
    gauge("kelvane_influx_buffer_capacity_readouts",
          "Whole readouts the buffer holds before it drops the oldest.", status.bufferCapacity);
    gauge("kelvane_influx_up", "1 while InfluxDB answered the last write, else 0.",
          status.reachable ? 1 : 0);
    return http::writeExposition(families);
}

std::string influxStatusJson(const publish::InfluxStatus& status) {
    return json{
        {"reachable", status.reachable},
        {"points_written", status.pointsWritten},
        {"points_dropped", status.pointsDropped},
        {"points_rejected", status.pointsRejected},
        {"buffered_readouts", status.bufferedReadouts},
        {"buffered_points", status.bufferedPoints},
        {"buffer_capacity_readouts", status.bufferCapacity},
        {"last_error", status.lastError.empty() ? json(nullptr) : json(status.lastError)},
    }
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

class WritingInflux final : public ServeOutput {
  public:
    explicit WritingInflux(std::unique_ptr<publish::InfluxWriter> writer)
        : writer_(std::move(writer)) {}
    std::shared_ptr<agent::ReadoutSink> sink() override {
        publish::InfluxWriter* writer = writer_.get();
        return agent::observerSink([writer](const agent::WholeReadout& readout) {
            writer->write(agent::influxReadoutLines(readout));
        });
    }
    std::string entry() const override { return influxStatusJson(writer_->status()); }
    std::string metrics() const override { return influxMetricsText(writer_->status()); }

  private:
    std::unique_ptr<publish::InfluxWriter> writer_;
};

} // namespace

bool serveInfluxOptions(const ServeOptions& options, publish::InfluxOptions& influx,
                        std::string& warning, std::string& error) {
    const ServeInfluxSettings& settings = options.influx;
    influx = publish::InfluxOptions{};
    warning.clear();
    if (!publish::parseInfluxUrl(settings.url, influx.endpoint, error)) {
        return false;
    }
    influx.database = settings.database;
    influx.org = settings.org;
    influx.bucket = settings.bucket;
    const bool v1 = !settings.database.empty();
    const bool read =
        publish::secretFromEnvironmentOrFile(publish::kInfluxPasswordVariable,
                                             settings.passwordFile, "the InfluxDB password file",
                                             influx.password, warning, error) &&
        publish::secretFromEnvironmentOrFile(publish::kInfluxTokenVariable, settings.tokenFile,
                                             "the InfluxDB token file", influx.token, warning,
                                             error);
    if (!read) {
        return false;
    }
    // A variable meant for the other form (set for the whole environment) is not an error.
    if (v1) {
        influx.token.reset();
    } else {
        influx.password.reset();
    }
    error = publish::influxOptionsError(influx);
    return error.empty();
}

std::unique_ptr<ServeOutput> startServeInflux(const ServeOptions& options, const OutputLog& log,
                                              std::string& error) {
    publish::InfluxOptions influx;
    std::string warning;
    const bool usable = serveInfluxOptions(options, influx, warning, error);
    if (!warning.empty()) {
        log("warning: " + warning);
    }
    if (!usable) {
        return nullptr;
    }
    influx.log = log;
    std::unique_ptr<publish::InfluxWriter> writer;
    {
        // Its thread never takes a stop signal (the secrets above were read with them open).
        const toolkit::StopSignalsBlocked blocked;
        writer = publish::InfluxWriter::start(std::move(influx), error);
    }
    if (writer == nullptr) {
        return nullptr;
    }
    return std::make_unique<WritingInflux>(std::move(writer));
}

void checkServeInflux(const ServeOptions& options, ServeCheck& check) {
    const ServeInfluxSettings& influx = options.influx;
    publish::InfluxOptions prepared;
    std::string warning;
    std::string error;
    if (!serveInfluxOptions(options, prepared, warning, error)) {
        check.faults.push_back(error);
    }
    std::string ignored;
    publish::InfluxEndpoint endpoint;
    if (!publish::parseInfluxUrl(influx.url, endpoint, ignored)) {
        return;
    }
    std::string line = "influx: " + publish::influxEndpointText(endpoint) + endpoint.path;
    if (!influx.database.empty()) {
        line += ", 1.x database " + influx.database;
        if (!endpoint.user.empty()) {
            line += ", user " + endpoint.user;
            const std::string password =
                secretSource(publish::kInfluxPasswordVariable, influx.passwordFile);
            line += password.empty() ? ", no password" : ", password from " + password;
        }
    } else {
        line += ", 2.x org " + influx.org + ", bucket " + influx.bucket;
        const std::string token = secretSource(publish::kInfluxTokenVariable, influx.tokenFile);
        line += ", token from " + (token.empty() ? std::string("nowhere") : token);
    }
    line += "; a buffer of " + std::to_string(publish::kInfluxBufferReadouts) + " readouts";
    check.report += line + "\n";
}

} // namespace kelvane::cli
