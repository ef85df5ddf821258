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
#include "tools/serve_influx.h"
#include "tools/serve_mqtt.h"
#include "tools/serve_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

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
    // Taken from here on: a stop signal is never blocked in this thread, so it ends serve across
    // every start-up step that reads a file or waits (each worker thread is started with the
    // signals blocked in it alone, toolkit::startWorkerThread).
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

    SimulatedAnalyzers simulated;
    bool simulatorsStarted = false;
    {
        const toolkit::StopSignalsBlocked blocked; // the simulators' threads; nothing here waits
        simulatorsStarted = simulated.start(options.simulate, options.simulatedSettings,
                                            options.agent.analyzers, error);
    }
    if (!simulatorsStarted) {
        err << kPrefix << error << '\n';
        return exitValue(ExitCode::OtherError);
    }

    LineSink sink(err);
    options.agent.report = [&sink](const std::string& line) { sink.write(line); };
    std::unique_ptr<ServeMqtt> mqtt;
    if (!options.mqtt.url.empty() && !signals.stopped()) {
        mqtt = ServeMqtt::start(
            options, dashboardUrl(listen.host, listen.port, web.tls),
            [&sink](const std::string& line) { sink.write(line); }, error);
        if (mqtt == nullptr) {
            err << kPrefix << "serve: " << error << '\n';
            return exitValue(ExitCode::OtherError);
        }
        options.agent.sinks.push_back(mqtt->sink());
    }
    std::unique_ptr<ServeInflux> influx;
    if (!options.influx.url.empty() && !signals.stopped()) {
        influx = ServeInflux::start(
            options, [&sink](const std::string& line) { sink.write(line); }, error);
        if (influx == nullptr) {
            err << kPrefix << "serve: " << error << '\n';
            return exitValue(ExitCode::OtherError);
        }
        // Each output keeps its own thread and queue: handing a readout over never waits.
        options.agent.sinks.push_back(influx->sink());
    }
    // From here on the MQTT thread may write too: every line goes through the sink, whole.
    if (options.agent.stateDir.empty()) {
        sink.write("note: no --state-dir (nor --log-dir): the energy counters live in memory "
                   "only and start from 0 at every start, and no long-term statistics are kept");
    }
    // The statistics live in the state folder, one database for all analyzers.
    std::shared_ptr<agent::StatisticsSink> statistics;
    if (!options.agent.stateDir.empty()) {
        statistics = std::make_shared<agent::StatisticsSink>(
            agent::statisticsPath(options.agent.stateDir), options.statistics,
            options.agent.intervalSeconds);
        options.agent.sinks.insert(options.agent.sinks.begin(), statistics);
    }
    agent::Agent agent(options.agent);
    const double asked = std::ceil(options.agent.historySeconds / options.agent.intervalSeconds);
    if (static_cast<double>(agent.historyCapacity()) < asked) {
        sink.write("note: the history keeps the last " + std::to_string(agent.historyCapacity()) +
                   " readouts per analyzer (" +
                   hoursText(static_cast<double>(agent.historyCapacity()) *
                             options.agent.intervalSeconds) +
                   " at this interval)");
    }
    http::OutputStatusSources outputs;
    if (influx != nullptr) {
        outputs.influx = [&influx] { return influx->status(); };
    }
    if (!options.agent.logDir.empty()) {
        outputs.log = [&agent] { return agent.logStatus().value_or(recording::LogStatus{}); };
    }
    http::RouteSources sources;
    if (statistics != nullptr) {
        outputs.statistics = [&statistics] { return statistics->status(); };
        sources.statistics = statistics.get();
    }
    if (options.tariffPrice) {
        sources.tariff = http::Tariff{*options.tariffPrice, options.tariffCurrency};
    }
    const http::AgentRoutes routes(agent, outputs, sources);
    http::Limits limits;
    // Requests are answered from memory; a few threads keep many clients from queueing.
    limits.threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    if (options.maxConnections != 0) {
        limits.maxConnections = options.maxConnections;
    }
    // The agent's and the server's threads never take a stop signal; this one waits for it.
    if (!agent.start(error)) {
        sink.write(error);
        return exitValue(ExitCode::OtherError);
    }
    std::unique_ptr<http::Server> server = http::Server::start(
        listen, [&routes](const http::Request& request) { return routes.respond(request.target); },
        limits, web.protection, error);
    if (server == nullptr) {
        agent.stop();
        sink.write(error);
        return exitValue(ExitCode::OtherError);
    }
    if (!server->loopback() && web.users == 0 && !web.clientCertificates) {
        sink.write(openListenWarning(listen.host, kTargetSystem));
    }
    sink.write("serving " + std::to_string(options.agent.analyzers.size()) +
               (options.agent.analyzers.size() == 1 ? " analyzer" : " analyzers") + " at " +
               server->url());

    // Every SIGHUP reopens the logs; a burst of them is said once, then counted.
    std::optional<std::chrono::steady_clock::time_point> reopenSaid;
    unsigned reopensUnsaid = 0;
    while (signals.wait(kFatalCheckMs) && !agent.fatalError()) {
        const auto now = std::chrono::steady_clock::now();
        const bool quiet = !reopenSaid || now - *reopenSaid >= kReopenQuiet;
        if (signals.takeReopenRequest() && !options.agent.logDir.empty() && agent.reopenLogs()) {
            if (quiet && reopensUnsaid == 0) {
                sink.write("the log files were reopened (SIGHUP)");
                reopenSaid = now;
                continue;
            }
            ++reopensUnsaid;
        }
        if (quiet && reopensUnsaid > 0) {
            sink.write("the log files were reopened " + std::to_string(reopensUnsaid) +
                       (reopensUnsaid == 1 ? " more time" : " more times") + " (SIGHUP)");
            reopensUnsaid = 0;
            reopenSaid = now;
        }
    }
    server.reset();
    agent.stop();
    if (statistics != nullptr) {
        statistics->stop(); // after the agent: the minutes in progress are written too
    }
    mqtt.reset();   // after the agent: its last readouts are handed over, then status offline
    influx.reset(); // after the agent too: what waits gets a moment to be written
    int code = exitValue(ExitCode::Ok);
    if (const auto fatal = agent.fatalError()) {
        err << kPrefix << *fatal << '\n';
        code = exitValue(ExitCode::OtherError);
    }
    for (const agent::AnalyzerStatus& status : agent.statuses()) {
        err << kPrefix << status.name << ": " << status.readoutsOk
            << (status.readoutsOk == 1 ? " readout" : " readouts") << " done, "
            << status.readoutsFailed << " failed" << '\n';
    }
    err << std::flush;
    return code;
}

} // namespace kelvane::cli
