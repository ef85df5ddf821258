// The command line of serve, through CLI11 (its exceptions are caught here, at its edge); values
// are checked by the same parsers as the other commands', so the messages read alike.
#include "publish/mqtt_topics.h"
#include "tools/cli_options.h"
#include "tools/line_arguments.h"
#include "tools/serve_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <set>

namespace kelvane::cli {

namespace {

constexpr std::string_view kServeUsage =
    "kelvane-cli serve (--port [NAME=]PATH ... | --config FILE | --simulate N)\n"
    "                  [--interval SECONDS] [--listen ADDR:PORT] [--history DURATION]\n"
    "                  [--log-dir DIR [--format csv|influx]] [LINE]\n"
    "                  [--mqtt URL [--mqtt-ca FILE] [--mqtt-cert FILE --mqtt-key FILE]\n"
    "                   [--mqtt-prefix PREFIX] [--mqtt-discovery on|off]]";

constexpr std::string_view kServeDescription =
    "Reads several analyzers at once, each on its own thread, and serves what it read over\n"
    "HTTP: the dashboard at /, the JSON API at /api/v1/analyzers, Prometheus metrics at\n"
    "/metrics; with --mqtt it publishes each whole readout to an MQTT broker (state,\n"
    "availability and Home Assistant discovery; the password only from the environment\n"
    "variable KELVANE_MQTT_PASSWORD or password_file in [mqtt] of the config file).\n"
    "Ctrl-C or SIGTERM ends it after the current readouts with a summary per\n"
    "analyzer. The API has no authentication: it listens on loopback unless --listen says\n"
    "otherwise.";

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
    app.description("Usage: " + std::string(kServeUsage) + "\n\n" + std::string(kServeDescription));
    auto* port = app.add_option("--port", arguments.ports,
                                "an analyzer's port, named NAME (default: the port's base name); "
                                "may repeat. NAME is 1-64 of A-Z a-z 0-9 _ . -")
                     ->type_name("[NAME=]PATH")
                     ->take_all();
    auto* config = app.add_option("--config", arguments.config,
                                  "a TOML file with interval, listen, history, log_dir and "
                                  "[[analyzer]] tables (name, port, LINE); the command line "
                                  "overrides it")
                       ->type_name("FILE");
    auto* simulate = app.add_option("--simulate", arguments.simulate,
                                    "N built-in simulated analyzers sim1..simN, each with its own "
                                    "values, paced at the LINE rate")
                         ->type_name("N")
                         ->check(CLI::Range(1u, kMaxSimulated));
    port->excludes(config)->excludes(simulate);
    config->excludes(simulate);
    app.add_option("--interval", arguments.interval, "seconds between readouts (default 10)")
        ->type_name("SECONDS");
    app.add_option("--listen", arguments.listen,
                   "address and port of the HTTP server (default " + std::string(kDefaultListen) +
                       "; [::1]:PORT for IPv6, port 0 lets the system choose)")
        ->type_name("ADDR:PORT");
    app.add_option("--history", arguments.history,
                   "trend history kept in memory, such as 24h (default), 90m, 2d")
        ->type_name("DURATION");
    app.add_option("--log-dir", arguments.logDir,
                   "append each whole readout to DIR/NAME.csv, the CSV of watch")
        ->type_name("DIR");
    app.add_option("--format", arguments.format,
                   "the log files' format: csv (default, NAME.csv) or influx (InfluxDB line "
                   "protocol, NAME.lp)")
        ->type_name("csv|influx");
    auto* mqtt = app.add_option_group("MQTT", "publishing to an MQTT broker");
    mqtt->add_option("--mqtt", arguments.mqtt.url, "the broker, mqtt://[USER@]HOST[:PORT] or mqtts://")
        ->type_name("URL");
    mqtt->add_option("--mqtt-ca", arguments.mqtt.caFile,
                     "mqtts: the CA that signed the broker's certificate (default: the system's)")
        ->type_name("FILE");
    mqtt->add_option("--mqtt-cert", arguments.mqtt.certFile, "mqtts: a client certificate")
        ->type_name("FILE");
    mqtt->add_option("--mqtt-key", arguments.mqtt.keyFile, "mqtts: the client certificate's key")
        ->type_name("FILE");
    mqtt->add_option("--mqtt-prefix", arguments.mqtt.prefix,
                     "the first level of every topic (default " +
                         std::string(publish::kDefaultMqttPrefix) + ")")
        ->type_name("PREFIX");
    mqtt->add_option("--mqtt-discovery", arguments.discovery,
                     "Home Assistant discovery under homeassistant/ (default on)")
        ->type_name("on|off");
    auto* line = app.add_option_group("LINE", "line parameters for every analyzer, as for read");
    line->add_option("--settings", arguments.settings, "the settings byte (default 0x58)")
        ->type_name("BYTE");
    line->add_option("--baud", arguments.baud)->type_name("RATE");
    line->add_option("--data-bits", arguments.dataBits)->type_name("5|6|7|8");
    line->add_option("--parity", arguments.parity)->type_name("none|odd|even|mark|space");
    line->add_option("--stop-bits", arguments.stopBits)->type_name("1|1.5|2");
}

std::string checkPorts(const std::vector<std::string>& ports,
                       std::vector<agent::AnalyzerSpec>& analyzers) {
    std::set<std::string> names;
    for (const std::string& argument : ports) {
        agent::AnalyzerSpec spec;
        const std::size_t equals = argument.find('=');
        spec.port = equals == std::string::npos ? argument : argument.substr(equals + 1);
        if (spec.port.empty()) {
            return "--port " + argument + " needs a device path";
        }
        spec.name = equals == std::string::npos ? defaultAnalyzerName(spec.port)
                                                : argument.substr(0, equals);
        if (!agent::isAnalyzerName(spec.name)) {
            return "--port " + argument + ": the name '" + spec.name +
                   "' is not 1 to 64 characters of A-Z a-z 0-9 _ . -" +
                   (equals == std::string::npos ? " (give one as NAME=PATH)" : "");
        }
        if (!names.insert(spec.name).second) {
            return "--port " + argument + ": a second analyzer named '" + spec.name + "'";
        }
        analyzers.push_back(std::move(spec));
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
    if (arguments.ports.empty() && arguments.config.empty() && arguments.simulate == 0) {
        return "serve needs --port [NAME=]PATH, --config FILE or --simulate N";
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
        for (agent::AnalyzerSpec& spec : agent.analyzers) {
            spec.settings = *line;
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
    CLI::App app("", "kelvane-cli serve");
    ServeArguments arguments;
    define(app, arguments);
    std::vector<std::string> words(args.rbegin(), args.rend()); // CLI11 takes them reversed
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        outcome.options.help = true;
        outcome.options.helpText = app.help();
        return outcome;
    } catch (const CLI::ParseError& failure) {
        outcome.error = failure.what();
        return outcome;
    }
    outcome.error = finish(arguments, outcome.options);
    return outcome;
}

} // namespace kelvane::cli
