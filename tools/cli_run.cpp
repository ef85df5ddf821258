#include "tools/cli_run.h"

#include "recording/analyzer_line.h"
#include "recording/formats.h"
#include "recording/influx_line.h"
#include "recording/log_file.h"
#include "recording/verdict.h"
#include "selection/transfer_planner.h"
#include "serial/port_list.h"
#include "toolkit/stop_signals.h"
#include "tools/cli_help.h"
#include "tools/cli_io.h"
#include "tools/cli_options.h"

#include <algorithm>
#include <chrono>

namespace kelvane::cli {

using namespace recording;

namespace {

constexpr std::string_view kPrefix = "kelvane-cli: ";
constexpr std::string_view kAbandoned = "stopped again: the readout in progress was abandoned";

// Given up on a second stop request; an image that was whole by then is still taken.
bool abandoned(const TakenReadout& readout, const toolkit::StopSignals& signals) {
    return !readout.result.imageTaken && signals.abandoned();
}

// Writes text and flushes; when it is lost (a full disk, a closed pipe) says so and returns
// false.
bool writeOut(std::ostream& out, std::ostream& err, std::string_view text) {
    out << text << std::flush;
    if (!out) {
        err << kPrefix << "cannot write to standard output" << std::endl;
        return false;
    }
    return true;
}

int printed(std::ostream& out, std::ostream& err, std::string_view text) {
    return exitValue(writeOut(out, err, text) ? ExitCode::Ok : ExitCode::OtherError);
}

// On a terminal, "N of 22 records received" on one line that each record overwrites.
struct Progress {
    std::ostream* err;
};

void showProgress(void* context, std::int32_t records) {
    std::ostream& err = *static_cast<Progress*>(context)->err;
    err << '\r' << kPrefix << std::min(records, kImageRecordCount) << " of " << kImageRecordCount
        << " records received" << std::flush;
}

void clearProgress(std::ostream& err) {
    err << "\r\x1b[K" << std::flush; // back to the line's start, erase to its end
}

// The analyzer tag of the line protocol: the port's base name, as serve names an analyzer.
std::string analyzerName(const CliOptions& options) {
    return options.simulate ? "sim1" : defaultAnalyzerName(options.port);
}

std::string formatRecord(const CliOptions& options, OutputFormat format,
                         const TakenReadout& readout) {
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
        return recording::influxLines(analyzerName(options), readout.startedAt, readout.image);
    case OutputFormat::Table:
    default:
        return tableText(readout.image);
    }
}

// ---- Commands ----

int runPlan(const CliOptions& options, std::ostream& out, std::ostream& err) {
    std::string text = estimateText(estimateSelection(options.flags));
    // The dialog's line breaks are CR LF; a terminal wants plain line feeds.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        lines += text[i];
    }
    return printed(out, err, lines + '\n');
}

int runShow(const CliOptions& options, std::ostream& out, std::ostream& err) {
    return printed(out, err, tableText(options.image));
}

int runPorts(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const std::vector<SerialPortInfo> ports = listSerialPorts();
    if (options.format == OutputFormat::Json) {
        return printed(out, err, portListJson(ports));
    }
    if (ports.empty()) {
        err << kPrefix << "no serial ports found\n";
    }
    return printed(out, err, portListText(ports));
}

// Opens the port of options (after starting the simulated analyzer when asked); on failure says
// why and returns the exit code.
ExitCode openLine(AnalyzerLine& line, CommandSimulator& simulator, const CliOptions& options,
                  std::ostream& err) {
    LineTarget target;
    std::string error;
    if (!simulator.target(options, target, error)) {
        err << kPrefix << error << '\n';
        return ExitCode::OtherError;
    }
    const PortOpenStatus status = line.open(target);
    if (status.result != PortOpenResult::Ok) {
        err << kPrefix << status.message << '\n';
        return openFailureCode(status.result);
    }
    return ExitCode::Ok;
}

int runRead(const CliOptions& options, std::ostream& out, std::ostream& err) {
    CommandSimulator simulator;
    AnalyzerLine line;
    if (const ExitCode failure = openLine(line, simulator, options, err); failure != ExitCode::Ok) {
        return exitValue(failure);
    }
    // Ctrl-C waits for the readout to end, so that the port's settings are put back; a second
    // one gives it up.
    const toolkit::StopSignals signals;
    Progress progress{&err};
    if (standardErrorIsTerminal()) {
        line.watch().onRecord = showProgress;
        line.watch().context = &progress;
    }
    const TakenReadout readout = takeReadout(line);
    if (line.watch().onRecord != nullptr) {
        clearProgress(err);
    }
    const Verdict& verdict = readout.verdict;
    line.close();
    if (abandoned(readout, signals)) {
        err << kPrefix << kAbandoned << '\n';
        return exitValue(ExitCode::OtherError);
    }
    if (!verdict.note.empty()) {
        err << kPrefix << verdict.note << '\n';
    }
    if (verdict.code != ExitCode::Ok) {
        err << kPrefix << verdict.message << '\n';
        return exitValue(verdict.code);
    }
    const OutputFormat format = options.format.value_or(OutputFormat::Table);
    const std::string header = format == OutputFormat::Csv ? csvHeader() : std::string();
    return printed(out, err, header + formatRecord(options, format, readout));
}

struct WatchCounts {
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
};

// The readouts of watch until the count is reached, a stop is requested or an output fails;
// returns the exit code for an output that failed, Ok otherwise.
ExitCode watchReadouts(const CliOptions& options, AnalyzerLine& line, LogFile* log,
                       const toolkit::StopSignals& signals, WatchCounts& counts, std::ostream& out,
                       std::ostream& err) {
    const OutputFormat format = options.format.value_or(OutputFormat::Csv);
    if (format == OutputFormat::Csv && !writeOut(out, err, csvHeader())) {
        return ExitCode::OtherError;
    }
    const auto finished = [&] {
        return options.count != 0 && counts.done + counts.failed >= options.count;
    };
    ExitCode code = ExitCode::Ok;
    LineHooks hooks;
    hooks.wait = [&signals](std::int64_t ms) { return signals.wait(ms); };
    hooks.report = [&err](const std::string& line) { err << kPrefix << line << std::endl; };
    hooks.readout = [&](const TakenReadout& readout) {
        if (abandoned(readout, signals)) {
            err << kPrefix << kAbandoned << std::endl;
            return false;
        }
        const Verdict& verdict = readout.verdict;
        if (!verdict.note.empty()) {
            err << kPrefix << verdict.note << std::endl;
        }
        if (verdict.code != ExitCode::Ok) {
            ++counts.failed;
            err << kPrefix << isoTimestamp(readout.startedAt)
                << " readout failed: " << verdict.message << std::endl;
            return !finished();
        }
        const std::string row = formatRecord(options, format, readout);
        // The log first: it is the record that lasts.
        std::string error;
        if (log != nullptr && !log->write(row, error)) {
            err << kPrefix << error << std::endl;
            code = ExitCode::OtherError;
            return false;
        }
        ++counts.done;
        out << row << std::flush;
        if (!out) {
            if (signals.stopped()) {
                return false; // the stop cut a write that a stalled reader held up
            }
            err << kPrefix << "cannot write to standard output" << std::endl;
            code = ExitCode::OtherError;
            return false;
        }
        return !finished();
    };
    watchLine(line, scheduleInterval(options.intervalSeconds), hooks);
    return code;
}

int runWatch(const CliOptions& options, std::ostream& out, std::ostream& err) {
    CommandSimulator simulator;
    AnalyzerLine line;
    if (const ExitCode failure = openLine(line, simulator, options, err); failure != ExitCode::Ok) {
        return exitValue(failure);
    }
    // Opened only once the port is there, so that a failed start leaves no file behind.
    LogFile log;
    const bool logging = !options.logPath.empty();
    if (logging) {
        std::string error;
        std::string note;
        const ExitCode opened = log.open(
            options.logPath, logLayout(options.format.value_or(OutputFormat::Csv)), error, note);
        if (!note.empty()) {
            err << kPrefix << note << '\n';
        }
        if (opened != ExitCode::Ok) {
            err << kPrefix << error << '\n';
            return exitValue(opened);
        }
    }
    const toolkit::StopSignals signals;
    WatchCounts counts;
    ExitCode code =
        watchReadouts(options, line, logging ? &log : nullptr, signals, counts, out, err);
    line.close();
    err << kPrefix << counts.done << (counts.done == 1 ? " readout" : " readouts") << " done, "
        << counts.failed << " failed" << std::endl;
    if (code == ExitCode::Ok && counts.done == 0) {
        code = ExitCode::NoReadout;
    }
    return exitValue(code);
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
        return printed(out, err, helpText());
    case Command::Version:
        return printed(out, err, versionText());
    case Command::Plan:
        return runPlan(options, out, err);
    case Command::Show:
        return runShow(options, out, err);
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
