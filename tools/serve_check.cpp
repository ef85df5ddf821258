/*
 * Turns parsed serve options into a readable report and a list of faults, side by side, without
 * running an analyzer. checkServe goes part by part: it appends the part's line to the report,
 * then tests what that part needs and puts a failed test among the faults, so one run gathers the
 * faults of several parts. Mere warnings go into the report and leave the faults alone. The web
 * config is loaded through the helper that also hands its result to a caller, and the outputs add
 * their own lines and faults through their table rows.
 */
#include "tools/serve_check.h"

#include "http/http_server.h"
#include "serial/port_settings.h"
#include "toolkit/argument_values.h"
#include "toolkit/environment.h"
#include "toolkit/folder_lock.h"
#include "tools/serve_outputs.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <utility>

namespace kelvane::cli {

namespace {

// "9600 bit/s 7E1".
std::string lineText(PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    return std::to_string(line.baudRate) + " bit/s " + framingText(line);
}

// Uses the stream's default six significant digits and drops trailing zeros, so 10.0 gives "10"
// and 0.5 gives "0.5", where std::to_string would give "10.000000".
std::string number(double value) {
    std::ostringstream text;
    // Keeps the decimal point and leaves out digit grouping, whatever global locale the process
    // has set.
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// "35 d" or "36 h": a retention in whole days where it is one.
std::string retentionText(std::int64_t ms) {
    constexpr std::int64_t kDayMs = 24 * agent::kHourMs;
    // 129600000 ms leaves half a day over, so it is divided by 3.6e6 and reads "36 h"; 3024000000
    // ms divides evenly and reads "35 d".
    return ms % kDayMs == 0 ? std::to_string(ms / kDayMs) + " d" : number(ms / 3.6e6) + " h";
}

} // namespace

std::string secretSource(const char* variable, const std::string& file) {
    // The variable is asked first, so it wins over a file that is named as well.
    if (toolkit::environmentText(variable)) {
        return std::string(variable);
    }
    return file.empty() ? std::string() : "the file " + file;
}

std::string loadServeWebConfig(const ServeOptions& options, http::WebProtection& web) {
    // Clears what the caller passed in, so that a run without a web config ends with no protection
    // settings left from before.
    web = http::WebProtection{};
    if (options.webConfig.empty()) {
        return {};
    }
    std::string error;
    if (!http::loadWebProtection(options.webConfig, web, error)) {
        return error;
    }
    http::ListenAddress listen;
    http::parseListenAddress(options.listen, listen, error); // checked with the other options
    if (web.users > 0 && !web.tls && !http::isLoopbackHost(listen.host)) {
        // Drops the users just loaded, so a refused config leaves nothing in web that could be put
        // to use.
        web = http::WebProtection{};
        return options.webConfig +
               ": basic_auth_users without tls_server_config would send the passwords in the "
               "clear to " +
               listen.host + "; add tls_server_config or listen on a loopback address";
    }
    return {};
}

ServeCheck checkServe(const ServeOptions& options) {
    ServeCheck check;
    const agent::AgentOptions& agent = options.agent;
    if (!options.config.empty()) {
        check.report += "config: " + options.config + "\n";
    }
    check.report += "interval: " + number(agent.intervalSeconds) + " s, history " +
                    number(agent.historySeconds / 3600) + " h, listen " + options.listen + "\n";
    if (options.simulate > 0) {
        check.report += "analyzers: " + std::to_string(options.simulate) + " simulated (sim1..sim" +
                        std::to_string(options.simulate) + "), " +
                        lineText(options.simulatedSettings) + "\n";
    }
    for (const agent::AnalyzerSetup& setup : agent.analyzers) {
        check.report += "analyzer " + setup.name + ": " + toolkit::quoted(setup.line.path) + ", " +
                        lineText(setup.line.settings) + "\n";
    }
    // Looks at the analyzers as a set, after each has its report line, and yields at most one
    // fault.
    if (std::string fault = agent::analyzerPortsProblem(agent.analyzers); !fault.empty()) {
        check.faults.push_back(std::move(fault));
    }
    if (!agent.logDir.empty()) {
        const bool influxLog = agent.logFormat == recording::OutputFormat::Influx;
        check.report += "logs: " + agent.logDir + "/NAME" + (influxLog ? ".lp" : ".csv") + "\n";
        // With the error code overload a folder that cannot be examined counts as not there
        // instead of throwing.
        std::error_code ignored;
        if (!std::filesystem::is_directory(agent.logDir, ignored)) {
            check.faults.push_back("the log folder " + agent.logDir + " is not there");
        } else if (const std::string warning =
                       toolkit::folderOpenWarning(agent.logDir, agent::kLogFolder);
                   !warning.empty()) {
            // An open folder is a warning in the report, so it does not stop a start as a fault
            // would.
            check.report += warning + "\n";
        }
    }
    if (!agent.stateDir.empty()) {
        // An interval of 0 selects the wording for a save after every readout; 60 gives "at most
        // every 60 s".
        check.report += "energy: " + agent.stateDir + "/NAME.energy, saved " +
                        (agent.stateIntervalSeconds > 0
                             ? "at most every " + number(agent.stateIntervalSeconds) + " s"
                             : std::string("after every readout")) +
                        "\n";
        check.report += "statistics: " + agent::statisticsPath(agent.stateDir) + ", minutes kept " +
                        retentionText(options.statistics.minutesMs) + ", hours and days " +
                        retentionText(options.statistics.hoursMs) + "\n";
        std::error_code ignored;
        // When both folders are the same text, the log folder's test above has already spoken for
        // it. Without this comparison one missing folder would be listed as two faults.
        if (agent.stateDir != agent.logDir &&
            !std::filesystem::is_directory(agent.stateDir, ignored)) {
            check.faults.push_back("the state folder " + agent.stateDir + " is not there");
        } else if (const std::string warning =
                       toolkit::folderOpenWarning(agent.stateDir, agent::kStateFolder);
                   agent.stateDir != agent.logDir && !warning.empty()) {
            check.report += warning + "\n";
        }
    }
    if (options.tariffPrice) {
        check.report +=
            "tariff: " + number(*options.tariffPrice) + " " + options.tariffCurrency + " per kWh\n";
    }
    if (!options.webConfig.empty()) {
        http::WebProtection web;
        // The loaded protection is used for the report line alone and goes out of scope with this
        // block.
        if (const std::string fault = loadServeWebConfig(options, web); !fault.empty()) {
            // Every part has its line, a faulty one too (its fault follows on its own).
            check.report += "web config: " + options.webConfig + ", refused (see below)\n";
            check.faults.push_back(fault);
        } else {
            check.report += "web config: " + options.webConfig + (web.tls ? ", TLS" : "") +
                            (web.clientCertificates ? " with client certificates" : "") + ", " +
                            std::to_string(web.users) +
                            (web.users == 1 ? " basic auth user" : " basic auth users") +
                            (web.users > 0 ? " (a password is of 72 bytes at most, as bcrypt reads "
                                             "no more: a longer one is refused; make each hash of "
                                             "such a password)\n"
                                           : "\n");
            for (const std::string& warning : web.warnings) {
                check.report += "warning: " + warning + "\n";
            }
        }
    }
    // Each row decides from the options whether its output is on and then writes to the same
    // report and faults, so a new output needs a row and no change here.
    for (const ServeOutputRow& output : serveOutputRows()) {
        if (output.enabled(options)) {
            output.check(options, check);
        }
    }
    return check;
}

} // namespace kelvane::cli
