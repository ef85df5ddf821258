// The config file of serve, through toml++ (its exceptions are caught here, at its edge): each
// key is an option of serve's table, its value turned into the text the command line would give
// and checked by the same function.
#include "toolkit/argument_values.h"
#include "tools/cli_options.h"
#include "tools/serve_options.h"

#include <toml++/toml.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvane::cli {

namespace {

std::string at(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line) + ": ";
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
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, decimal->get());
        return std::string(text, written.ptr);
    }
    return std::nullopt;
}

// The value of an option's key as the command line would give it; nothing when the file holds
// another kind of value there, and what says so in wrong.
std::optional<std::string> optionText(const toml::node& node, FileValue kind, std::string& wrong) {
    switch (kind) {
    case FileValue::Text:
        if (const auto* text = node.as_string(); text != nullptr && !text->get().empty()) {
            return text->get();
        }
        wrong = "must be a non-empty string";
        break;
    case FileValue::Number:
        if (node.is_number()) {
            return valueText(node);
        }
        wrong = "must be a number";
        break;
    case FileValue::Duration:
        if (node.is_string() || node.is_number()) {
            return valueText(node);
        }
        wrong = "must be a duration such as \"24h\", \"90m\" or \"2d\", or a number of seconds";
        break;
    case FileValue::Switch:
        if (const auto* flag = node.as_boolean()) {
            return flag->get() ? "on" : "off";
        }
        wrong = "must be true or false";
        break;
    case FileValue::None:
        break;
    }
    return std::nullopt;
}

// The option whose file key is section + word ("mqtt." + "url"); nullptr when there is none.
const ServeOptionSpec* optionOfKey(std::string_view section, std::string_view word) {
    for (const ServeOptionSpec& spec : serveOptionTable()) {
        if (spec.key.size() == section.size() + word.size() && spec.key.starts_with(section) &&
            spec.key.ends_with(word)) {
            return &spec;
        }
    }
    return nullptr;
}

// The keys of a section for the message about an unknown one: "interval, listen, ...".
std::string keysOf(std::string_view section) {
    std::string keys;
    for (const ServeOptionSpec& spec : serveOptionTable()) {
        const std::string_view key = spec.key;
        if (key.empty() || !key.starts_with(section) ||
            key.substr(section.size()).find('.') != std::string_view::npos) {
            continue;
        }
        keys += (keys.empty() ? "" : ", ") + std::string(key.substr(section.size()));
    }
    return keys;
}

// Reads the keys of one table (section "" for the top level, "mqtt." for [mqtt]) into options;
// other gives the keys that are no options (the [[analyzer]] tables, [mqtt]), false when it does
// not know the key.
template <typename Other>
bool readOptions(const toml::table& table, std::string_view section, std::string_view unknownText,
                 const std::string& path, ServeOptions& options, std::string& error,
                 const Other& other) {
    for (const auto& [key, node] : table) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        const ServeOptionSpec* spec = optionOfKey(section, word);
        if (spec == nullptr || spec->file == FileValue::None) {
            bool known = true;
            if (!other(word, node, known)) {
                return false;
            }
            if (!known) {
                error = at(path, key.source()) + "unknown key " + toolkit::quoted(word) + " " +
                        std::string(unknownText);
                return false;
            }
            continue;
        }
        std::string wrong;
        const auto text = optionText(node, spec->file, wrong);
        if (!text) {
            error = where + std::string(word) + " " + wrong;
            return false;
        }
        if (std::string problem = spec->apply(where + std::string(word), *text, options);
            !problem.empty()) {
            error = std::move(problem);
            return false;
        }
    }
    return true;
}

bool readAnalyzer(const toml::table& table, const std::string& path, ServeOptions& options,
                  std::string& error) {
    agent::AnalyzerSetup setup;
    std::optional<std::string> name;
    const toml::node* nameNode = nullptr;
    ServeLineArguments line;
    const toml::node* settingsNode = nullptr;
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
            if (!node.is_integer()) {
                error = where + "settings must be an integer (such as 0x58)";
                return false;
            }
            line.settings = *valueText(node);
            settingsNode = &node;
        } else if (word == "baud" || word == "data_bits" || word == "parity" ||
                   word == "stop_bits") {
            const auto text = valueText(node);
            if (!text) {
                error = where + std::string(word) + " must be a number or a string";
                return false;
            }
            (word == "baud"        ? line.baud
             : word == "data_bits" ? line.dataBits
             : word == "parity"    ? line.parity
                                   : line.stopBits) = *text;
            lineNode = &node;
        } else {
            error = at(path, key.source()) + "unknown key " + toolkit::quoted(word) +
                    " in [[analyzer]] (name, port, settings, baud, data_bits, parity, stop_bits)";
            return false;
        }
    }
    const std::string where = at(path, table.source());
    if (setup.port.empty()) {
        error = where + "[[analyzer]] needs port, the device path";
        return false;
    }
    setup.name = name.value_or(defaultAnalyzerName(setup.port));
    if (std::string problem = analyzerNameProblem(setup.name); !problem.empty()) {
        error = (nameNode != nullptr ? at(path, nameNode->source()) : where) + problem +
                (nameNode != nullptr ? "" : " (give name = \"...\")");
        return false;
    }
    if (std::string problem = duplicateAnalyzerProblem(options.agent.analyzers, setup.name);
        !problem.empty()) {
        error = where + problem;
        return false;
    }
    std::optional<PortSettings> settings;
    std::string note;
    if (std::string problem = foldServeLine(line, settings, note); !problem.empty()) {
        const toml::node* at_ = settingsNode != nullptr ? settingsNode : lineNode;
        error = at(path, at_->source()) + asFileKeys(problem);
        return false;
    }
    setup.settings = settings.value_or(setup.settings);
    if (!note.empty()) {
        options.notes += setup.name + ": " + asFileKeys(note) + "\n";
    }
    options.agent.analyzers.push_back(std::move(setup));
    return true;
}

} // namespace

bool parseServeConfig(std::string_view text, const std::string& path, ServeOptions& options,
                      std::string& error) {
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& failure) {
        error = at(path, failure.source()) + std::string(failure.description());
        return false;
    }
    const std::string mqttUnknown = "in [mqtt] (" + keysOf("mqtt.") + ")";
    const auto noOtherKey = [](std::string_view, const toml::node&, bool& known) {
        known = false;
        return true;
    };
    const auto tables = [&](std::string_view word, const toml::node& node, bool& known) {
        const std::string where = at(path, node.source());
        if (word == "mqtt") {
            const auto* table = node.as_table();
            if (table == nullptr) {
                error = where + "mqtt must be a table, [mqtt]";
                return false;
            }
            return readOptions(*table, "mqtt.", mqttUnknown, path, options, error, noOtherKey);
        }
        if (word == "analyzer") {
            const auto* analyzers = node.as_array();
            if (analyzers == nullptr || !analyzers->is_array_of_tables()) {
                error = where + "analyzer must be [[analyzer]] tables";
                return false;
            }
            for (const toml::node& element : *analyzers) {
                if (!readAnalyzer(*element.as_table(), path, options, error)) {
                    return false;
                }
            }
            return true;
        }
        known = false;
        return true;
    };
    return readOptions(root, "", "(" + keysOf("") + ", [[analyzer]], [mqtt])", path, options, error,
                       tables);
}

bool loadServeConfigFile(const std::string& path, ServeOptions& options, std::string& error) {
    const std::string shown = toolkit::quoted(path);
    // Judged by its kind before it is opened: opening a FIFO would wait for a writer.
    std::error_code failure;
    const std::filesystem::file_status status = std::filesystem::status(path, failure);
    if (failure) {
        error = "cannot open the config file " + shown + ": " + failure.message();
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        const auto type = status.type();
        const char* kind = type == std::filesystem::file_type::directory   ? "a directory"
                           : type == std::filesystem::file_type::fifo      ? "a FIFO"
                           : type == std::filesystem::file_type::character ? "a character device"
                           : type == std::filesystem::file_type::block     ? "a block device"
                           : type == std::filesystem::file_type::socket    ? "a socket"
                                                                           : "no regular file";
        error = "the config file " + shown + " is " + kind + "; give a TOML file";
        return false;
    }
    const std::string tooLarge = "the config file " + shown + " is larger than " +
                                 std::to_string(kMaxConfigFileBytes / (1024 * 1024)) +
                                 " MiB (a config file holds a few lines per analyzer)";
    const std::uintmax_t size = std::filesystem::file_size(path, failure);
    if (!failure && size > kMaxConfigFileBytes) {
        error = tooLarge;
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the config file " + shown;
        return false;
    }
    // At most one byte beyond the limit, whatever the file grew to meanwhile.
    std::string text(kMaxConfigFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) {
        error = "cannot read the config file " + shown;
        return false;
    }
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
        error = tooLarge;
        return false;
    }
    return parseServeConfig(text, path, options, error);
}

} // namespace kelvane::cli
