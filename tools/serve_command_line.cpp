// The command line of serve, on the tools' CLI11 edge; values are checked by the same readers as
// the other commands', so the messages read alike.
#include "toolkit/argument_parser.h"
#include "toolkit/argument_values.h"
#include "publish/mqtt_topics.h"
#include "tools/cli_options.h"
#include "tools/line_arguments.h"
#include "tools/serve_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <set>

namespace kelvane::cli {

using namespace recording;

namespace {

constexpr std::string_view kServeHelp =
    "Usage:\n"
    "  kelvane-cli serve (--port [NAME=]PATH ... | --config FILE | --simulate N)\n"
    "                    [--interval SECONDS] [--listen ADDR:PORT] [--history DURATION]\n"
    "                    [--log-dir DIR [--format csv|influx]] [LINE]\n"
    "                    [--mqtt URL [--mqtt-ca FILE] [--mqtt-cert FILE --mqtt-key FILE]\n"
    "                     [--mqtt-prefix PREFIX] [--mqtt-discovery on|off]]\n"
    "Reads several analyzers at once, each on its own thread, and serves what it read over\n"
    "HTTP: the dashboard at /, the JSON API at /api/v1/analyzers, Prometheus metrics at\n"
    "/metrics; with --mqtt it publishes each whole readout to an MQTT broker (state,\n"
    "availability and Home Assistant discovery; the password only from the environment\n"
    "variable KELVANE_MQTT_PASSWORD or password_file in [mqtt] of the config file).\n"
    "Ctrl-C or SIGTERM ends it after the current readouts with a summary per\n"
    "analyzer. The API has no authentication: it listens on loopback unless --listen says\n"
    "otherwise.\n"
    "  --port [NAME=]PATH  an analyzer's port, named NAME (default: the port's base name);\n"
    "                      may repeat. NAME is 1 to 64 of A-Z a-z 0-9 _ . -\n"
    "  --config FILE       a TOML file with interval, listen, history, log_dir and\n"
    "                      [[analyzer]] tables (name, port, LINE); the command line\n"
    "                      overrides it\n"
    "  --simulate N        N built-in simulated analyzers sim1..simN (1 to 256), each with\n"
    "                      its own values, paced at the LINE rate\n"
    "  --interval SECONDS  seconds between readouts (default 10)\n"
    "  --listen ADDR:PORT  the HTTP server's address (default 127.0.0.1:8750; [::1]:PORT\n"
    "                      for IPv6; port 0 lets the system choose)\n"
    "  --history DURATION  trend history kept in memory, such as 24h (default), 90m, 2d\n"
    "  --log-dir DIR       append each whole readout to DIR/NAME.csv, the CSV of watch\n"
    "  --format csv|influx the log files' format: csv (default) or influx (InfluxDB line\n"
    "                      protocol, DIR/NAME.lp)\n"
    "  --mqtt URL          publish to the MQTT broker mqtt://[USER@]HOST[:PORT] or mqtts://...\n"
    "  --mqtt-ca FILE      mqtts: the CA of the broker's certificate (default: the system's)\n"
    "  --mqtt-cert FILE --mqtt-key FILE  mqtts: a client certificate and its key\n"
    "  --mqtt-prefix PREFIX  the first level of every topic (default kelvane)\n"
    "  --mqtt-discovery on|off  Home Assistant discovery under homeassistant/ (default on)\n"
    "LINE, for every analyzer, as for read: --settings BYTE, or --baud RATE\n"
    "  --data-bits 5|6|7|8 --parity none|odd|even|mark|space --stop-bits 1|1.5|2\n";

struct ServeArguments {
    std::vector<std::string> ports;
    std::string config;
    std::uint32_t simulate = 0;
    std::string interval, listen, history, logDir, format;
    ServeMqttSettings mqtt;
    std::string discovery;
    std::string settings, baud, dataBits, parity, stopBits;
};

void define(CLI::App& app, ServeArguments& arguments) {
    const auto text = [](std::string& slot) {
        return [&slot](std::string_view value) {
            slot = std::string(value);
            return std::string();
        };
    };
    toolkit::addValueOption(app, "--port", [&](std::string_view value) {
        arguments.ports.emplace_back(value);
        return std::string();
    });
    toolkit::addValueOption(app, "--config", text(arguments.config));
    toolkit::addValueOption(app, "--simulate", [&](std::string_view value) {
        std::uint64_t count = 0;
        std::string problem;
        if (!toolkit::parseUnsigned(value,
                                  {.minimum = 1,
                                   .maximum = kMaxSimulated,
                                   .hexadecimal = false,
                                   .expected = "a number of analyzers from 1 to " +
                                               std::to_string(kMaxSimulated)},
                                  count, problem)) {
            return "--simulate " + problem;
        }
        arguments.simulate = static_cast<std::uint32_t>(count);
        return std::string();
    });
    toolkit::addValueOption(app, "--interval", text(arguments.interval));
    toolkit::addValueOption(app, "--listen", text(arguments.listen));
    toolkit::addValueOption(app, "--history", text(arguments.history));
    toolkit::addValueOption(app, "--log-dir", text(arguments.logDir));
    toolkit::addValueOption(app, "--format", text(arguments.format));
    toolkit::addValueOption(app, "--mqtt", text(arguments.mqtt.url));
    toolkit::addValueOption(app, "--mqtt-ca", text(arguments.mqtt.caFile));
    toolkit::addValueOption(app, "--mqtt-cert", text(arguments.mqtt.certFile));
    toolkit::addValueOption(app, "--mqtt-key", text(arguments.mqtt.keyFile));
    toolkit::addValueOption(app, "--mqtt-prefix", text(arguments.mqtt.prefix));
    toolkit::addValueOption(app, "--mqtt-discovery", text(arguments.discovery));
    toolkit::addValueOption(app, "--settings", text(arguments.settings));
    toolkit::addValueOption(app, "--baud", text(arguments.baud));
    toolkit::addValueOption(app, "--data-bits", text(arguments.dataBits));
    toolkit::addValueOption(app, "--parity", text(arguments.parity));
    toolkit::addValueOption(app, "--stop-bits", text(arguments.stopBits));
    toolkit::addFlagOption(app, "-h,--help", []() -> std::string { throw toolkit::StopParsing{}; });
}

std::string checkPorts(const std::vector<std::string>& ports,
                       std::vector<agent::AnalyzerSetup>& analyzers) {
    std::set<std::string> names;
    for (const std::string& argument : ports) {
        agent::AnalyzerSetup setup;
        const std::size_t equals = argument.find('=');
        setup.port = equals == std::string::npos ? argument : argument.substr(equals + 1);
        if (setup.port.empty()) {
            return "--port " + argument + " needs a device path";
        }
        setup.name = equals == std::string::npos ? defaultAnalyzerName(setup.port)
                                                : argument.substr(0, equals);
        if (!agent::isAnalyzerName(setup.name)) {
            return "--port " + argument + ": the name '" + setup.name +
                   "' is not 1 to 64 characters of A-Z a-z 0-9 _ . -" +
                   (equals == std::string::npos ? " (give one as NAME=PATH)" : "");
        }
        if (!names.insert(setup.name).second) {
            return "--port " + argument + ": a second analyzer named '" + setup.name + "'";
        }
        analyzers.push_back(std::move(setup));
    }
    return {};
}

// The LINE options folded into one settings byte; nothing when none was given.
std::string foldLine(const ServeArguments& arguments, std::optional<PortSettings>& settings,
                     std::string& note) {
    LineArguments line;
    const auto given = [](const std::string& text) {
        return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
    };
    line.baud = given(arguments.baud);
    line.dataBits = given(arguments.dataBits);
    line.parity = given(arguments.parity);
    line.stopBits = given(arguments.stopBits);
    const bool lineGiven = line.baud || line.dataBits || line.parity || line.stopBits;
    if (!arguments.settings.empty() && lineGiven) {
        return "give either --settings or --baud/--data-bits/--parity/--stop-bits, not both";
    }
    if (!arguments.settings.empty()) {
        PortSettings byte = kDefaultPortSettings;
        std::string problem;
        if (!parseSettingsByte(arguments.settings, byte, problem)) {
            return "--settings " + problem;
        }
        settings = byte;
    } else if (lineGiven) {
        FoldOutcome folded = foldLineArguments(line);
        if (!folded.error.empty()) {
            return folded.error;
        }
        settings = folded.settings;
        note = std::move(folded.note);
    }
    return {};
}

// The command line's MQTT settings over the file's, then checked together.
std::string mergeMqtt(const ServeArguments& arguments, ServeMqttSettings& mqtt) {
    const ServeMqttSettings& given = arguments.mqtt;
    for (const auto& [from, to] : {std::pair{&given.url, &mqtt.url}, {&given.caFile, &mqtt.caFile},
                                   {&given.certFile, &mqtt.certFile},
                                   {&given.keyFile, &mqtt.keyFile}, {&given.prefix, &mqtt.prefix}}) {
        if (!from->empty()) {
            *to = *from;
        }
    }
    if (!arguments.discovery.empty()) {
        if (arguments.discovery != "on" && arguments.discovery != "off") {
            return "--mqtt-discovery '" + arguments.discovery + "' is neither on nor off";
        }
        mqtt.discovery = arguments.discovery == "on";
    }
    return mqttSettingsError(mqtt, "--mqtt", "--mqtt-prefix");
}

std::string finish(const ServeArguments& arguments, ServeOptions& options) {
    const int sources = (arguments.ports.empty() ? 0 : 1) + (arguments.config.empty() ? 0 : 1) +
                        (arguments.simulate == 0 ? 0 : 1);
    if (sources != 1) {
        return "serve needs one of --port [NAME=]PATH, --config FILE and --simulate N";
    }
    agent::AgentOptions& agent = options.agent;
    if (!arguments.config.empty()) {
        ServeFileConfig file;
        std::string error;
        if (!loadServeConfigFile(arguments.config, file, error)) {
            return error;
        }
        if (file.analyzers.empty()) {
            return arguments.config + ": names no analyzer (add [[analyzer]] tables)";
        }
        agent.intervalSeconds = file.intervalSeconds.value_or(agent.intervalSeconds);
        agent.historySeconds = file.historySeconds.value_or(agent.historySeconds);
        agent.logDir = file.logDir.value_or(agent.logDir);
        agent.logFormat = file.logFormat.value_or(agent.logFormat);
        options.mqtt = file.mqtt;
        options.listen = file.listen.value_or(options.listen);
        agent.analyzers = std::move(file.analyzers);
        options.notes += file.notes;
    }
    if (const std::string problem = checkPorts(arguments.ports, agent.analyzers);
        !problem.empty()) {
        return problem;
    }
    options.simulate = arguments.simulate;

    std::optional<PortSettings> line;
    std::string note;
    if (const std::string problem = foldLine(arguments, line, note); !problem.empty()) {
        return problem;
    }
    if (!note.empty()) {
        options.notes += note + "\n";
    }
    if (line) {
        for (agent::AnalyzerSetup& setup : agent.analyzers) {
            setup.settings = *line;
        }
        options.simulatedSettings = *line;
    }
    if (!arguments.interval.empty()) {
        std::string problem;
        if (!parseInterval(arguments.interval, agent.intervalSeconds, problem)) {
            return "--interval " + problem;
        }
    }
    if (!arguments.history.empty()) {
        const auto seconds = parseDuration(arguments.history);
        if (!seconds) {
            return "--history '" + arguments.history +
                   "' is not a duration such as 24h, 90m, 45s or 2d (at most 366 days)";
        }
        agent.historySeconds = *seconds;
    }
    if (!arguments.listen.empty()) {
        options.listen = arguments.listen;
    }
    if (!arguments.logDir.empty()) {
        agent.logDir = arguments.logDir;
    }
    if (!arguments.format.empty()) {
        const auto format = parseLogFormat(arguments.format);
        if (!format) {
            return "--format '" + arguments.format + "' is not a log format (csv or influx)";
        }
        agent.logFormat = *format;
    }
    return mergeMqtt(arguments, options.mqtt);
}

} // namespace

std::optional<double> parseDuration(std::string_view text) {
    constexpr std::pair<char, double> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    double scale = 1;
    if (!text.empty()) {
        for (const auto& [unit, seconds] : kUnits) {
            if (text.back() == unit) {
                scale = seconds;
                text.remove_suffix(1);
                break;
            }
        }
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    const double seconds = value * scale;
    if (error != std::errc() || stop != end || !(seconds > 0) || seconds > kMaxHistorySeconds) {
        return std::nullopt;
    }
    return seconds;
}

std::optional<agent::LogFormat> parseLogFormat(std::string_view text) {
    if (text == "csv") {
        return agent::LogFormat::Csv;
    }
    if (text == "influx") {
        return agent::LogFormat::Influx;
    }
    return std::nullopt;
}

std::string mqttSettingsError(const ServeMqttSettings& mqtt, std::string_view urlName,
                              std::string_view prefixName) {
    if (mqtt.url.empty()) {
        const bool more = !mqtt.caFile.empty() || !mqtt.certFile.empty() ||
                          !mqtt.keyFile.empty() || !mqtt.passwordFile.empty() ||
                          !mqtt.prefix.empty() || mqtt.discovery.has_value();
        return more ? "the MQTT settings need a broker: " + std::string(urlName) + " URL" : "";
    }
    if (!kMqttBuilt) {
        return std::string(urlName) +
               " is not available in the Windows build: no MQTT client library is packaged for "
               "MinGW-w64 (publish from the Linux build of kelvane-cli serve)";
    }
    std::string error;
    const auto endpoint = publish::parseMqttUrl(mqtt.url, error);
    if (!endpoint) {
        return std::string(urlName) + ": " + error;
    }
    if (!mqtt.prefix.empty()) {
        if (std::string problem = publish::mqttPrefixError(mqtt.prefix); !problem.empty()) {
            return std::string(prefixName) + " '" + mqtt.prefix + "': " + problem;
        }
    }
    return {};
}

ServeParseOutcome parseServeCommandLine(std::span<const std::string_view> args) {
    ServeParseOutcome outcome;
    CLI::App app("kelvane-cli serve");
    toolkit::prepareApp(app);
    ServeArguments arguments;
    define(app, arguments);
    const toolkit::ArgumentFault fault = toolkit::parseArguments(app, args);
    if (fault.kind == toolkit::FaultKind::Stopped) {
        outcome.options.help = true;
        outcome.options.helpText = std::string(kServeHelp);
        return outcome;
    }
    if (fault.kind != toolkit::FaultKind::None) {
        outcome.error = argumentFaultText(fault);
        return outcome;
    }
    outcome.error = finish(arguments, outcome.options);
    return outcome;
}

} // namespace kelvane::cli
