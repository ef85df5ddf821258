#include "tools/serve_influx.h"

#include "agent/log_sink.h"
#include "http/metrics_text.h"
#include "publish/secret_file.h"
#include "recording/influx_line.h"
#include "toolkit/small_file.h"
#include "toolkit/stop_signals.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelvane::cli {

namespace {

using json = nlohmann::json;

// A PEM file of CAs: a few kilobytes.
constexpr std::size_t kMaxCaFileBytes = 1 << 20;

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
    gauge("kelvane_influx_buffer_bytes",
          "Bytes the waiting readouts take, in memory and in the spool.", status.bufferedBytes);
    gauge("kelvane_influx_buffer_capacity_bytes",
          "Bytes the buffer holds before it drops the oldest readouts.", status.bufferCapacity);
    gauge("kelvane_influx_spool_readouts",
          "Of the waiting readouts, those in the spool in the state folder.",
          status.spooledReadouts);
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
        {"buffered_bytes", status.bufferedBytes},
        {"buffer_capacity_bytes", status.bufferCapacity},
        {"spooled_readouts", status.spooledReadouts},
        {"last_error", status.lastError.empty() ? json(nullptr) : json(status.lastError)},
    }
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

class WritingInflux final : public ServeOutput {
  public:
    WritingInflux(std::unique_ptr<publish::InfluxWriter> writer, std::string tags)
        : writer_(std::move(writer)), tags_(std::move(tags)) {}
    std::shared_ptr<agent::ReadoutSink> sink() override {
        publish::InfluxWriter* writer = writer_.get();
        const std::string tags = tags_;
        return agent::observerSink([writer, tags](const agent::WholeReadout& readout) {
            std::string lines = agent::influxReadoutLines(readout);
            writer->write(tags.empty() ? std::move(lines) : recording::influxTagged(lines, tags));
        });
    }
    std::string entry() const override { return influxStatusJson(writer_->status()); }
    std::string metrics() const override { return influxMetricsText(writer_->status()); }

  private:
    std::unique_ptr<publish::InfluxWriter> writer_;
    std::string tags_; // ",key=value..." escaped, in the order given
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
    // The CA file is opened by OpenSSL by its path, on the writer's thread: judged here first as
    // every file a user names is read, so that a FIFO or a device there is refused at once.
    if (!settings.caFile.empty() &&
        !toolkit::judgeSmallFile(settings.caFile, {"the InfluxDB CA file", kMaxCaFileBytes},
                                 error)) {
        return false;
    }
    influx.caFile = settings.caFile;
    if (settings.bufferBytes) {
        influx.bufferBytes = *settings.bufferBytes;
    }
    influx.spoolDir = options.agent.stateDir;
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
    std::string tags;
    for (const auto& [key, value] : options.influx.tags) {
        tags += "," + recording::influxTagEscaped(key) + "=" + recording::influxTagEscaped(value);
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
    return std::make_unique<WritingInflux>(std::move(writer), std::move(tags));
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
    if (endpoint.tls) {
        line += ", TLS with " + (influx.caFile.empty() ? std::string("the system's CAs")
                                                       : "the CA " + influx.caFile);
    }
    for (const auto& [key, value] : influx.tags) {
        line += ", tag " + key + "=" + value;
    }
    const std::string& stateDir = options.agent.stateDir;
    const std::uint64_t buffer = influx.bufferBytes.value_or(
        stateDir.empty() ? publish::kInfluxMemoryBufferBytes : publish::kInfluxBufferBytes);
    line += "; a buffer of " + byteSizeText(buffer) +
            (stateDir.empty() ? std::string(" in memory")
                              : ", in memory and in a spool in " + stateDir);
    check.report += line + "\n";
}

} // namespace kelvane::cli
