// serve's options, each written once: its names, what the file holds for it, and the one check
// both the command line and the config file go through.
#include "tools/serve_options.h"

#include "http/http_server.h"
#include "publish/influx_writer.h"
#include "publish/mqtt_topics.h"
#include "recording/device_names.h"
#include "toolkit/argument_values.h"
#include "tools/cli_options.h"
#include "tools/line_arguments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kelvane::cli {

namespace {

// The cast drops any fraction, so a limit of 366.0 reads "366 days"; std::to_string on the double
// itself would print 366.000000.
std::string daysText(double days) {
    return std::to_string(static_cast<long>(days)) + " days";
}

// parseInterval writes straight into the agent's field, so the unit and range rules of an interval
// are its own; here its wording gets the option's name in front.
std::string applyInterval(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string problem;
    if (!parseInterval(text, options.agent.intervalSeconds, problem)) {
        return refusal(name, problem);
    }
    return {};
}

// Bounded by parseDuration at 366 days; a refused text leaves the history that was set before,
// since parseDuration writes its result last.
std::string applyHistory(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string problem;
    if (!parseDuration(text, options.agent.historySeconds, problem)) {
        return refusal(name, problem);
    }
    return {};
}

// A retention of whole milliseconds up to maxDays (whole days: clang takes no floating-point
// template argument).
template <std::int64_t agent::StatisticsRetention::*field, int maxDays>
std::string applyRetention(std::string_view name, std::string_view text, ServeOptions& options) {
    // One body serves both retentions: the table picks the field and its limit as template
    // arguments, so each row still gets a plain function pointer.
    std::string problem;
    double seconds = 0;
    if (!parseDurationWithin(text, maxDays, seconds, problem)) {
        return refusal(name, problem);
    }
    // The text is read in seconds but the field holds milliseconds: "1.5h" gives 5400 seconds,
    // stored as 5400000.
    options.statistics.*field = std::llround(seconds * 1000);
    return {};
}

// Takes a plain decimal number from 0 up. Whether a currency goes with the price is not looked at
// here, as the two options are checked one at a time.
std::string applyTariffPrice(std::string_view name, std::string_view text, ServeOptions& options) {
    double price = 0;
    const char* end = text.data() + text.size();
    // A sign is turned away before from_chars, which would read "-0.32" as a number. The empty
    // test has to come first because front() on an empty view is undefined. The fixed format
    // admits no exponent, so "1e3" stops at the "e".
    const auto [stop, failure] =
        text.empty() || text.front() == '+' || text.front() == '-'
            ? std::from_chars_result{text.data(), std::errc::invalid_argument}
            : std::from_chars(text.data(), end, price, std::chars_format::fixed);
    // Three ways to fail: no number at all, text left over ("0,32" stops at the comma, "0.32EUR"
    // at the "E"), or a word such as "inf" or "nan", which from_chars accepts as a value.
    if (failure != std::errc() || stop != end || !std::isfinite(price)) {
        return refusal(name, toolkit::quoted(text) +
                                 " is not a price per kWh (a number from 0 up, such as 0.32)");
    }
    options.tariffPrice = price;
    return {};
}

// Checks the form alone, against no list of currencies: "XYZ" passes, while "eur" is refused
// rather than turned into capitals.
std::string applyTariffCurrency(std::string_view name, std::string_view text,
                                ServeOptions& options) {
    // The size is tested as well because all_of holds for an empty text and for any number of
    // capitals.
    const bool code = text.size() == 3 && std::all_of(text.begin(), text.end(),
                                                      [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!code) {
        return refusal(name, toolkit::quoted(text) +
                                 " is not a currency code of three capital letters (EUR, CHF)");
    }
    options.tariffCurrency = std::string(text);
    return {};
}

// The parsed address serves for the check and is dropped; what is kept is the text, so whoever
// listens has to parse it again.
std::string applyListen(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string error;
    http::ListenAddress address;
    if (!http::parseListenAddress(text, address, error)) {
        return refusal(name, toolkit::quoted(text) + " " + error);
    }
    options.listen = std::string(text);
    return {};
}

// Takes any path without opening it, so a wrong one is not noticed at this point.
std::string applyWebConfig(std::string_view, std::string_view text, ServeOptions& options) {
    options.webConfig = std::string(text);
    return {};
}

std::string applyMaxConnections(std::string_view name, std::string_view text,
                                ServeOptions& options) {
    std::uint64_t count = 0;
    std::string problem;
    // The minimum of 1 keeps 0 out of reach, because 0 in maxConnections already means the
    // server's default.
    if (!toolkit::parseUnsigned(text,
                                {.minimum = 1,
                                 .maximum = kMaxConnectionsLimit,
                                 .hexadecimal = false,
                                 .expected = "a number of connections from 1 to " +
                                             std::to_string(kMaxConnectionsLimit)},
                                count, problem)) {
        return refusal(name, problem);
    }
    // The cast loses nothing: count is at most 65536 here.
    options.maxConnections = static_cast<std::uint32_t>(count);
    return {};
}

std::string applyLogDir(std::string_view, std::string_view text, ServeOptions& options) {
    options.agent.logDir = std::string(text);
    return {};
}

std::string applyStateDir(std::string_view, std::string_view text, ServeOptions& options) {
    options.agent.stateDir = std::string(text);
    return {};
}

// Takes either the word for a save after every readout or a duration above 0 and up to one hour.
std::string applyStateInterval(std::string_view name, std::string_view text,
                               ServeOptions& options) {
    if (text == kStateEveryReadout) {
        // Zero is free to carry this meaning, since parseDuration refuses a duration of 0 and no
        // text can produce it by accident.
        options.agent.stateIntervalSeconds = 0;
        return {};
    }
    double seconds = 0;
    std::string problem;
    // parseDuration allows up to 366 days, so the shorter limit is applied on top: "1h" is 3600
    // and passes, "2h" is 7200 and is refused. Its own wording in problem is dropped, as it would
    // name the 366 days.
    if (!parseDuration(text, seconds, problem) || seconds > kMaxStateIntervalSeconds) {
        return refusal(name, toolkit::quoted(text) +
                                 " is not a duration of at most 1h such as 1m or 30s, nor " +
                                 std::string(kStateEveryReadout));
    }
    options.agent.stateIntervalSeconds = seconds;
    return {};
}

// The words are matched exactly, so "CSV" is refused. A new format needs its branch here and its
// name in the refusal.
std::string applyLogFormat(std::string_view name, std::string_view text, ServeOptions& options) {
    if (text == "csv") {
        options.agent.logFormat = recording::OutputFormat::Csv;
    } else if (text == "influx") {
        options.agent.logFormat = recording::OutputFormat::Influx;
    } else {
        return refusal(name, toolkit::quoted(text) + " is not a log format (csv or influx)");
    }
    return {};
}

// The file is loaded into the very record the command line fills. That is what lets later options
// override its values, and what makes repeating ones such as --port and --influx-tag add to its
// lists.
std::string applyConfig(std::string_view, std::string_view text, ServeOptions& options) {
    std::string error;
    const std::string path(text);
    if (!loadServeConfigFile(path, options, error)) {
        // Returned as it is, without refusal(): the loader's faults already name the file and may
        // run over several lines.
        return error;
    }
    // This relies on --config being checked before --port. Both append to the same list, so a port
    // taken earlier would hide a file that names no analyzer.
    if (options.agent.analyzers.empty()) {
        return path + ": names no analyzer (add [[analyzer]] tables)";
    }
    // Recorded last, so a path stands in config once its file has loaded and named at least one
    // analyzer.
    options.config = path;
    return {};
}

// Takes PATH or NAME=PATH and appends one analyzer. The path is checked first, then the name, then
// whether the name is new; the list changes only when all of them pass.
std::string applyPort(std::string_view name, std::string_view text, ServeOptions& options) {
    const std::string argument(text);
    agent::AnalyzerSetup setup;
    // The first "=" splits, so a path may hold more of them if a name is given: "a=/dev/x=1" is
    // the analyzer a on /dev/x=1. Without a name, "/dev/x=1" would be read as the name "/dev/x".
    const std::size_t equals = argument.find('=');
    setup.line.path = equals == std::string::npos ? argument : argument.substr(equals + 1);
    if (setup.line.path.empty()) {
        return refusal(name, argument + " needs a device path");
    }
    if (const std::string problem = portNameError(setup.line.path, kTargetSystem);
        !problem.empty()) {
        return refusal(name, argument + ": " + problem);
    }
    // Without "=" the name is made from the path, so it can turn out unusable or equal to another
    // through no choice of the user; it goes through the same checks as a given one.
    setup.name = equals == std::string::npos ? defaultAnalyzerName(setup.line.path)
                                             : argument.substr(0, equals);
    std::string problem = analyzerNameProblem(setup.name);
    // The hint is for a name derived from the path; someone who wrote NAME=PATH already knows the
    // form.
    if (!problem.empty() && equals == std::string::npos) {
        problem += " (give one as NAME=PATH)";
    }
    // Looked for only when the name is good, so the first problem is not overwritten by a second
    // one.
    if (problem.empty()) {
        problem = duplicateAnalyzerProblem(options.agent.analyzers, setup.name);
    }
    if (!problem.empty()) {
        return refusal(name, argument + ": " + problem);
    }
    options.agent.analyzers.push_back(std::move(setup));
    return {};
}

// The row has no unlessEmpty around it, so an empty value reaches parseUnsigned instead of being
// passed over. The lower bound of 1 leaves 0 to mean that nothing is simulated.
std::string applySimulate(std::string_view name, std::string_view text, ServeOptions& options) {
    std::uint64_t count = 0;
    std::string problem;
    if (!toolkit::parseUnsigned(
            text,
            {.minimum = 1,
             .maximum = kMaxSimulated,
             .hexadecimal = false,
             .expected = "a number of analyzers from 1 to " + std::to_string(kMaxSimulated)},
            count, problem)) {
        return refusal(name, problem);
    }
    options.simulate = static_cast<std::uint32_t>(count);
    return {};
}

// The line parameters are folded once all are known (foldServeLine).
template <std::string ServeLineArguments::*field>
std::string applyLine(std::string_view, std::string_view text, ServeOptions& options) {
    // Stored without a check: whether a value is good depends on the others, such as --settings
    // next to --baud. A bad one is therefore refused by the fold and not here.
    options.line.*field = std::string(text);
    return {};
}

std::string applyMqttUrl(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string error;
    // The endpoint exists for the check alone and ends with the if; the text is what is kept, to
    // be parsed again where it is used.
    if (publish::MqttEndpoint endpoint; !publish::parseMqttUrl(text, endpoint, error)) {
        // The URL itself is not repeated: it may hold what does not belong in a log.
        return std::string(name) + ": " + error;
    }
    options.mqtt.url = std::string(text);
    return {};
}

std::string applyMqttPrefix(std::string_view name, std::string_view text, ServeOptions& options) {
    // An empty text gets here too, because the row calls this function directly. Up to 64 bytes
    // the refusal shows the whole text; one of 65 is shown by its first 48 bytes and "(65 bytes)".
    if (std::string problem = publish::mqttPrefixError(text); !problem.empty()) {
        // A long one is named by its start.
        const std::string shown = text.size() > 64 ? toolkit::quoted(text.substr(0, 48)) + "... (" +
                                                         std::to_string(text.size()) + " bytes)"
                                                   : toolkit::quoted(text);
        return refusal(name, shown + ": " + problem);
    }
    options.mqtt.prefix = std::string(text);
    return {};
}

template <std::string ServeMqttSettings::*field>
std::string applyMqttFile(std::string_view, std::string_view text, ServeOptions& options) {
    // Only the path is kept; the file is not opened here, so a missing one is not noticed while
    // the options are read.
    options.mqtt.*field = std::string(text);
    return {};
}

std::string applyMqttDiscovery(std::string_view name, std::string_view text,
                               ServeOptions& options) {
    // Exactly these two words, in lower case. The refusal comes before the assignment, which would
    // otherwise take any other word for off.
    if (text != "on" && text != "off") {
        return refusal(name, toolkit::quoted(text) + " is neither on nor off");
    }
    options.mqtt.discovery = text == "on";
    return {};
}

std::string applyInfluxUrl(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string error;
    // Checks this URL by itself; whether it fits the database, org, user and CA settings is for
    // influxSettingsError, which parses the stored text again.
    if (publish::InfluxEndpoint endpoint; !publish::parseInfluxUrl(text, endpoint, error)) {
        // The URL itself is not repeated: it may hold what does not belong in a log.
        return std::string(name) + ": " + error;
    }
    options.influx.url = std::string(text);
    return {};
}

// Each call adds one tag, in the order given, and checks it against those already taken.
std::string applyInfluxTag(std::string_view name, std::string_view text, ServeOptions& options) {
    std::string problem;
    auto tag = publish::parseInfluxTag(text, problem);
    if (!tag) {
        return refusal(name, problem);
    }
    // The list is not cleared between the file and the command line, so site=south after the
    // file's site=north is refused as given twice instead of replacing it.
    for (const auto& [key, value] : options.influx.tags) {
        if (key == tag->first) {
            return refusal(name, "the tag " + toolkit::quoted(key) + " is given twice");
        }
    }
    options.influx.tags.push_back(std::move(*tag));
    return {};
}

std::string applyInfluxBuffer(std::string_view name, std::string_view text, ServeOptions& options) {
    std::uint64_t bytes = 0;
    std::string problem;
    // The bounds are the writer's least buffer and the 1 TiB of parseByteSize. Once set, the value
    // also counts as an InfluxDB setting that needs a server.
    if (!parseByteSize(text, publish::kInfluxLeastBufferBytes, bytes, problem)) {
        return refusal(name, problem);
    }
    options.influx.bufferBytes = bytes;
    return {};
}

template <std::string ServeInfluxSettings::*field>
std::string applyInfluxText(std::string_view, std::string_view text, ServeOptions& options) {
    // Any text is taken here; which of these fields may stand together is decided later by
    // influxSettingsError.
    options.influx.*field = std::string(text);
    return {};
}

std::string applyCheck(std::string_view, std::string_view, ServeOptions& options) {
    // A flag row carries no value, so name and text go unused and the call itself is the
    // information.
    options.check = true;
    return {};
}

std::string applyHelp(std::string_view, std::string_view, ServeOptions& options) {
    options.help = true;
    return {};
}

// On the command line an empty value ("--interval=") leaves the option as it was.
template <std::string (*apply)(std::string_view, std::string_view, ServeOptions&)>
std::string unlessEmpty(std::string_view name, std::string_view text, ServeOptions& options) {
    // An empty return means the value was taken, so the skipped case looks like success and a
    // value from the config file stays in force. Rows without this wrapper, such as --port and
    // --mqtt-prefix, see the empty text and answer for it themselves.
    return text.empty() ? std::string() : apply(name, text, options);
}

// --config first: the command line's values come after the file's and override them.
constexpr std::array kTable{
    ServeOptionRow{"--config", "", FileValue::None, false, false, unlessEmpty<applyConfig>},
    ServeOptionRow{"--port", "", FileValue::None, true, false, applyPort},
    ServeOptionRow{"--simulate", "", FileValue::None, false, false, applySimulate},
    ServeOptionRow{"--settings", "", FileValue::None, false, false,
                   unlessEmpty<applyLine<&ServeLineArguments::settings>>},
    ServeOptionRow{"--baud", "", FileValue::None, false, false,
                   unlessEmpty<applyLine<&ServeLineArguments::baud>>},
    ServeOptionRow{"--data-bits", "", FileValue::None, false, false,
                   unlessEmpty<applyLine<&ServeLineArguments::dataBits>>},
    ServeOptionRow{"--parity", "", FileValue::None, false, false,
                   unlessEmpty<applyLine<&ServeLineArguments::parity>>},
    ServeOptionRow{"--stop-bits", "", FileValue::None, false, false,
                   unlessEmpty<applyLine<&ServeLineArguments::stopBits>>},
    ServeOptionRow{"--interval", "interval", FileValue::Number, false, false,
                   unlessEmpty<applyInterval>},
    ServeOptionRow{"--history", "history", FileValue::Duration, false, false,
                   unlessEmpty<applyHistory>},
    ServeOptionRow{"--listen", "listen", FileValue::Text, false, false, unlessEmpty<applyListen>},
    ServeOptionRow{"--web-config", "web_config", FileValue::Text, false, false,
                   unlessEmpty<applyWebConfig>},
    ServeOptionRow{"--max-connections", "max_connections", FileValue::Number, false, false,
                   unlessEmpty<applyMaxConnections>},
    ServeOptionRow{"--log-dir", "log_dir", FileValue::Text, false, false, unlessEmpty<applyLogDir>},
    ServeOptionRow{"--format", "log_format", FileValue::Text, false, false,
                   unlessEmpty<applyLogFormat>},
    ServeOptionRow{"--state-dir", "state_dir", FileValue::Text, false, false,
                   unlessEmpty<applyStateDir>},
    ServeOptionRow{"--state-interval", "state_interval", FileValue::Duration, false, false,
                   unlessEmpty<applyStateInterval>},
    ServeOptionRow{
        "--statistics-minutes", "statistics_minutes", FileValue::Duration, false, false,
        unlessEmpty<applyRetention<&agent::StatisticsRetention::minutesMs,
                                   static_cast<int>(kMaxStatisticsMinutesDays)>>},
    ServeOptionRow{
        "--statistics-hours", "statistics_hours", FileValue::Duration, false, false,
        unlessEmpty<applyRetention<&agent::StatisticsRetention::hoursMs,
                                   static_cast<int>(kMaxStatisticsHoursDays)>>},
    ServeOptionRow{"--tariff-price", "tariff.price_per_kwh", FileValue::Number, false, false,
                   unlessEmpty<applyTariffPrice>},
    ServeOptionRow{"--tariff-currency", "tariff.currency", FileValue::Text, false, false,
                   unlessEmpty<applyTariffCurrency>},
    ServeOptionRow{"--mqtt", "mqtt.url", FileValue::Text, false, false, unlessEmpty<applyMqttUrl>},
    ServeOptionRow{"--mqtt-ca", "mqtt.ca", FileValue::Text, false, false,
                   unlessEmpty<applyMqttFile<&ServeMqttSettings::caFile>>},
    ServeOptionRow{"--mqtt-cert", "mqtt.cert", FileValue::Text, false, false,
                   unlessEmpty<applyMqttFile<&ServeMqttSettings::certFile>>},
    ServeOptionRow{"--mqtt-key", "mqtt.key", FileValue::Text, false, false,
                   unlessEmpty<applyMqttFile<&ServeMqttSettings::keyFile>>},
    ServeOptionRow{"", "mqtt.password_file", FileValue::Text, false, false,
                   unlessEmpty<applyMqttFile<&ServeMqttSettings::passwordFile>>},
    ServeOptionRow{"--mqtt-prefix", "mqtt.prefix", FileValue::Text, false, false,
                   applyMqttPrefix}, // an empty one is refused
    ServeOptionRow{"--mqtt-discovery", "mqtt.discovery", FileValue::Switch, false, false,
                   unlessEmpty<applyMqttDiscovery>},
    ServeOptionRow{"--influx", "influx.url", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxUrl>},
    ServeOptionRow{"--influx-db", "influx.database", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::database>>},
    ServeOptionRow{"--influx-org", "influx.org", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::org>>},
    ServeOptionRow{"--influx-bucket", "influx.bucket", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::bucket>>},
    ServeOptionRow{"", "influx.password_file", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::passwordFile>>},
    ServeOptionRow{"", "influx.token_file", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::tokenFile>>},
    ServeOptionRow{"--influx-ca", "influx.ca_file", FileValue::Text, false, false,
                   unlessEmpty<applyInfluxText<&ServeInfluxSettings::caFile>>},
    ServeOptionRow{"--influx-tag", "influx.tags", FileValue::Texts, true, false, applyInfluxTag},
    ServeOptionRow{"--influx-buffer", "influx.buffer", FileValue::Size, false, false,
                   unlessEmpty<applyInfluxBuffer>},
    ServeOptionRow{"--check", "", FileValue::None, false, true, applyCheck},
    ServeOptionRow{"-h,--help", "", FileValue::None, false, true, applyHelp},
};

} // namespace

std::span<const ServeOptionRow> serveOptionTable() {
    // The span points into a constexpr array at namespace scope, so it stays valid for the whole
    // run and callers may keep it.
    return kTable;
}

// Picks the largest unit that divides the size exactly, so that parseByteSize reads the same
// number back: 1.5 GiB is no whole number of G and becomes "1536M", while 1000 stays "1000".
std::string byteSizeText(std::uint64_t bytes) {
    for (const auto& [shift, unit] : {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "k"}}) {
        const std::uint64_t size = std::uint64_t{1} << shift;
        // The first test is there for 0, which every unit divides: without it 0 would come out as
        // "0G" instead of "0".
        if (bytes >= size && bytes % size == 0) {
            return std::to_string(bytes / size) + unit;
        }
    }
    return std::to_string(bytes);
}

// Strips at most one unit letter, reads the rest as a whole number and tests the range before it
// multiplies.
bool parseByteSize(std::string_view text, std::uint64_t minimum, std::uint64_t& bytes,
                   std::string& error) {
    // 2^40 bytes, the "1024G" of the range message below; change the two together.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 40;
    std::uint64_t unit = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k':
        case 'K':
            unit = std::uint64_t{1} << 10;
            break;
        case 'M':
        case 'm':
            unit = std::uint64_t{1} << 20;
            break;
        case 'G':
        case 'g':
            unit = std::uint64_t{1} << 30;
            break;
        default:
            break;
        }
        // A unit other than 1 also tells that a letter was found, and only then is the last
        // character cut off.
        if (unit != 1) {
            digits.remove_suffix(1);
        }
    }
    std::uint64_t count = 0;
    const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The number must fill the whole rest: a bare "M" leaves nothing, "64MB" stops at the "M"
    // since "B" is no unit, and "1.5G" stops at the point.
    if (digits.empty() || code != std::errc() || end != digits.data() + digits.size()) {
        error = toolkit::quoted(text) +
                " is not a size (a number of bytes, or with k, M or G: \"64M\")";
        return false;
    }
    // The division comes first so that the product cannot wrap: with G the limit is 1024, so 1025G
    // is refused before anything is multiplied. A count of 2^34 with G would otherwise wrap to 0
    // in 64 bits.
    if (count > kMost / unit || count * unit > kMost || count * unit < minimum) {
        error =
            toolkit::quoted(text) + " is out of range: from " + byteSizeText(minimum) + " to 1024G";
        return false;
    }
    bytes = count * unit;
    return true;
}

// Looks at the settings together, which the single checks cannot do, and so belongs after the last
// option is in. It reports the first conflict it finds, and later tests lean on earlier ones
// having passed.
std::string influxSettingsError(const ServeInfluxSettings& influx) {
    const bool v1 = !influx.database.empty();
    // Either half is enough to mean 2.x, so that a lone org or bucket gets the message about the
    // missing half further down.
    const bool v2 = !influx.org.empty() || !influx.bucket.empty();
    // Without a URL nothing is written, so any other setting is a sign of a forgotten server. With
    // none at all the answer is empty and the rest is skipped.
    if (influx.url.empty()) {
        return v1 || v2 || !influx.passwordFile.empty() || !influx.tokenFile.empty() ||
                       !influx.caFile.empty() || !influx.tags.empty() || influx.bufferBytes
                   ? "the InfluxDB settings need a server: --influx URL"
                   : "";
    }
    // Equal means neither form or both forms, and one message covers the two cases. Past this
    // point exactly one of v1 and v2 holds.
    if (v1 == v2) {
        return "--influx needs either --influx-db DB (InfluxDB 1.x) or --influx-org ORG and "
               "--influx-bucket BUCKET (2.x), not both";
    }
    if (v2 && (influx.org.empty() || influx.bucket.empty())) {
        return "InfluxDB 2.x needs both --influx-org ORG and --influx-bucket BUCKET";
    }
    std::string error;
    publish::InfluxEndpoint endpoint;
    // A URL that does not parse is not reported from here; the tests that need the endpoint are
    // skipped instead. Each of them asks parsed first, because the endpoint says nothing
    // dependable after a failure.
    const bool parsed = publish::parseInfluxUrl(influx.url, endpoint, error);
    if (v1 && !influx.tokenFile.empty()) {
        return "a token_file is for InfluxDB 2.x (--influx-org, --influx-bucket); 1.x logs in "
               "with a user (http://USER@HOST) and a password_file";
    }
    // A user in the URL counts as much as a password file here, since 2.x logs in with a token
    // alone.
    if (v2 && (!influx.passwordFile.empty() || (parsed && !endpoint.user.empty()))) {
        return "InfluxDB 2.x logs in with a token (KELVANE_INFLUX_TOKEN or token_file), not a "
               "user and password";
    }
    // The password would belong to nobody: in 1.x the user comes from the URL.
    if (v1 && !influx.passwordFile.empty() && parsed && endpoint.user.empty()) {
        return "an InfluxDB password_file is given but the URL names no user (http://USER@HOST)";
    }
    if (!influx.caFile.empty() && parsed && !endpoint.tls) {
        return "--influx-ca (ca_file) is for an https:// URL";
    }
    return {};
}

std::string refusal(std::string_view name, std::string_view problem) {
    return std::string(name) + " " + std::string(problem);
}

// The general limit is the one of the history, 366 days; options with another limit call
// parseDurationWithin.
bool parseDuration(std::string_view text, double& seconds, std::string& error) {
    return parseDurationWithin(text, kMaxHistoryDays, seconds, error);
}

bool parseDurationWithin(std::string_view text, double maxDays, double& seconds,
                         std::string& error) {
    // Kept for the refusal, which quotes what was typed; text itself loses its unit letter below.
    const std::string_view given = text;
    constexpr std::pair<char, double> kUnits[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', kSecondsPerDay}};
    double scale = 1;
    if (!text.empty()) {
        // The name seconds in this loop is the unit's length and hides the output parameter, which
        // stays untouched until the end.
        for (const auto& [unit, seconds] : kUnits) {
            if (text.back() == unit) {
                scale = seconds;
                text.remove_suffix(1);
                // One letter at most is removed. Without the break "5ms" would lose its "s" and
                // then its "m" and pass as 5 minutes; so it keeps "5m", which the number check
                // refuses.
                break;
            }
        }
    }
    double value = 0;
    const char* end = text.data() + text.size();
    // As with the price, a sign or an empty rest, such as from a bare "h", fails before
    // from_chars, and the fixed format takes "1.5" but not "1e3".
    const auto [stop, failure] =
        text.empty() || text.front() == '+' || text.front() == '-'
            ? std::from_chars_result{text.data(), std::errc::invalid_argument}
            : std::from_chars(text.data(), end, value, std::chars_format::fixed);
    const double taken = value * scale;
    // Written as !(taken > 0) so that NaN is refused too, since any comparison with it is false;
    // infinity falls to the upper limit. The limit itself is allowed: with 366 days, "366d" is
    // 31622400 seconds and passes.
    if (failure != std::errc() || stop != end || !(taken > 0) || taken > maxDays * kSecondsPerDay) {
        error = toolkit::quoted(given) +
                " is not a duration such as 24h, 90m, 45s or 2d (at most " + daysText(maxDays) +
                ")";
        return false;
    }
    seconds = taken;
    return true;
}

std::string analyzerNameProblem(std::string_view name) {
    if (agent::isAnalyzerName(name)) {
        return {};
    }
    // Both consist of characters the general message lists as allowed, so that message would
    // puzzle the reader; they get their own.
    if (name == "." || name == "..") {
        return "the analyzer name " + toolkit::quoted(name) + " is a step of a path, not a name";
    }
    return "the analyzer name " + toolkit::quoted(name) + " is not 1 to " +
           std::to_string(agent::kMaxAnalyzerNameLength) + " characters of A-Z a-z 0-9 _ . -";
}

// Separate from analyzerNameProblem because a name can be well formed and still be no usable file
// name. The refusal puts a replacement from nonDeviceName next to the reason.
std::string analyzerFilesProblem(std::string_view name) {
    const std::string problem = agent::analyzerFileNameProblem(name);
    if (problem.empty()) {
        return {};
    }
    // Refused on every system: a config written on Linux may be used on Windows.
    return "the analyzer name " + toolkit::quoted(name) +
           " cannot name its log and state files: " + problem +
           ", not a file; name the analyzer otherwise, such as " +
           toolkit::quoted(recording::nonDeviceName(name));
}

// Compares the names in lower case, pair by pair, and reports the first clash with the earlier
// analyzer named first. Identical names would match as well.
std::string sharedFilesProblem(const std::vector<agent::AnalyzerSetup>& analyzers) {
    const auto folded = [](std::string name) {
        for (char& c : name) {
            // Folds A to Z by hand, so the result does not hang on the locale; "Main" and "MAIN"
            // both become "main". The parameter is a copy, so the analyzers keep their spelling.
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return name;
    };
    for (std::size_t i = 0; i < analyzers.size(); ++i) {
        // Stopping before i visits each pair once and keeps an analyzer from being compared with
        // itself.
        for (std::size_t j = 0; j < i; ++j) {
            if (folded(analyzers[i].name) == folded(analyzers[j].name)) {
                // Two writers of one log and one energy state would overwrite each other.
                return "the analyzers " + toolkit::quoted(analyzers[j].name) + " and " +
                       toolkit::quoted(analyzers[i].name) +
                       " would share their log and state files on Windows, which does not tell "
                       "upper from lower case in a file name; name them apart";
            }
        }
    }
    return {};
}

std::string duplicateAnalyzerProblem(const std::vector<agent::AnalyzerSetup>& analyzers,
                                     std::string_view name) {
    for (const agent::AnalyzerSetup& other : analyzers) {
        // An exact comparison: "Main" and "main" are two names here, and their clash over files is
        // left to sharedFilesProblem.
        if (other.name == name) {
            return "a second analyzer named " + toolkit::quoted(name);
        }
    }
    return {};
}

// Lets one set of messages from the fold serve both sources: "--baud/--data-bits" becomes
// "baud/data_bits".
std::string asFileKeys(std::string text) {
    constexpr std::pair<std::string_view, std::string_view> kKeys[] = {{"--baud", "baud"},
                                                                       {"--data-bits", "data_bits"},
                                                                       {"--parity", "parity"},
                                                                       {"--stop-bits", "stop_bits"},
                                                                       {"--settings", "settings"}};
    for (const auto& [option, key] : kKeys) {
        // Searching again from the start comes to an end because each replacement makes the text
        // shorter, the keys having no leading dashes. A new key must be shorter than its option as
        // well.
        for (std::size_t found = text.find(option); found != std::string::npos;
             found = text.find(option)) {
            text.replace(found, option.size(), key);
        }
    }
    return text;
}

// Three outcomes: an error with settings and note left alone, a result in settings, or, when no
// parameter was given, success with both as the caller passed them.
std::string foldServeLine(const ServeLineArguments& given, std::optional<PortSettings>& settings,
                          std::string& note) {
    LineArguments line;
    // Turns an empty string into "not given". The views point into the strings of given, so the
    // lambda has to take its argument by reference: a view of a copy would dangle as soon as the
    // lambda returned.
    const auto text = [](const std::string& value) {
        return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    };
    line.baud = text(given.baud);
    line.dataBits = text(given.dataBits);
    line.parity = text(given.parity);
    line.stopBits = text(given.stopBits);
    const bool lineGiven = line.baud || line.dataBits || line.parity || line.stopBits;
    // --settings already states the whole line in one byte, so a second source is refused even
    // where the two would agree.
    if (!given.settings.empty() && lineGiven) {
        return "give either --settings or --baud/--data-bits/--parity/--stop-bits, not both";
    }
    if (!given.settings.empty()) {
        // Parsed into a local first, so that a bad byte leaves the caller's settings as they were.
        PortSettings byte = kDefaultPortSettings;
        std::string problem;
        if (!parseSettingsByte(given.settings, byte, problem)) {
            return refusal("--settings", problem);
        }
        settings = byte;
    } else if (lineGiven) {
        FoldOutcome folded = foldLineArguments(line);
        // Passed on without refusal(), as the fold's message is complete and names the options
        // itself; for a config file asFileKeys rewrites those names.
        if (!folded.error.empty()) {
            return folded.error;
        }
        settings = folded.settings;
        // Set on this path alone: a settings byte is taken as given and leaves nothing to remark
        // on.
        note = std::move(folded.note);
    }
    return {};
}

} // namespace kelvane::cli
