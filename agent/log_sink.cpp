#include "agent/log_sink.h"

#include "recording/formats.h"
#include "recording/influx_line.h"

namespace kelvane::agent {

LogSink::LogSink(std::string dir, LogFormat format, const std::vector<AnalyzerSetup>& analyzers)
    : dir_(std::move(dir)), format_(format) {
    for (const AnalyzerSetup& setup : analyzers) {
        names_.push_back(setup.name);
    }
}

bool LogSink::start(const std::function<void(const std::string&)>& report, std::string& error) {
    const bool influx = format_ == LogFormat::Influx;
    const recording::LogLayout layout = recording::logLayout(
        influx ? recording::OutputFormat::Influx : recording::OutputFormat::Csv);
    for (const std::string& name : names_) {
        auto file = std::make_unique<recording::LogFile>();
        std::string note;
        const recording::ExitCode opened =
            file->open(dir_ + "/" + name + (influx ? ".lp" : ".csv"), layout, error, note,
                       "the log file of --log-dir");
        if (!note.empty()) {
            report(name + ": " + note);
        }
        if (opened != recording::ExitCode::Ok) {
            return false;
        }
        files_[name] = std::move(file);
    }
    return true;
}

std::string LogSink::take(const WholeReadout& readout) {
    const auto found = files_.find(readout.analyzer);
    if (found == files_.end()) {
        return {};
    }
    const std::string row =
        format_ == LogFormat::Influx
            ? recording::influxLines(readout.analyzer, readout.startedAt, readout.image)
            : recording::csvRow(
                  {recording::isoTimestamp(readout.startedAt), readout.readoutMs, &readout.image});
    std::string error;
    if (!found->second->write(row, error)) {
        return readout.analyzer + ": " + error;
    }
    return {};
}

} // namespace kelvane::agent
