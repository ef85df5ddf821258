#include "tools/cli_run.h"

#include "protocol/block_reader.h"
#include "protocol/command_exchange.h"
#include "protocol/group_records.h"
#include "protocol/line_record.h"
#include "protocol/result_text.h"
#include "publish/influx_line.h"
#include "selection/transfer_planner.h"
#include "serial/serial_link.h"
#include "sim/pty_server.h"
#include "tools/cli_options.h"
#include "tools/cli_output.h"
#include "tools/log_file.h"
#include "tools/port_reopen.h"
#include "tools/stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelvane::cli {

namespace {

constexpr std::string_view kPrefix = "kelvane-cli: ";
constexpr std::int32_t kCommandLength = 4; // an acknowledged control command is echoed whole

// The number (from 0) of the record that follows the first acceptedBytes bytes of the image.
std::int32_t recordAfter(std::int32_t acceptedBytes) {
    std::int32_t record = 0;
    for (const RecordSlice slice : GroupRecords(kImageGroupTable.data())) {
        if (slice.offset + slice.length > acceptedBytes) {
            return record;
        }
        ++record;
    }
    return record;
}

std::string recordName(std::int32_t acceptedBytes) {
    const std::int32_t record = recordAfter(acceptedBytes);
    if (record >= kImageRecordCount) {
        return "the end record (after all " + std::to_string(kImageRecordCount) + " data records)";
    }
    return "record " + std::to_string(record) + " (image offset " + std::to_string(acceptedBytes) +
           ")";
}

// ---- The line: a real port, or the simulated analyzer on a pseudo-terminal. ----


class Line {
  public:
    // Opens the port (after starting the simulated analyzer when asked); on failure says why.
    bool open(const CliOptions& options, std::ostream& err, ExitCode& failure) {
        settings_ = options.settings;
        path_ = options.port;
        if (options.simulate) {
            std::string error;
            server_ = startSimulatedAnalyzer(settings_, sim::AnalyzerOptions{}.seed, error);
            if (server_ == nullptr) {
                err << kPrefix << "cannot start the simulated analyzer: " << error << '\n';
                failure = ExitCode::OtherError;
                return false;
            }
            path_ = server_->slavePath();
        }
        const PortOpenStatus status = reopen();
        if (status.result != PortOpenResult::Ok) {
            err << kPrefix << status.message << '\n';
            failure = openFailureCode(status.result);
            return false;
        }
        return true;
    }

    PortOpenStatus reopen() {
        close();
        PortOpenStatus status = openPosixSerialPort(path_.c_str(), settings_, port_);
        if (status.result == PortOpenResult::Ok) {
            link_ = posixSerialLink(*port_);
            installed_.emplace(&link_);
        }
        return status;
    }

    void close() {
        installed_.reset();
        port_.reset();
    }

    bool lost() const { return port_ == nullptr || posixPortLost(*port_); }
    const std::string& path() const { return path_; }

    ~Line() { close(); }

  private:
    PortSettings settings_ = kDefaultPortSettings;
    std::string path_;
    std::unique_ptr<sim::PtyServer> server_;
    PosixPortHandle port_;
    SerialLink link_{};
    std::optional<ScopedSerialLink> installed_; // the port as this thread's link while open
};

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

// The analyzer tag of the line protocol: the port's base name, as the agent names an analyzer.
std::string analyzerName(const CliOptions& options) {
    if (options.simulate) {
        return "sim1";
    }
    return defaultAnalyzerName(options.port);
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

int runRead(const CliOptions& options, std::ostream& out, std::ostream& err) {
    Line line;
    ExitCode failure = ExitCode::Ok;
    if (!line.open(options, err, failure)) {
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

int runWatch(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const OutputFormat format = options.format.value_or(OutputFormat::Csv);
    Line line;
    ExitCode failure = ExitCode::Ok;
    if (!line.open(options, err, failure)) {
        return exitValue(failure);
    }
    // Opened only once the port is there, so that a failed start leaves no file behind.
    LogFile log;
    const bool logging = !options.logPath.empty();
    std::string error;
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
            err << kPrefix << "serial port " << line.path()
                << " went away; waiting for it to come back" << std::endl;
            int waitMs = kFirstReopenWaitMs;
            std::string lastReason;
            bool back = false;
            while (!back && signals.wait(waitMs)) {
                const PortOpenStatus status = line.reopen();
                back = status.result == PortOpenResult::Ok;
                if (!back && status.message != lastReason &&
                    status.result != PortOpenResult::NotFound) {
                    err << kPrefix << status.message << std::endl;
                    lastReason = status.message;
                }
                waitMs = nextReopenWaitMs(waitMs);
            }
            if (!back) {
                break; // stopped while waiting
            }
            err << kPrefix << "serial port " << line.path() << " is back" << std::endl;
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

std::uint32_t bitsPerCharacter(PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    return 1 + line.byteSize + (line.parity != 0 ? 1 : 0) + (line.stopBits == 2 ? 2 : 1);
}

std::unique_ptr<sim::PtyServer> startSimulatedAnalyzer(PortSettings settings, std::uint32_t seed,
                                                       std::string& error) {
    sim::PtyServerOptions serverOptions;
    serverOptions.analyzer.seed = seed;
    serverOptions.baudRate = lineParametersFromSettings(settings).baudRate;
    serverOptions.bitsPerCharacter = bitsPerCharacter(settings);
    return sim::PtyServer::start(serverOptions, error);
}

ExitCode openFailureCode(PortOpenResult result) {
    switch (result) {
    case PortOpenResult::Ok:
        return ExitCode::Ok;
    case PortOpenResult::NotFound:
    case PortOpenResult::NotATerminal:
        return ExitCode::PortMissing;
    case PortOpenResult::PermissionDenied:
        return ExitCode::PermissionDenied;
    case PortOpenResult::Busy:
        return ExitCode::PortBusy;
    case PortOpenResult::UnsupportedLine:
    case PortOpenResult::Failed:
    default:
        return ExitCode::OtherError;
    }
}

Verdict judgeReadout(const ReadoutResult& result, bool portLost) {
    Verdict verdict{ExitCode::Ok, {}, {}};
    const bool stopAcknowledged = result.stopResult == kCommandLength;
    if (result.imageTaken) {
        if (!stopAcknowledged) {
            verdict.note =
                std::string("note: the analyzer did not acknowledge the stop command (") +
                protocolResultText(result.stopResult) + "); the readout went on";
        } else if (result.blockResult == kBlockGroupMismatch) {
            verdict.note = "note: the analyzer sent a further data record instead of the end "
                           "record; the image was already complete";
        }
        return verdict;
    }
    if (portLost) {
        return Verdict{ExitCode::PortMissing,
                       "the serial port went away during the readout (adapter unplugged?)",
                       {}};
    }

    if (result.transferResult != kCommandLength) {
        switch (result.transferResult) {
        case kExchangeBusyTooLong:
            return Verdict{ExitCode::BusyTooLong,
                           "the analyzer answered busy for more than 3 s to the transfer command",
                           {}};
        case kExchangeWriteFailed:
            return Verdict{ExitCode::OtherError,
                           "the command could not be written to the serial port in time (is the "
                           "cable connected and CTS on?)",
                           {}};
        default:
            if (!stopAcknowledged && result.stopResult == kCommandNotEchoed) {
                return Verdict{ExitCode::NoAnswer,
                               "the analyzer does not answer: neither the stop nor the transfer "
                               "command was echoed (check the cable, the port and the line "
                               "settings)",
                               {}};
            }
            return Verdict{ExitCode::NoAnswer,
                           "the analyzer did not echo the transfer command (no answer or a wrong "
                           "reply)",
                           {}};
        }
    }

    const std::string where = recordName(result.acceptedBytes);
    const std::int32_t code = result.blockResult;
    if (code == kExchangeBusyTooLong - kExchangeCodeOffset) {
        return Verdict{ExitCode::BusyTooLong,
                       "the analyzer answered busy for more than 3 s when asked for " + where,
                       {}};
    }
    if (code == kExchangeWriteFailed - kExchangeCodeOffset) {
        return Verdict{ExitCode::OtherError,
                       "the request for " + where + " could not be written to the serial port",
                       {}};
    }
    if (code >= 0) {
        return Verdict{ExitCode::TransferFailed,
                       "the transfer ended after " + std::to_string(code) + " of " +
                           std::to_string(kImageSize) + " bytes",
                       {}};
    }
    return Verdict{ExitCode::TransferFailed,
                   "transfer failed at " + where + ": " + protocolResultText(code),
                   {}};
}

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
    }
    return exitValue(ExitCode::OtherError);
}

} // namespace kelvane::cli
