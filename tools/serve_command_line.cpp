// The command line of serve, on the tools' CLI11 edge: each option of serve's table is declared
// from its row, and its values go through the row's check after the config file's.
#include "agent/whole_readout.h"
#include "http/http_server.h"
#include "toolkit/argument_parser.h"
#include "tools/cli_options.h"
#include "tools/serve_options.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace kelvane::cli {

namespace {

// The help as the Linux build gives it.
std::string posixServeHelp() {
    const std::string names = std::to_string(agent::kMaxAnalyzerNameLength);
    const std::string most = std::to_string(kMaxSimulated);
    return "Usage:\n"
           "  kelvane-cli serve (--port [NAME=]PATH ... | --config FILE | --simulate N)\n"
           "                    [--interval SECONDS] [--listen ADDR:PORT] [--web-config FILE]\n"
           "                    [--history DURATION] [--max-connections N]\n"
           "                    [--log-dir DIR [--format csv|influx]] [--state-dir DIR]\n"
           "                    [--state-interval DURATION|readout]\n"
           "                    [--statistics-minutes DURATION] [--statistics-hours DURATION]\n"
           "                    [--tariff-price PRICE --tariff-currency CODE] [LINE]\n"
           "                    [--mqtt URL [--mqtt-ca FILE] [--mqtt-cert FILE --mqtt-key FILE]\n"
           "                     [--mqtt-prefix PREFIX] [--mqtt-discovery on|off]]\n"
           "                    [--influx URL (--influx-db DB | --influx-org ORG\n"
           "                     --influx-bucket BUCKET) [--influx-ca FILE]\n"
           "                     [--influx-tag KEY=VALUE ...] [--influx-buffer SIZE]] [--check]\n"
           "Reads several analyzers at once, each on its own thread, and serves what it read over\n"
           "HTTP: the dashboard at /, the JSON API at /api/v1/analyzers, Prometheus metrics at\n"
           "/metrics; with --mqtt it publishes each whole readout to an MQTT broker (state,\n"
           "availability and Home Assistant discovery; the password only from the environment\n"
           "variable KELVANE_MQTT_PASSWORD or password_file in [mqtt] of the config file); with\n"
           "--influx it writes each whole readout to InfluxDB's HTTP write API (the password or\n"
           "token only from KELVANE_INFLUX_PASSWORD, KELVANE_INFLUX_TOKEN or password_file,\n"
           "token_file in [influx]).\n"
           "Ctrl-C or SIGTERM ends it after the current readouts with a summary per\n"
           "analyzer; SIGHUP only reopens the log files (after a rotation). Without --web-config\n"
           "the API has no authentication: it listens on loopback unless --listen says otherwise.\n"
           "  --port [NAME=]PATH  an analyzer's port, named NAME (default: the port's base name);\n"
           "                      may repeat. NAME is 1 to " +
           names +
           " of A-Z a-z 0-9 _ . -\n"
           "  --config FILE       a TOML file with interval, listen, history, log_dir, state_dir,\n"
           "                      statistics_minutes, statistics_hours, [tariff] (price_per_kwh,\n"
           "                      currency) and [[analyzer]] tables (name, port, LINE); the\n"
           "                      command line overrides it\n"
           "  --simulate N        N built-in simulated analyzers sim1..simN (1 to " +
           most +
           "), each with\n"
           "                      its own values, paced at the LINE rate\n"
           "  --interval SECONDS  seconds between readouts (default 10)\n"
           "  --listen ADDR:PORT  the HTTP server's address (default 127.0.0.1:8750; [::1]:PORT\n"
           "                      for IPv6; port 0 lets the system choose)\n"
           "  --web-config FILE   TLS and basic authentication for every path, in the web config\n"
           "                      format of Prometheus exporters (YAML: tls_server_config with\n"
           "                      cert_file and key_file, basic_auth_users with bcrypt hashes);\n"
           "                      basic auth without TLS only on a loopback address\n"
           "  --history DURATION  trend history kept in memory, such as 24h (default), 90m, 2d\n"
           "  --max-connections N  HTTP connections open at once (default " +
           std::to_string(http::kDefaultMaxConnections) +
           "), a quarter\n"
           "                      of them from one address; idle ones make room first\n"
           "  --log-dir DIR       append each whole readout to DIR/NAME.csv, the CSV of watch;\n"
           "                      the history starts from the logs' tails\n"
           "  --format csv|influx the log files' format: csv (default) or influx (InfluxDB line\n"
           "                      protocol, DIR/NAME.lp)\n"
           "  --state-dir DIR     keep each analyzer's energy counters in DIR/NAME.energy\n"
           "                      (default: the --log-dir; without either they live in memory)\n"
           "                      and the long-term statistics in DIR/statistics.sqlite\n"
           "  --state-interval DURATION|readout  save the counters at most this often per\n"
           "                      analyzer, such as 1m (default) or 10s, or after every readout;\n"
           "                      clients see them as last saved, a stop saves at once\n"
           "  --statistics-minutes DURATION  how long the statistics' minutes are kept\n"
           "                      (default 35d, at most 366d)\n"
           "  --statistics-hours DURATION  how long their hours and days are kept (default\n"
           "                      1826d, five years; at most 36525d)\n"
           "  --tariff-price PRICE --tariff-currency CODE  the price of a kWh (0.32) and its\n"
           "                      currency (EUR), for the dashboard's cost estimate\n"
           "  --mqtt URL          publish to the MQTT broker mqtt://[USER@]HOST[:PORT] or "
           "mqtts://...\n"
           "  --mqtt-ca FILE      mqtts: the CA of the broker's certificate (default: the "
           "system's)\n"
           "  --mqtt-cert FILE --mqtt-key FILE  mqtts: a client certificate and its key\n"
           "  --mqtt-prefix PREFIX  the first level of every topic (default kelvane)\n"
           "  --mqtt-discovery on|off  Home Assistant discovery under homeassistant/ (default on)\n"
           "  --influx URL        write to InfluxDB at http[s]://[USER@]HOST[:PORT][/PATH]\n"
           "  --influx-db DB      InfluxDB 1.x: the database (a USER in the URL logs in)\n"
           "  --influx-org ORG --influx-bucket BUCKET  InfluxDB 2.x: the org and bucket\n"
           "  --influx-ca FILE    https: the CA of the server's certificate (default: the "
           "system's)\n"
           "  --influx-tag KEY=VALUE  a tag on every point, such as site=north (repeatable)\n"
           "  --influx-buffer SIZE  the most the readouts waiting for InfluxDB take (k, M, G):\n"
           "                      beyond 8M in a spool in the state folder (default 1G), else in\n"
           "                      memory (default 64M)\n"
           "  --check             check the options and the config file, say what would run and\n"
           "                      exit (0: good, 2: every fault, each with its line)\n"
           "LINE, for every analyzer, as for read: --settings BYTE, or --baud RATE\n"
           "  --data-bits 5|6|7|8 --parity none|odd|even|mark|space --stop-bits 1|1.5|2\n";
}

// Where the Windows build's help says otherwise, passage by passage: COM ports, the console's
// stop events instead of signals, MQTT and InfluxDB without TLS.
struct HelpPassage {
    // Has to equal a stretch of the POSIX help character for character, line breaks and
    // indentation included, because it is searched for as plain text.
    std::string_view posix;
    // Takes the whole place of the POSIX passage; an empty text removes the option's lines from
    // the help.
    std::string_view windows;
};
// An edit to the POSIX help has to be repeated in the passage that quotes it, since a passage that
// no longer matches is passed over silently and the Windows help then keeps the POSIX wording. A
// replacement joins whatever follows the passage: the one for --port ends in 21 spaces because the
// text goes on with " NAME is 1 to", which puts NAME in column 22 like the lines around it.
constexpr HelpPassage kWindowsPassages[] = {
    {"(--port [NAME=]PATH ...", "(--port [NAME=]COMn ..."},
    {"[--mqtt URL [--mqtt-ca FILE] [--mqtt-cert FILE --mqtt-key FILE]\n"
     "                     [--mqtt-prefix PREFIX]",
     "[--mqtt URL [--mqtt-prefix PREFIX]"},
    {"Ctrl-C or SIGTERM ends it after the current readouts with a summary per\n"
     "analyzer; SIGHUP only reopens the log files (after a rotation). ",
     "Ctrl-C, Ctrl-Break or closing the console ends it after the current readouts with a\n"
     "summary per analyzer. "},
    {"  --port [NAME=]PATH  an analyzer's port, named NAME (default: the port's base name);\n"
     "                      may repeat.",
     "  --port [NAME=]COMn  an analyzer's COM port (COM3, COM40: or \\\\.\\COM12), named\n"
     "                      NAME (default: the port's name, and COM1 to COM9 as COM5-port,\n"
     "                      since Windows takes COM5.csv for the port); may repeat.\n"
     "                     "},
    {"                    [--interval SECONDS] [--listen ADDR:PORT] [--web-config FILE]\n",
     "                    [--interval SECONDS] [--listen ADDR:PORT]\n"},
    {"Without --web-config\n"
     "the API has no authentication: it listens on loopback unless --listen says otherwise.\n",
     "The API has no authentication (this build has no web config):\n"
     "it listens on loopback unless --listen says otherwise; for other machines put a reverse\n"
     "proxy with TLS and a login before it (docs\\windows.md).\n"},
    {"  --web-config FILE   TLS and basic authentication for every path, in the web config\n"
     "                      format of Prometheus exporters (YAML: tls_server_config with\n"
     "                      cert_file and key_file, basic_auth_users with bcrypt hashes);\n"
     "                      basic auth without TLS only on a loopback address\n",
     ""},
    {"  --mqtt URL          publish to the MQTT broker mqtt://[USER@]HOST[:PORT] or "
     "mqtts://...\n"
     "  --mqtt-ca FILE      mqtts: the CA of the broker's certificate (default: the "
     "system's)\n"
     "  --mqtt-cert FILE --mqtt-key FILE  mqtts: a client certificate and its key\n",
     "  --mqtt URL          publish to the MQTT broker mqtt://[USER@]HOST[:PORT]\n"
     "                      (mqtts:// is not in the Windows build)\n"},
    {"--influx-bucket BUCKET) [--influx-ca FILE]\n", "--influx-bucket BUCKET)\n"},
    {"  --influx URL        write to InfluxDB at http[s]://[USER@]HOST[:PORT][/PATH]\n",
     "  --influx URL        write to InfluxDB at http://[USER@]HOST[:PORT][/PATH]\n"
     "                      (https:// is not in the Windows build)\n"},
    {"  --influx-ca FILE    https: the CA of the server's certificate (default: the "
     "system's)\n",
     ""},
};

} // namespace

// The system is a parameter and not a compile-time branch, so either help can be produced on any
// build. The Windows text is made from the POSIX one, which keeps the shared options in one place.
std::string serveHelp(TargetSystem system) {
    std::string text = posixServeHelp();
    if (system == TargetSystem::Windows) {
        for (const HelpPassage& passage : kWindowsPassages) {
            // Only the first match is replaced, and each passage searches the text as the earlier
            // ones left it. A passage must therefore be long enough to be unique, as "(--port
            // [NAME=]PATH ..." is with its opening bracket.
            if (const std::size_t at = text.find(passage.posix); at != std::string::npos) {
                text.replace(at, passage.posix.size(), passage.windows);
            }
        }
    }
    return text;
}

// Gives the text without a line break and does not look at the host: whether the address is open
// to other machines is for the caller to decide. The advice differs because the Windows help
// describes a build without --web-config.
std::string openListenWarning(std::string_view host, TargetSystem system) {
    return "warning: listening on " + std::string(host) +
           ", reachable from other machines: the API and the dashboard have no authentication " +
           (system == TargetSystem::Windows
                ? "(listen on loopback behind a reverse proxy with TLS and a login, see "
                  "docs\\windows.md)"
                : "(see --web-config)");
}

namespace {

// What the command line gave for each option of the table: the last value, or every one of an
// option that repeats.
using GivenValues = std::vector<std::vector<std::string>>;

// Declares the table's options on app so that parsing merely collects text into given. Judging the
// values is left to applyGiven, which can then report several bad ones together. The callbacks
// keep references into given, so it has to outlive the parse.
void define(CLI::App& app, GivenValues& given) {
    const auto table = serveOptionTable();
    // Sized once, before a callback takes a reference to an element. Growing the vector later
    // could move the elements and leave those references dangling. Slot i belongs to table row i,
    // which is how applyGiven finds the row for a value.
    given.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ServeOptionRow& row = table[i];
        // A row without an option name cannot be given on the command line. Its slot stays empty
        // instead of being left out, so that the later indexes still match the table.
        if (row.option.empty()) {
            continue;
        }
        std::vector<std::string>& values = given[i];
        if (row.flag) {
            // A request for help ends the parse where it stands; other flags are taken as "on".
            const bool help = row.option == "-h,--help";
            toolkit::addFlagOption(app, std::string(row.option), [&values, help]() -> std::string {
                if (help) {
                    throw toolkit::StopParsing{};
                }
                // Replaces instead of appending, so a flag given twice still holds one "on" and
                // its row is applied once.
                values.assign(1, "on");
                return std::string();
            });
            continue;
        }
        toolkit::addValueOption(app, std::string(row.option),
                                [&values, repeats = row.repeats](std::string_view value) {
                                    // For an option that does not repeat, the last value wins:
                                    // "--interval 5 --interval 20" leaves just "20". The earlier
                                    // value is gone before the row's check runs, so a malformed
                                    // one that is overridden goes unreported. A repeating option
                                    // such as --port keeps its values in the order typed.
                                    if (!repeats) {
                                        values.clear();
                                    }
                                    values.emplace_back(value);
                                    return std::string();
                                });
    }
}

// Whether option was given, with a value other than "" unless emptyCounts.
bool given(const GivenValues& values, std::string_view option, bool emptyCounts) {
    const auto table = serveOptionTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].option == option) {
            // The last value decides whether an option counts as empty. With emptyCounts true,
            // --port "" counts as given and its value goes on to the row's own check; with false,
            // --config "" counts as not given at all.
            return !values[i].empty() && (emptyCounts || !values[i].back().empty());
        }
    }
    // A name that the table does not hold counts as not given.
    return false;
}

// The checks across options, once every value is in.
std::string finish(ServeOptions& options) {
    // Stays unset when there is no line setting to impose, which is different from holding the
    // default settings: unset leaves each analyzer what it has.
    std::optional<PortSettings> line;
    std::string note;
    // Unlike the option checks before it, this function stops at its first fault, so one
    // cross-option problem is shown at a time.
    if (const std::string problem = foldServeLine(options.line, line, note); !problem.empty()) {
        return problem;
    }
    // A note tells that the settings byte holds something other than what was asked. It is
    // collected for the user and parsing goes on.
    if (!note.empty()) {
        options.notes += note + "\n";
    }
    // One line setting is written over every analyzer in the list and over the simulated ones.
    // This has to wait until all options are applied, because an analyzer added afterwards would
    // miss it.
    if (line) {
        for (agent::AnalyzerSetup& setup : options.agent.analyzers) {
            setup.line.settings = *line;
        }
        options.simulatedSettings = *line;
    }
    const ServeMqttSettings& mqtt = options.mqtt;
    // A setting that would have no effect without a broker is refused instead of ignored.
    // Discovery is tested with has_value, so an explicit "off" counts as a setting too.
    if (mqtt.url.empty() &&
        (!mqtt.caFile.empty() || !mqtt.certFile.empty() || !mqtt.keyFile.empty() ||
         !mqtt.passwordFile.empty() || !mqtt.prefix.empty() || mqtt.discovery.has_value())) {
        return "the MQTT settings need a broker: --mqtt URL";
    }
    // True when exactly one of the two is present. A price of 0.32 without a currency compares
    // true with false and is refused; 0.32 with EUR compares true with true and passes, as does a
    // tariff with neither.
    if (options.tariffPrice.has_value() != !options.tariffCurrency.empty()) {
        return "a tariff needs both --tariff-price PRICE and --tariff-currency CODE";
    }
    // The energy counters are kept beside the logs unless told otherwise.
    if (options.agent.stateDir.empty()) {
        // Has to come before the file name checks below, so that they also run when a log folder
        // is given and no state folder. With neither folder the state folder stays empty and the
        // checks are skipped.
        options.agent.stateDir = options.agent.logDir;
    }
    if (!options.agent.stateDir.empty()) {
        // Analyzer names become file names such as NAME.energy in that folder, so each name is
        // tested by itself first.
        for (const agent::AnalyzerSetup& setup : options.agent.analyzers) {
            if (std::string problem = analyzerFilesProblem(setup.name); !problem.empty()) {
                return problem;
            }
        }
        // Then the names are tested against each other, since two analyzers that are fine alone
        // could still end up with the same files.
        if (std::string problem = sharedFilesProblem(options.agent.analyzers); !problem.empty()) {
            return problem;
        }
    }
    // Comes last, and its result is the function's: an empty string means that all the checks
    // passed.
    return influxSettingsError(options.influx);
}

// Checks the choice of analyzer source first, then applies the collected values to options, then
// runs the checks across options. Returns an empty string on success; after a fault options may be
// partly filled and should not be run.
std::string applyGiven(const GivenValues& values, ServeOptions& options) {
    // Counts which kinds of source were used, not how many values each has, so three --port
    // options are still one source. An empty --config does not count, which lets it stand beside
    // --port.
    const int sources = (given(values, "--port", true) ? 1 : 0) +
                        (given(values, "--config", false) ? 1 : 0) +
                        (given(values, "--simulate", true) ? 1 : 0);
    if (sources > 1) {
        std::string named;
        for (const char* source : {"--port", "--config", "--simulate"}) {
            // Uses the same rule for empty values as the count above, so the message names exactly
            // the sources that were counted: --port with --simulate gives "--port and --simulate
            // are given together".
            if (given(values, source, std::string_view(source) != "--config")) {
                named += (named.empty() ? "" : " and ") + std::string(source);
            }
        }
        return named + " are given together: serve takes its analyzers from one of --port "
                       "[NAME=]PATH, --config FILE and --simulate N";
    }
    // More than one source has already returned, so this is the case of none.
    if (sources != 1) {
        return "serve needs one of --port [NAME=]PATH, --config FILE and --simulate N";
    }
    // Every option's fault, one a line, as a config file's are: one look shows all of them.
    const auto table = serveOptionTable();
    std::string problems;
    // Values are applied in the order of the table's rows, whatever order they were typed in.
    // Where two rows touch the same setting, the later row has the last word, so moving a row can
    // change which one wins.
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (const std::string& value : values[i]) {
            // A fault does not end the loop, so the remaining values are still applied and
            // checked. Two bad options give two lines, joined by a line break with none at the
            // end.
            if (std::string problem = table[i].apply(table[i].option, value, options);
                !problem.empty()) {
                problems += (problems.empty() ? "" : "\n") + problem;
            }
        }
    }
    // The checks across options run only when each value was accepted. A rejected value may be
    // missing from options, and finish could then complain about a setting the user did give.
    return problems.empty() ? finish(options) : problems;
}

} // namespace

// Works in two passes: the parser gathers raw text into given, then applyGiven turns it into
// options. The outcome holds either help, an error text or options ready to use, and the caller
// has to look at help and error before the options.
ServeParseOutcome parseServeCommandLine(std::span<const std::string_view> args) {
    ServeParseOutcome outcome;
    CLI::App app("kelvane-cli serve");
    toolkit::prepareApp(app);
    GivenValues given;
    define(app, given);
    const toolkit::ArgumentFault fault = toolkit::parseArguments(app, args);
    // Help is answered before any value is looked at, so --help works alone, without the analyzer
    // source that applyGiven would demand. This branch has to stay ahead of the general fault
    // test, because a stopped parse is also a kind other than None.
    if (fault.kind == toolkit::FaultKind::Stopped) {
        outcome.options.help = true;
        outcome.options.helpText = serveHelp(kTargetSystem);
        return outcome;
    }
    // Arguments that could not be parsed end here, since given may then hold only a part of what
    // was typed.
    if (fault.kind != toolkit::FaultKind::None) {
        outcome.error = argumentFaultText(fault);
        return outcome;
    }
    // An empty text here is success, the same as an error that was never set.
    outcome.error = applyGiven(given, outcome.options);
    return outcome;
}

} // namespace kelvane::cli
