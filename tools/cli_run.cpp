#include "tools/cli_run.h"

#include "publish/influx_line.h"
#include "selection/transfer_planner.h"
#include "serial/port_list.h"
#include "tools/cli_help.h"
#include "tools/cli_io_posix.h"
#include "tools/cli_options.h"
#include "tools/cli_output.h"
#include "tools/cli_verdict.h"
#include "tools/port_reopen.h"

#include <algorithm>
#include <chrono>

namespace kelvane::cli {

namespace {

constexpr std::string_view kPrefix = "kelvane-cli: ";

struct Readout {
    std::chrono::system_clock::time_point startedAt;
    ReadoutResult result;
    MeasurementImage image{};
};

Readout readOnce() {
    Readout readout;
    readout.startedAt = std::chrono::system_clock::now();
    readout.result = performReadout(readout.image);
    return readout;
}

// The analyzer tag of the line protocol: the port's base name, as serve names an analyzer.
std::string analyzerName(const CliOptions& options) {
    return options.simulate ? "sim1" : defaultAnalyzerName(options.port);
}

std::string formatRecord(const CliOptions& options, OutputFormat format, const Readout& readout) {
    const ReadoutRecord record{isoTimestamp(readout.startedAt), readout.result.elapsedMs,
                               &readout.image};
    switch (format) {
    case OutputFormat::Csv:
        return csvRow(record);
    case OutputFormat::Json:
        return jsonLine(record);
    case OutputFormat::Hex:
        return imageHex(readout.image);
    case OutputFormat::Influx:
        return publish::influxLines(analyzerName(options), readout.startedAt, readout.image);
    case OutputFormat::Table:
    default:
        return tableText(readout.image);
    }
}

// ---- Commands ----

int runPlan(const CliOptions& options, std::ostream& out) {
    std::string text = estimateText(estimateSelection(options.flags));
    // The dialog's line breaks are CR LF; a terminal wants plain line feeds.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        lines += text[i];
    }
    out << lines << '\n';
    return exitValue(ExitCode::Ok);
}

int runShow(const CliOptions& options, std::ostream& out) {
    out << tableText(options.image);
    return exitValue(ExitCode::Ok);
}

int runPorts(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const std::vector<SerialPortInfo> ports = listSerialPorts();
    if (options.format == OutputFormat::Json) {
        out << portListJson(ports);
    } else if (ports.empty()) {
        err << kPrefix << "no serial ports found\n";
    } else {
        out << portListText(ports);
    }
    out.flush();
    if (!out) {
        err << kPrefix << "cannot write to standard output" << '\n';
        return exitValue(ExitCode::OtherError);
    }
    return exitValue(ExitCode::Ok);
}

int runRead(const CliOptions& options, std::ostream& out, std::ostream& err) {
    Line line;
    ExitCode failure = ExitCode::Ok;
    std::string error;
    if (!line.open(options, error, failure)) {
        err << kPrefix << error << '\n';
        return exitValue(failure);
    }
    // Ctrl-C waits for the readout to end, so that the port's settings are put back.
    const StopSignals signals;
    const Readout readout = readOnce();
    const Verdict verdict = judgeReadout(readout.result, line.lost());
    line.close();
    if (!verdict.note.empty()) {
        err << kPrefix << verdict.note << '\n';
    }
    if (verdict.code != ExitCode::Ok) {
        err << kPrefix << verdict.message << '\n';
        return exitValue(verdict.code);
    }
    const OutputFormat format = options.format.value_or(OutputFormat::Table);
    if (format == OutputFormat::Csv) {
        out << csvHeader();
    }
    out << formatRecord(options, format, readout) << std::flush;
    if (!out) {
        err << kPrefix << "cannot write to standard output" << '\n';
        return exitValue(ExitCode::OtherError);
    }
    return exitValue(ExitCode::Ok);
}

// Says that the port went away, reopens it first after kFirstReopenWaitMs and then at doubling
// waits up to kLongestReopenWaitMs until it is back, and says so. A reason other than "not
// there" is told once each time it changes. False when a stop was requested meanwhile.
bool waitForPort(Line& line, const StopSignals& signals, std::ostream& err) {
    err << kPrefix << "serial port " << line.path() << " went away; waiting for it to come back"
        << std::endl;
    int waitMs = kFirstReopenWaitMs;
    std::string lastReason;
    while (signals.wait(waitMs)) {
        const PortOpenStatus status = line.reopen();
        if (status.result == PortOpenResult::Ok) {
            err << kPrefix << "serial port " << line.path() << " is back" << std::endl;
            return true;
        }
        if (status.message != lastReason && status.result != PortOpenResult::NotFound) {
            err << kPrefix << status.message << std::endl;
            lastReason = status.message;
        }
        waitMs = nextReopenWaitMs(waitMs);
    }
    return false;
}

int runWatch(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const OutputFormat format = options.format.value_or(OutputFormat::Csv);
    Line line;
    ExitCode failure = ExitCode::Ok;
    std::string error;
    if (!line.open(options, error, failure)) {
        err << kPrefix << error << '\n';
        return exitValue(failure);
    }
    // Opened only once the port is there, so that a failed start leaves no file behind.
    LogFile log;
    const bool logging = !options.logPath.empty();
    if (logging && !log.open(options.logPath, error)) {
        err << kPrefix << error << '\n';
        return exitValue(ExitCode::OtherError);
    }
    const StopSignals signals;

    if (format == OutputFormat::Csv) {
        out << csvHeader() << std::flush;
        if (logging && log.empty() && !log.write(csvHeader(), error)) {
            err << kPrefix << error << '\n';
            return exitValue(ExitCode::OtherError);
        }
    }

    const auto interval =
        std::chrono::microseconds(static_cast<std::int64_t>(options.intervalSeconds * 1e6 + 0.5));
    auto nextStart = std::chrono::steady_clock::now();
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    int exitCode = exitValue(ExitCode::Ok);

    while (!signals.stopped() && (options.count == 0 || done + failed < options.count)) {
        if (line.lost()) {
            if (!waitForPort(line, signals, err)) {
                break; // stopped while waiting
            }
            nextStart = std::chrono::steady_clock::now();
        }

        const Readout readout = readOnce();
        const Verdict verdict = judgeReadout(readout.result, line.lost());
        if (!verdict.note.empty()) {
            err << kPrefix << verdict.note << std::endl;
        }
        if (verdict.code != ExitCode::Ok) {
            ++failed;
            err << kPrefix << isoTimestamp(readout.startedAt)
                << " readout failed: " << verdict.message << std::endl;
        } else {
            const std::string row = formatRecord(options, format, readout);
            out << row << std::flush;
            if (!out) {
                err << kPrefix << "cannot write to standard output" << '\n';
                exitCode = exitValue(ExitCode::OtherError);
                break;
            }
            if (logging && !log.write(row, error)) {
                err << kPrefix << error << '\n';
                exitCode = exitValue(ExitCode::OtherError);
                break;
            }
            ++done;
        }

        if (options.count != 0 && done + failed >= options.count) {
            break;
        }
        // A fixed schedule: a readout that overran its slot starts the next one at once and
        // the missed slots are skipped.
        const auto now = std::chrono::steady_clock::now();
        nextStart += interval;
        while (nextStart < now) {
            nextStart += interval;
        }
        const auto pause =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - now).count();
        if (!signals.wait(pause)) {
            break;
        }
    }
    err << kPrefix << done << (done == 1 ? " readout" : " readouts") << " done, " << failed
        << " failed" << std::endl;
    return exitCode;
}

} // namespace

int runCli(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    const ParseOutcome parsed = parseCommandLine(args);
    if (!parsed.error.empty()) {
        err << kPrefix << parsed.error << '\n';
        return exitValue(ExitCode::Usage);
    }
    const CliOptions& options = parsed.options;
    if (!options.foldNote.empty()) {
        err << kPrefix << options.foldNote << '\n';
    }
    switch (options.command) {
    case Command::Help:
        out << helpText();
        return exitValue(ExitCode::Ok);
    case Command::Version:
        out << versionText();
        return exitValue(ExitCode::Ok);
    case Command::Plan:
        return runPlan(options, out);
    case Command::Show:
        return runShow(options, out);
    case Command::Read:
        return runRead(options, out, err);
    case Command::Watch:
        return runWatch(options, out, err);
    case Command::Ports:
        return runPorts(options, out, err);
    }
    return exitValue(ExitCode::OtherError);
}

} // namespace kelvane::cli
