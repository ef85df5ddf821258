// What `kelvane-cli serve` is asked to do, from its command line and its TOML config file. The
// parsers take text and either give the options or say in one line what is wrong, so tests and
// fuzzers can drive them without serving.
#pragma once

#include "agent/agent.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8750";
inline constexpr std::uint32_t kMaxSimulated = 256;
inline constexpr double kMaxHistorySeconds = 366.0 * 86400;

struct ServeOptions {
    agent::AgentOptions agent; // interval, history, log dir and the analyzers (report unset)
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

// args are the arguments after "serve".
ServeParseOutcome parseServeCommandLine(std::span<const std::string_view> args);

// A duration such as "24h", "90m", "45s", "2d", "1.5h" or plain seconds ("3600"), above 0 and at
// most kMaxHistorySeconds.
std::optional<double> parseDuration(std::string_view text);

// The port's base name as an analyzer's default name: "/dev/ttyUSB0" gives "ttyUSB0".
std::string defaultAnalyzerName(std::string_view port);

// What the config file sets; a key not given stays empty.
struct ServeFileConfig {
    std::optional<double> intervalSeconds;
    std::optional<std::string> listen;
    std::optional<double> historySeconds;
    std::optional<std::string> logDir;
    std::vector<agent::AnalyzerSpec> analyzers;
    std::string notes;
};

// Reads a TOML file: top-level interval, listen, history, log_dir and [[analyzer]] tables with
// name, port and either settings or baud/data_bits/parity/stop_bits. An unknown key or a bad
// value is an error "FILE:LINE: what is wrong".
bool loadServeConfigFile(const std::string& path, ServeFileConfig& config, std::string& error);
// The same for text already read, named path in messages.
bool parseServeConfig(std::string_view text, const std::string& path, ServeFileConfig& config,
                      std::string& error);

} // namespace kelvane::cli
