#include "tools/serve_check.h"

#include "http/http_server.h"
#include "publish/influx_writer.h"
#include "publish/mqtt_topics.h"
#include "publish/secret_file.h"
#include "serial/port_settings.h"
#include "toolkit/argument_values.h"
#include "toolkit/environment.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvane::cli {

namespace {

// "9600 bit/s 7E1".
std::string lineText(PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    return std::to_string(line.baudRate) + " bit/s " + framingText(line);
}

std::string number(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// "35 d" or "36 h": a retention in whole days where it is one.
std::string retentionText(std::int64_t ms) {
    constexpr std::int64_t kDayMs = 24 * agent::kHourMs;
    return ms % kDayMs == 0 ? std::to_string(ms / kDayMs) + " d" : number(ms / 3.6e6) + " h";
}

bool readable(const std::string& path) {
    return std::ifstream(path).good();
}

// Where a secret comes from: the variable when set, else the file; a file that cannot be read,
// or holds no secret as serve would read it, is a fault.
std::string secretSource(const char* variable, const std::string& file, const std::string& what,
                         ServeCheck& check) {
    if (toolkit::environmentText(variable)) {
        return std::string(variable);
    }
    if (file.empty()) {
        return {};
    }
    std::string warning;
    std::string error;
    if (!publish::readSecretFile(file, "the " + what, warning, error)) {
        check.faults.push_back(error);
    }
    return "the file " + file;
}

void checkMqtt(const ServeMqttSettings& mqtt, ServeCheck& check) {
    std::string error;
    const auto endpoint = publish::parseMqttUrl(mqtt.url, error);
    if (!endpoint) {
        check.faults.push_back(error);
        return;
    }
    std::string line =
        "mqtt: broker " + publish::endpointText(*endpoint) + (endpoint->tls ? " over TLS" : "") +
        (endpoint->user.empty() ? "" : ", user " + endpoint->user) + ", prefix " +
        (mqtt.prefix.empty() ? std::string(publish::kDefaultMqttPrefix) : mqtt.prefix) +
        ", Home Assistant discovery " + (mqtt.discovery.value_or(true) ? "on" : "off");
    const std::string password = secretSource(publish::kMqttPasswordVariable, mqtt.passwordFile,
                                              "MQTT password file", check);
    if (!password.empty()) {
        line += ", password from " + password;
    }
    for (const std::string* file : {&mqtt.caFile, &mqtt.certFile, &mqtt.keyFile}) {
        if (!file->empty() && !readable(*file)) {
            check.faults.push_back("cannot read the MQTT TLS file " + *file);
        }
    }
    check.report += line + "\n";
}

void checkInflux(const ServeInfluxSettings& influx, const std::string& stateDir,
                 ServeCheck& check) {
    std::string error;
    const auto endpoint = publish::parseInfluxUrl(influx.url, error);
    if (!endpoint) {
        check.faults.push_back(error);
        return;
    }
    std::string line = "influx: " + publish::influxEndpointText(*endpoint) + endpoint->path;
    if (!influx.database.empty()) {
        line += ", 1.x database " + influx.database;
        if (!endpoint->user.empty()) {
            line += ", user " + endpoint->user;
            const std::string password =
                secretSource(publish::kInfluxPasswordVariable, influx.passwordFile,
                             "InfluxDB password file", check);
            line += password.empty() ? ", no password" : ", password from " + password;
        }
    } else {
        line += ", 2.x org " + influx.org + ", bucket " + influx.bucket;
        const std::string token = secretSource(publish::kInfluxTokenVariable, influx.tokenFile,
                                               "InfluxDB token file", check);
        if (token.empty()) {
            check.faults.push_back(std::string("InfluxDB 2.x needs a token: set ") +
                                   publish::kInfluxTokenVariable +
                                   " or a token_file in [influx] of the config file");
        }
        line += ", token from " + (token.empty() ? std::string("nowhere") : token);
    }
    if (endpoint->tls) {
        line += ", TLS with " + (influx.caFile.empty() ? std::string("the system's CAs")
                                                       : "the CA " + influx.caFile);
        if (!influx.caFile.empty() && !readable(influx.caFile)) {
            check.faults.push_back("cannot read the InfluxDB CA file " + influx.caFile);
        }
    }
    for (const auto& [key, value] : influx.tags) {
        line += ", tag " + key + "=" + value;
    }
    const std::uint64_t buffer = influx.bufferBytes.value_or(
        stateDir.empty() ? publish::kInfluxMemoryBufferBytes : publish::kInfluxBufferBytes);
    line += "; a buffer of " + byteSizeText(buffer) +
            (stateDir.empty() ? std::string(" in memory")
                              : ", in memory and in a spool in " + stateDir);
    check.report += line + "\n";
}

} // namespace

std::string loadServeWebConfig(const ServeOptions& options, http::WebProtection& web) {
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
        check.report += "analyzer " + setup.name + ": " + toolkit::quoted(setup.port) + ", " +
                        lineText(setup.settings) + "\n";
    }
    if (std::string fault = agent::duplicatePortProblem(agent.analyzers); !fault.empty()) {
        check.faults.push_back(std::move(fault));
    }
    if (!agent.logDir.empty()) {
        const bool influxLog = agent.logFormat == agent::LogFormat::Influx;
        check.report += "logs: " + agent.logDir + "/NAME" + (influxLog ? ".lp" : ".csv") + "\n";
        std::error_code ignored;
        if (!std::filesystem::is_directory(agent.logDir, ignored)) {
            check.faults.push_back("the log folder " + agent.logDir + " is not there");
        }
    }
    if (!agent.stateDir.empty()) {
        check.report += "energy: " + agent.stateDir + "/NAME.energy, saved " +
                        (agent.stateIntervalSeconds > 0
                             ? "at most every " + number(agent.stateIntervalSeconds) + " s"
                             : std::string("after every readout")) +
                        "\n";
        check.report += "statistics: " + agent::statisticsPath(agent.stateDir) + ", minutes kept " +
                        retentionText(options.statistics.minutesMs) + ", hours and days " +
                        retentionText(options.statistics.hoursMs) + "\n";
        std::error_code ignored;
        if (agent.stateDir != agent.logDir &&
            !std::filesystem::is_directory(agent.stateDir, ignored)) {
            check.faults.push_back("the state folder " + agent.stateDir + " is not there");
        }
    }
    if (options.tariffPrice) {
        check.report +=
            "tariff: " + number(*options.tariffPrice) + " " + options.tariffCurrency + " per kWh\n";
    }
    if (!options.webConfig.empty()) {
        http::WebProtection web;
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
    if (!options.mqtt.url.empty()) {
        checkMqtt(options.mqtt, check);
    }
    if (!options.influx.url.empty()) {
        checkInflux(options.influx, options.agent.stateDir, check);
    }
    return check;
}

} // namespace kelvane::cli
