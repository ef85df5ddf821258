/*
 * Turns serve's options into a running InfluxDB writer and gives the agent a sink that feeds it.
 * Settings and credentials are resolved first and the writer is started last, so a bad URL or an
 * unreadable secret returns nullptr before a writer exists. After that each whole readout becomes
 * line text, gets the configured tags and is handed to the writer.
 */
#include "tools/serve_influx.h"

#include "agent/log_sink.h"
#include "publish/secret_file.h"
#include "recording/influx_line.h"
#include "toolkit/stop_signals.h"

namespace kelvane::cli {

namespace {

class WritingInflux : public ServeInflux {
  public:
    WritingInflux(std::unique_ptr<publish::InfluxWriter> writer, std::string tags)
        : writer_(std::move(writer)), tags_(std::move(tags)) {}
    std::shared_ptr<agent::ReadoutSink> sink() override {
        // The sink holds a plain pointer to the writer and its own copy of the tags, so this
        // object must outlive every sink it gave out.
        publish::InfluxWriter* writer = writer_.get();
        const std::string tags = tags_;
        return agent::observerSink([writer, tags](const agent::WholeReadout& readout) {
            std::string lines = agent::influxReadoutLines(readout);
            writer->write(tags.empty() ? std::move(lines) : recording::influxTagged(lines, tags));
        });
    }
    publish::InfluxStatus status() const override { return writer_->status(); }

  private:
    std::unique_ptr<publish::InfluxWriter> writer_;
    std::string tags_; // ",key=value..." escaped, in the order given
};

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
    // A database name selects the 1.x form with its password; without one the token is kept.
    const bool v1 = !settings.database.empty();
    std::string warning;
    const bool read =
        publish::secretFromEnvironmentOrFile(publish::kInfluxPasswordVariable,
                                             settings.passwordFile, "the InfluxDB password file",
                                             influx.password, warning, error) &&
        publish::secretFromEnvironmentOrFile(publish::kInfluxTokenVariable, settings.tokenFile,
                                             "the InfluxDB token file", influx.token, warning,
                                             error);
    // Logged before the result is checked, so a warning is not lost when the start then fails.
    if (!warning.empty()) {
        log("warning: " + warning);
    }
    if (!read) {
        return nullptr;
    }
    // A variable meant for the other form (set for the whole environment) is not an error.
    if (v1) {
        influx.token.reset();
    } else {
        influx.password.reset();
    }
    influx.caFile = settings.caFile;
    if (settings.bufferBytes) {
        influx.bufferBytes = *settings.bufferBytes;
    }
    influx.spoolDir = options.agent.stateDir;
    std::string tags;
    // Tags site=home and floor=2 give ",site=home,floor=2". Key and value are escaped separately,
    // so the commas and equals signs added here stay separators. No tags leave the string empty,
    // and the sink then passes the lines on unchanged.
    for (const auto& [key, value] : settings.tags) {
        tags += "," + recording::influxTagEscaped(key) + "=" + recording::influxTagEscaped(value);
    }
    influx.log = log;
    // Declared outside the block, so that the signal guard ends right after the start while the
    // writer lives on.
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

} // namespace kelvane::cli
