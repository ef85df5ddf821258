// What `kelvane-cli serve` is asked to do, from its command line and its TOML config file: both
// fill one ServeOptions record, every value through the one check of its option, so a value is
// refused in the same words wherever it was given (only the name differs: "--interval" on the
// command line, "FILE:LINE: interval" in the file). The parsers take text and either give the
// options or say in one line what is wrong, so tests and fuzzers can drive them without serving.
//
// Adding an option: its field in ServeOptions, one row in kServeOptionTable (serve_options.cpp)
// with its command-line name, its config-file key, the kind of value the file holds there and the
// function that checks and stores it; then its line in the help text (serve_command_line.cpp)
// and in the manual page. Nothing else reads the command line or the file.
#pragma once

#include "agent/agent.h"
#include "agent/statistics_store.h"
#include "tools/target_system.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8750";
inline constexpr std::uint32_t kMaxSimulated = 256;
inline constexpr double kSecondsPerDay = 86400;
inline constexpr double kMaxHistoryDays = 366;
inline constexpr double kMaxHistorySeconds = kMaxHistoryDays * kSecondsPerDay;
// A config file is a regular file of at most this size (a real one is a few KiB): /dev/zero or a
// FIFO given by mistake is refused at once instead of read without end.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 1024 * 1024;
inline constexpr std::uint32_t kMaxConnectionsLimit = 65536;
// The minutes of the statistics are kept at most a year, the hours and days at most a century.
inline constexpr double kMaxStatisticsMinutesDays = 366;
inline constexpr double kMaxStatisticsHoursDays = 36525;

// Publishing over MQTT, as given on the command line or in [mqtt] of the config file; an empty
// URL publishes nothing. The password is never among them: it comes from the environment or
// from the password file when publishing starts.
struct ServeMqttSettings {
    std::string url; // mqtt://[USER@]HOST[:PORT] or mqtts://..., checked by parseMqttUrl
    std::string caFile, certFile, keyFile, passwordFile;
    std::string prefix;            // empty: kelvane
    std::optional<bool> discovery; // Home Assistant discovery; on unless set off
    // Where the devices in Home Assistant link to (empty: nowhere): no option, serve sets it from
    // the address it listens on before the outputs start.
    std::string dashboardUrl;
};

// Writing to InfluxDB, as given on the command line or in [influx] of the config file; an empty
// URL writes nothing. 1.x names a database, 2.x an org and a bucket. The password and the token
// are never among them: the environment or the files named here give them when writing starts.
struct ServeInfluxSettings {
    std::string url;         // http[s]://[USER@]HOST[:PORT][/PATH], checked by parseInfluxUrl
    std::string database;    // 1.x
    std::string org, bucket; // 2.x
    std::string passwordFile, tokenFile;
    std::string caFile; // https://: the CA to trust instead of the system's
    // KEY=VALUE tags added to every point (--influx-tag site=north), checked by parseInfluxTag.
    std::vector<std::pair<std::string, std::string>> tags;
    std::optional<std::uint64_t> bufferBytes; // --influx-buffer; unset: the writer's default
};

// The line parameters of the command line, for every analyzer, as given (folded at the end).
struct ServeLineArguments {
    std::string settings, baud, dataBits, parity, stopBits;
};

struct ServeOptions {
    agent::AgentOptions agent; // interval, history, log dir and the analyzers (report unset)
    ServeMqttSettings mqtt;
    ServeInfluxSettings influx;
    std::string listen = std::string(kDefaultListen);
    // TLS and basic auth for the HTTP server (http/web_config.h), read and checked whole when
    // serve starts; empty: none.
    std::string webConfig;
    std::uint32_t maxConnections = 0; // HTTP connections open at once; 0: the server's default
    // How long the statistics' minutes and hours (with the days) are kept.
    agent::StatisticsRetention statistics;
    // A price per kWh and its currency (ISO 4217), both or neither.
    std::optional<double> tariffPrice;
    std::string tariffCurrency;
    std::uint32_t simulate = 0; // N built-in simulated analyzers sim1..simN; their ports come later
    PortSettings simulatedSettings = kDefaultPortSettings;
    std::string config;      // the config file read, if any
    ServeLineArguments line; // command line only
    std::string notes;       // what folding the line parameters changed, one line each
    bool check = false;      // only check the options and say what would run
    bool help = false;
    std::string helpText;
};

struct ServeParseOutcome {
    ServeOptions options;
    std::string error; // empty when the command line (and its config file) are good
};

// Empty when the InfluxDB settings belong together: a URL for any of them, one form (a database,
// or an org and a bucket), the password file with 1.x and a user, the token file with 2.x.
std::string influxSettingsError(const ServeInfluxSettings& influx);

// A size such as "64M", "512k", "2G" (binary multiples: k = 1024) or plain bytes, from minimum
// to 1 TiB; on failure bytes is untouched and error says what is wrong.
bool parseByteSize(std::string_view text, std::uint64_t minimum, std::uint64_t& bytes,
                   std::string& error);

// A size as parseByteSize takes it: "1G", "256M", "512k", or bytes.
std::string byteSizeText(std::uint64_t bytes);

// --state-interval's value for a save after every readout, and its longest duration (what a
// crash may lose of the counting).
inline constexpr std::string_view kStateEveryReadout = "readout";
inline constexpr double kMaxStateIntervalSeconds = 3600;

// What the config file holds for an option.
enum class FileValue : std::uint8_t {
    None,     // the option is for the command line only
    Text,     // a non-empty string
    Texts,    // an array of non-empty strings, each taken as one occurrence (repeats)
    Size,     // a string such as "64M", or a number of bytes
    Number,   // an integer or a decimal
    Duration, // a string such as "24h", or a number of seconds
    Switch,   // true or false (on or off on the command line)
};

struct ServeOptionRow {
    std::string_view option; // on the command line ("--interval"); empty: in the file only
    std::string_view key;    // in the file ("interval", "mqtt.url"); empty: command line only
    FileValue file = FileValue::None;
    bool repeats = false; // every occurrence counts (else the last one)
    bool flag = false;    // on the command line without a value
    // Checks text and stores it in options; "" when taken, else the whole refusal, which begins
    // with name: the option ("--interval") or the file's place and key ("f.toml:3: interval").
    std::string (*apply)(std::string_view name, std::string_view text, ServeOptions& options);
};

// Every option of serve, in the order in which they are checked.
std::span<const ServeOptionRow> serveOptionTable();

// A refusal: the option's name (or the file's place and key), a space and what is wrong.
std::string refusal(std::string_view name, std::string_view problem);

// serve --help in the words of system: how ports are named, what stops it, and MQTT only where
// the build has it.
std::string serveHelp(TargetSystem system);

// The warning for an address that other machines reach while nothing protects the API: what
// protects it on system (--web-config; on Windows, which has none, a reverse proxy).
std::string openListenWarning(std::string_view host, TargetSystem system);

// args are the arguments after "serve".
ServeParseOutcome parseServeCommandLine(std::span<const std::string_view> args);

// A duration such as "24h", "90m", "45s", "2d", "1.5h" or plain seconds ("3600"), above 0 and at
// most kMaxHistorySeconds; on failure seconds is untouched and error says what is wrong.
bool parseDuration(std::string_view text, double& seconds, std::string& error);
// The same up to maxDays.
bool parseDurationWithin(std::string_view text, double maxDays, double& seconds,
                         std::string& error);

// Reads a TOML config file into options: the keys of kServeOptionTable (an [mqtt] or [influx]
// table for those under mqtt. and influx.), and [[analyzer]] tables with name, port and either
// settings or baud/data_bits/parity/stop_bits. An unknown key or a bad value is a fault
// "FILE:LINE: what is wrong"; the file is read to its end and error holds every fault, one a line
// (a file that is no TOML stops at its first syntax error).
bool loadServeConfigFile(const std::string& path, ServeOptions& options, std::string& error);
// The same for text already read, named path in messages.
bool parseServeConfig(std::string_view text, const std::string& path, ServeOptions& options,
                      std::string& error);

// The checks of an analyzer from either source, in the same words.
std::string analyzerNameProblem(std::string_view name); // "" for a good name
// "" when the files named after the analyzer (with a log or state folder) are files wherever
// the config is used; else why not and which name to take instead.
std::string analyzerFilesProblem(std::string_view name);
// "" unless two analyzers' names differ only in case: Windows takes their files for one file.
std::string sharedFilesProblem(const std::vector<agent::AnalyzerSetup>& analyzers);
std::string duplicateAnalyzerProblem(const std::vector<agent::AnalyzerSetup>& analyzers,
                                     std::string_view name); // "" when the name is new

// Folds the line parameters into one settings byte (nothing when none was given); error and
// note name the command-line options (asFileKeys turns them into the file's keys).
std::string foldServeLine(const ServeLineArguments& line, std::optional<PortSettings>& settings,
                          std::string& note);
// "--baud" -> "baud" and so on, in a message of the fold.
std::string asFileKeys(std::string text);

} // namespace kelvane::cli
