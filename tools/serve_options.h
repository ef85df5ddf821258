// What `kelvane-cli serve` is asked to do, from its command line and its TOML config file. The
// parsers take text and either give the options or say in one line what is wrong, so tests and
// fuzzers can drive them without serving.
#pragma once

#include "agent/agent.h"
#include "tools/target_system.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8750";
inline constexpr std::uint32_t kMaxSimulated = 256;
inline constexpr double kMaxHistorySeconds = 366.0 * 86400;

// Publishing over MQTT, as given on the command line or in [mqtt] of the config file; an empty
// URL publishes nothing. The password is never among them: it comes from the environment or
// from the password file when publishing starts.
struct ServeMqttSettings {
    std::string url; // mqtt://[USER@]HOST[:PORT] or mqtts://..., checked by parseMqttUrl
    std::string caFile, certFile, keyFile, passwordFile;
    std::string prefix; // empty: kelvane
    std::optional<bool> discovery; // Home Assistant discovery; on unless set off
};

struct ServeOptions {
    agent::AgentOptions agent; // interval, history, log dir and the analyzers (report unset)
    ServeMqttSettings mqtt;
    std::string listen = std::string(kDefaultListen);
    std::uint32_t simulate = 0; // N built-in simulated analyzers sim1..simN; their ports come later
    PortSettings simulatedSettings = kDefaultPortSettings;
    std::string notes; // what folding the line parameters changed, one line each
    bool help = false;
    std::string helpText;
};

struct ServeParseOutcome {
    ServeOptions options;
    std::string error; // empty when the command line (and its config file) are good
};

// Whether this build can publish over MQTT (the Windows build cannot).
#ifndef KELVANE_MQTT
#define KELVANE_MQTT 1
#endif
inline constexpr bool kMqttBuilt = KELVANE_MQTT != 0;

std::optional<agent::LogFormat> parseLogFormat(std::string_view text);
// Empty when the settings can be used: a URL that parses and a sound prefix, and nothing of MQTT
// without a URL; urlName and prefixName are what the messages call the two.
std::string mqttSettingsError(const ServeMqttSettings& mqtt, std::string_view urlName,
                              std::string_view prefixName);

// serve --help in the words of system: how ports are named, what stops it, and MQTT only where
// the build has it.
std::string serveHelp(TargetSystem system);

// args are the arguments after "serve".
ServeParseOutcome parseServeCommandLine(std::span<const std::string_view> args);

// A duration such as "24h", "90m", "45s", "2d", "1.5h" or plain seconds ("3600"), above 0 and at
// most kMaxHistorySeconds.
std::optional<double> parseDuration(std::string_view text);


// What the config file sets; a key not given stays empty.
struct ServeFileConfig {
    std::optional<double> intervalSeconds;
    std::optional<std::string> listen;
    std::optional<double> historySeconds;
    std::optional<std::string> logDir;
    std::optional<agent::LogFormat> logFormat;
    std::vector<agent::AnalyzerSetup> analyzers;
    ServeMqttSettings mqtt; // [mqtt]: url, ca, cert, key, password_file, prefix, discovery
    std::string notes;
};

// Reads a TOML file: top-level interval, listen, history, log_dir, log_format ("csv" or
// "influx"), [[analyzer]] tables with name, port and either settings or
// baud/data_bits/parity/stop_bits, and an [mqtt] table. An unknown key or a bad
// value is an error "FILE:LINE: what is wrong".
bool loadServeConfigFile(const std::string& path, ServeFileConfig& config, std::string& error);
// The same for text already read, named path in messages.
bool parseServeConfig(std::string_view text, const std::string& path, ServeFileConfig& config,
                      std::string& error);

} // namespace kelvane::cli
