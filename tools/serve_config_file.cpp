// The config file of serve, through toml++ (its exceptions are caught here, at its edge).
#include "tools/cli_options.h"
#include "tools/line_arguments.h"
#include "tools/serve_options.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

namespace kelvane::cli {

using namespace recording;

namespace {

std::string at(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line) + ": ";
}

// The fold's messages name the command-line options; in the file the keys are meant.
std::string asFileKeys(std::string text) {
    constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"--baud", "baud"},
        {"--data-bits", "data_bits"},
        {"--parity", "parity"},
        {"--stop-bits", "stop_bits"},
        {"--settings", "settings"}};
    for (const auto& [option, key] : kKeys) {
        for (std::size_t found = text.find(option); found != std::string::npos;
             found = text.find(option)) {
            text.replace(found, option.size(), key);
        }
    }
    return text;
}

// A number (integer or decimal) within (0, max].
std::optional<double> positiveNumber(const toml::node& node, double max) {
    const auto value = node.is_number() ? node.value<double>() : std::nullopt;
    if (!value || !(*value > 0) || *value > max) {
        return std::nullopt;
    }
    return value;
}

// The text form of an integer, decimal or string value, for the line-parameter fold.
std::optional<std::string> valueText(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    if (const auto* integer = node.as_integer()) {
        return std::to_string(integer->get());
    }
    if (const auto* decimal = node.as_floating_point()) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << decimal->get();
        return out.str();
    }
    return std::nullopt;
}

bool readAnalyzer(const toml::table& table, const std::string& path, ServeFileConfig& config,
                  std::string& error) {
    agent::AnalyzerSetup setup;
    std::optional<std::string> name;
    const toml::node* nameNode = nullptr;
    std::optional<PortSettings> settings;
    const toml::node* settingsNode = nullptr;
    std::string texts[4]; // baud, data bits, parity, stop bits, kept alive for the fold
    LineArguments line;
    const toml::node* lineNode = nullptr;
    for (const auto& [key, node] : table) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        if (word == "name" || word == "port") {
            const auto* text = node.as_string();
            if (text == nullptr || text->get().empty()) {
                error = where + std::string(word) + " must be a non-empty string";
                return false;
            }
            if (word == "name") {
                name = text->get();
                nameNode = &node;
            } else {
                setup.port = text->get();
            }
        } else if (word == "settings") {
            const auto* integer = node.as_integer();
            if (integer == nullptr || integer->get() < 0 || integer->get() > 0xFF) {
                error = where + "settings must be a byte, an integer from 0 to 255 (such as 0x58)";
                return false;
            }
            settings = static_cast<PortSettings>(integer->get());
            settingsNode = &node;
        } else if (word == "baud" || word == "data_bits" || word == "parity" ||
                   word == "stop_bits") {
            const std::size_t slot = word == "baud" ? 0 : word == "data_bits" ? 1 : word == "parity" ? 2 : 3;
            const auto text = valueText(node);
            if (!text) {
                error = where + std::string(word) + " must be a number or a string";
                return false;
            }
            texts[slot] = *text;
            (slot == 0   ? line.baud
             : slot == 1 ? line.dataBits
             : slot == 2 ? line.parity
                         : line.stopBits) = std::string_view(texts[slot]);
            lineNode = &node;
        } else {
            error = at(path, key.source()) + "unknown key '" + std::string(word) +
                    "' in [[analyzer]] (name, port, settings, baud, data_bits, parity, stop_bits)";
            return false;
        }
    }
    const std::string where = at(path, table.source());
    if (setup.port.empty()) {
        error = where + "[[analyzer]] needs port, the device path";
        return false;
    }
    setup.name = name.value_or(defaultAnalyzerName(setup.port));
    if (!agent::isAnalyzerName(setup.name)) {
        error = (nameNode != nullptr ? at(path, nameNode->source()) : where) + "analyzer name '" +
                setup.name + "' is not 1 to 64 characters of A-Z a-z 0-9 _ . -" +
                (nameNode != nullptr ? "" : " (give name = \"...\")");
        return false;
    }
    for (const agent::AnalyzerSetup& other : config.analyzers) {
        if (other.name == setup.name) {
            error = where + "a second analyzer named '" + setup.name + "'";
            return false;
        }
    }
    if (settings && lineNode != nullptr) {
        error = at(path, settingsNode->source()) +
                "give either settings or baud/data_bits/parity/stop_bits, not both";
        return false;
    }
    if (settings) {
        setup.settings = *settings;
    } else if (lineNode != nullptr) {
        FoldOutcome folded = foldLineArguments(line);
        if (!folded.error.empty()) {
            error = at(path, lineNode->source()) + asFileKeys(folded.error);
            return false;
        }
        setup.settings = folded.settings;
        if (!folded.note.empty()) {
            config.notes += setup.name + ": " + asFileKeys(folded.note) + "\n";
        }
    }
    config.analyzers.push_back(std::move(setup));
    return true;
}

bool readMqtt(const toml::table& table, const std::string& path, ServeMqttSettings& mqtt,
              std::string& error) {
    for (const auto& [key, node] : table) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        if (word == "discovery") {
            const auto* flag = node.as_boolean();
            if (flag == nullptr) {
                error = where + "discovery must be true or false";
                return false;
            }
            mqtt.discovery = flag->get();
            continue;
        }
        std::string* text = word == "url"             ? &mqtt.url
                            : word == "ca"            ? &mqtt.caFile
                            : word == "cert"          ? &mqtt.certFile
                            : word == "key"           ? &mqtt.keyFile
                            : word == "password_file" ? &mqtt.passwordFile
                            : word == "prefix"        ? &mqtt.prefix
                                                      : nullptr;
        if (text == nullptr) {
            error = at(path, key.source()) + "unknown key '" + std::string(word) +
                    "' in [mqtt] (url, ca, cert, key, password_file, prefix, discovery)";
            return false;
        }
        const auto* value = node.as_string();
        if (value == nullptr || value->get().empty()) {
            error = where + std::string(word) + " must be a non-empty string";
            return false;
        }
        *text = value->get();
        if (word == "url" || word == "prefix") {
            ServeMqttSettings alone;
            alone.url = word == "url" ? *text : "mqtt://localhost";
            alone.prefix = word == "prefix" ? *text : "";
            if (std::string problem = mqttSettingsError(alone, "url", "prefix"); !problem.empty()) {
                error = where + problem;
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool parseServeConfig(std::string_view text, const std::string& path, ServeFileConfig& config,
                      std::string& error) {
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& failure) {
        error = at(path, failure.source()) + std::string(failure.description());
        return false;
    }
    for (const auto& [key, node] : root) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        if (word == "interval") {
            config.intervalSeconds = positiveNumber(node, kMaxIntervalSeconds);
            if (!config.intervalSeconds) {
                error = where + "interval must be a number of seconds above 0 and at most 86400";
                return false;
            }
        } else if (word == "history") {
            const auto* textValue = node.as_string();
            config.historySeconds = textValue != nullptr ? parseDuration(textValue->get())
                                                         : positiveNumber(node, kMaxHistorySeconds);
            if (!config.historySeconds) {
                error = where + "history must be a duration such as \"24h\", \"90m\" or \"2d\" "
                                "(at most 366 days), or a number of seconds";
                return false;
            }
        } else if (word == "listen" || word == "log_dir") {
            const auto* textValue = node.as_string();
            if (textValue == nullptr || textValue->get().empty()) {
                error = where + std::string(word) + " must be a non-empty string";
                return false;
            }
            (word == "listen" ? config.listen : config.logDir) = textValue->get();
        } else if (word == "log_format") {
            const auto* textValue = node.as_string();
            config.logFormat =
                textValue != nullptr ? parseLogFormat(textValue->get()) : std::nullopt;
            if (!config.logFormat) {
                error = where + "log_format must be \"csv\" or \"influx\"";
                return false;
            }
        } else if (word == "mqtt") {
            const auto* table = node.as_table();
            if (table == nullptr) {
                error = where + "mqtt must be a table, [mqtt]";
                return false;
            }
            if (!readMqtt(*table, path, config.mqtt, error)) {
                return false;
            }
        } else if (word == "analyzer") {
            const auto* tables = node.as_array();
            if (tables == nullptr || !tables->is_array_of_tables()) {
                error = where + "analyzer must be [[analyzer]] tables";
                return false;
            }
            for (const toml::node& element : *tables) {
                if (!readAnalyzer(*element.as_table(), path, config, error)) {
                    return false;
                }
            }
        } else {
            error = at(path, key.source()) + "unknown key '" + std::string(word) +
                    "' (interval, listen, history, log_dir, log_format, [[analyzer]], [mqtt])";
            return false;
        }
    }
    return true;
}

bool loadServeConfigFile(const std::string& path, ServeFileConfig& config, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the config file " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = "cannot read the config file " + path;
        return false;
    }
    return parseServeConfig(text.str(), path, config, error);
}

} // namespace kelvane::cli
