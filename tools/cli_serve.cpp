#include "tools/cli_serve.h"

#include "agent/agent.h"
#include "agent/statistics_sink.h"
#include "http/agent_routes.h"
#include "http/http_server.h"
#include "http/web_protection.h"
#include "recording/exit_codes.h"
#include "toolkit/stop_signals.h"
#include "tools/cli_io.h"
#include "tools/serve_check.h"
#include "tools/serve_mqtt.h"
#include "tools/serve_options.h"
#include "tools/serve_outputs.h"
#include "tools/target_system.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace kelvane::cli {

using namespace recording;

namespace {

constexpr std::string_view kPrefix = "kelvane-cli: ";
// How often the waiting main thread looks whether an analyzer could not write its log.
constexpr std::int64_t kFatalCheckMs = 200;
// The shortest time between two lines about reopened logs.
constexpr auto kReopenQuiet = std::chrono::seconds(10);

// Lines from several threads, each whole.
class LineSink {
  public:
    explicit LineSink(std::ostream& out) : out_(out) {}
    void write(const std::string& line) {
        const std::lock_guard lock(mutex_);
        out_ << kPrefix << line << std::endl;
    }

  private:
    std::ostream& out_;
    std::mutex mutex_;
};

std::string hoursText(double seconds) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(3);
    text << seconds / 3600 << " h";
    return text.str();
}

// What a running serve holds, each part started after the ones above it. The stop signals are
// taken before any of it and never blocked in this thread, so a stop ends serve across every
// start-up step that reads a file or waits (each worker thread is started with the signals
// blocked in it alone, toolkit::startWorkerThread); every line goes through lines, whole.
struct Serving {
    Serving(std::ostream& err, toolkit::StopSignals& signals) : lines(err), signals(signals) {}
    LineSink lines;
    toolkit::StopSignals& signals;
    SimulatedAnalyzers simulated;
    std::vector<std::unique_ptr<ServeOutput>> outputs; // one per enabled row, in the rows' order
    // The agent's own outputs beside its log files: the statistics, with a state folder.
    std::shared_ptr<agent::StatisticsSink> statistics;
    std::optional<agent::Agent> agent;
    std::optional<http::AgentRoutes> routes;
    std::unique_ptr<http::Server> server;
};

// Starts the simulated analyzers, the outputs, the agent and the server; the exit code when one
// cannot start (said on err or through the lines), else nothing.
std::optional<int> startServing(ServeOptions& options, const http::ListenAddress& listen,
                                const http::WebProtection& web, Serving& serving,
                                std::ostream& err) {
    std::string error;
    bool simulatorsStarted = false;
    {
        const toolkit::StopSignalsBlocked blocked; // the simulators' threads; nothing here waits
        simulatorsStarted = serving.simulated.start(options.simulate, options.simulatedSettings,
                                                    options.agent.analyzers, error);
    }
    if (!simulatorsStarted) {
        err << kPrefix << error << '\n';
        return exitValue(ExitCode::OtherError);
    }
    LineSink& lines = serving.lines;
    const OutputLog log = [&lines](const std::string& line) { lines.write(line); };
    options.agent.report = log;
    options.mqtt.dashboardUrl = dashboardUrl(listen.host, listen.port, web.tls);
    std::vector<http::OutputView> views;
    for (const ServeOutputRow& row : serveOutputRows()) {
        http::OutputView view{std::string(row.name), {}, {}};
        if (row.enabled(options) && !serving.signals.stopped()) {
            std::unique_ptr<ServeOutput> output = row.start(options, log, error);
            if (output == nullptr) {
                err << kPrefix << "serve: " << error << '\n';
                return exitValue(ExitCode::OtherError);
            }
            const ServeOutput* shown = output.get();
            view.entry = [shown] { return shown->entry(); };
            view.metrics = [shown] { return shown->metrics(); };
            options.agent.sinks.push_back(output->sink());
            serving.outputs.push_back(std::move(output));
        }
        if (row.listed) {
            views.push_back(std::move(view));
        }
    }
    if (options.agent.stateDir.empty()) {
        lines.write("note: no --state-dir (nor --log-dir): the energy counters live in memory "
                    "only and start from 0 at every start, and no long-term statistics are kept");
    }
    // The statistics live in the state folder, one database for all analyzers; they take each
    // readout before the publishers.
    if (!options.agent.stateDir.empty()) {
        serving.statistics = std::make_shared<agent::StatisticsSink>(
            agent::statisticsPath(options.agent.stateDir), options.statistics,
            options.agent.intervalSeconds);
        options.agent.sinks.insert(options.agent.sinks.begin(), serving.statistics);
    }
    agent::Agent& agent = serving.agent.emplace(options.agent);
    const double asked = std::ceil(options.agent.historySeconds / options.agent.intervalSeconds);
    if (static_cast<double>(agent.historyCapacity()) < asked) {
        lines.write("note: the history keeps the last " + std::to_string(agent.historyCapacity()) +
                    " readouts per analyzer (" +
                    hoursText(static_cast<double>(agent.historyCapacity()) *
                              options.agent.intervalSeconds) +
                    " at this interval)");
    }
    // The agent's own output beside them: its log files, when it has a log directory.
    views.push_back(options.agent.logDir.empty()
                        ? http::OutputView{"log", {}, {}}
                        : http::logOutputView([&agent] {
                              return agent.logStatus().value_or(recording::LogStatus{});
                          }));
    http::RouteSources sources;
    if (serving.statistics != nullptr) {
        const agent::StatisticsSink* statistics = serving.statistics.get();
        views.push_back(http::statisticsOutputView([statistics] { return statistics->status(); }));
        sources.statistics = statistics;
    } else {
        views.push_back(http::OutputView{"statistics", {}, {}});
    }
    if (options.tariffPrice) {
        sources.tariff = http::Tariff{*options.tariffPrice, options.tariffCurrency};
    }
    const http::AgentRoutes& routes =
        serving.routes.emplace(agent, std::move(views), std::move(sources));
    http::Limits limits;
    // Requests are answered from memory; a few threads keep many clients from queueing.
    limits.threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    if (options.maxConnections != 0) {
        limits.maxConnections = options.maxConnections;
    }
    // The agent's and the server's threads never take a stop signal; this one waits for it.
    if (!agent.start(error)) {
        lines.write(error);
        return exitValue(ExitCode::OtherError);
    }
    serving.server = http::Server::start(
        listen, [&routes](const http::Request& request) { return routes.respond(request.target); },
        limits, web.protection, error);
    if (serving.server == nullptr) {
        agent.stop();
        lines.write(error);
        return exitValue(ExitCode::OtherError);
    }
    if (!serving.server->loopback() && web.users == 0 && !web.clientCertificates) {
        lines.write(openListenWarning(listen.host, kTargetSystem));
    }
    lines.write("serving " + std::to_string(options.agent.analyzers.size()) +
                (options.agent.analyzers.size() == 1 ? " analyzer" : " analyzers") + " at " +
                serving.server->url());
    return std::nullopt;
}

// Until a stop signal, or a fault that must end the agent. Every SIGHUP reopens the logs; a burst
// of them is said once, then counted.
void waitForStop(const ServeOptions& options, Serving& serving) {
    agent::Agent& agent = *serving.agent;
    std::optional<std::chrono::steady_clock::time_point> reopenSaid;
    unsigned reopensUnsaid = 0;
    while (serving.signals.wait(kFatalCheckMs) && !agent.fatalError()) {
        const auto now = std::chrono::steady_clock::now();
        const bool quiet = !reopenSaid || now - *reopenSaid >= kReopenQuiet;
        if (serving.signals.takeReopenRequest() && !options.agent.logDir.empty() &&
            agent.reopenLogs()) {
            if (quiet && reopensUnsaid == 0) {
                serving.lines.write("the log files were reopened (SIGHUP)");
                reopenSaid = now;
                continue;
            }
            ++reopensUnsaid;
        }
        if (quiet && reopensUnsaid > 0) {
            serving.lines.write("the log files were reopened " + std::to_string(reopensUnsaid) +
                                (reopensUnsaid == 1 ? " more time" : " more times") + " (SIGHUP)");
            reopensUnsaid = 0;
            reopenSaid = now;
        }
    }
}

// Stops the server, then the agent, then the statistics and the outputs (so the agent's last
// readouts are handed over: the minutes in progress are written, MQTT sets its status offline,
// InfluxDB gets a moment to write what waits), and tells how it went; the exit code.
int stopAndSummarize(Serving& serving, std::ostream& err) {
    serving.server.reset();
    serving.agent->stop();
    if (serving.statistics != nullptr) {
        serving.statistics->stop(); // after the agent: the minutes in progress are written too
    }
    for (std::unique_ptr<ServeOutput>& output : serving.outputs) {
        output.reset();
    }
    int code = exitValue(ExitCode::Ok);
    if (const auto fatal = serving.agent->fatalError()) {
        err << kPrefix << *fatal << '\n';
        code = exitValue(ExitCode::OtherError);
    }
    for (const agent::AnalyzerStatus& status : serving.agent->statuses()) {
        err << kPrefix << status.name << ": " << status.readoutsOk
            << (status.readoutsOk == 1 ? " readout" : " readouts") << " done, "
            << status.readoutsFailed << " failed" << '\n';
    }
    err << std::flush;
    return code;
}

} // namespace

int runServe(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    ServeParseOutcome parsed = parseServeCommandLine(args);
    if (!parsed.error.empty()) {
        // A config file tells every fault it has, one a line.
        std::istringstream faults(parsed.error);
        for (std::string fault; std::getline(faults, fault);) {
            err << kPrefix << "serve: " << fault << '\n';
        }
        err << kPrefix << "serve: see kelvane-cli serve --help\n";
        return exitValue(ExitCode::Usage);
    }
    ServeOptions& options = parsed.options;
    if (options.help) {
        out << options.helpText;
        return exitValue(ExitCode::Ok);
    }
    err << options.notes;
    if (options.check) {
        const ServeCheck check = checkServe(options);
        out << check.report;
        for (const std::string& fault : check.faults) {
            err << kPrefix << "serve: " << fault << '\n';
        }
        if (!check.faults.empty()) {
            return exitValue(ExitCode::Usage);
        }
        out << "serve --check: the configuration is good\n";
        return exitValue(ExitCode::Ok);
    }
    toolkit::StopSignals signals(toolkit::HangUp::ReopensLogs);
    std::string error;
    http::ListenAddress listen;
    http::parseListenAddress(options.listen, listen, error); // checked with the other options
    http::WebProtection web;
    if (const std::string fault = loadServeWebConfig(options, web); !fault.empty()) {
        err << kPrefix << "serve: " << fault << '\n';
        return exitValue(ExitCode::Usage);
    }
    for (const std::string& warning : web.warnings) {
        err << kPrefix << "warning: " << warning << '\n';
    }

    Serving serving(err, signals);
    if (const std::optional<int> failed = startServing(options, listen, web, serving, err)) {
        return *failed;
    }
    waitForStop(options, serving);
    return stopAndSummarize(serving, err);
}

} // namespace kelvane::cli
