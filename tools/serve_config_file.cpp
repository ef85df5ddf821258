// The config file of serve, through toml++ (its exceptions are caught here, at its edge): each
// key is an option of serve's table, its value turned into the text the command line would give
// and checked by the same function.
#include "measurement/hex_digits.h"
#include "toolkit/argument_values.h"
#include "toolkit/small_file.h"
#include "tools/cli_options.h"
#include "tools/serve_options.h"
#include "tools/toml_text_guard.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kelvane::cli {

namespace {

// In a double-quoted TOML string a backslash starts an escape, so "C:\Kelvane\logs" is refused
// ("\K") and "C:\temp" holds a tab: said with the two ways to write a Windows path.
constexpr std::string_view kWindowsPathHint =
    "write a Windows path in single quotes ('C:\\Kelvane\\logs') or with forward slashes "
    "(\"C:/Kelvane/logs\")";

bool holdsControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string at(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line) + ": ";
}

// A string that a NUL (\u0000) cuts short wherever the system takes it (a path, an address):
// no value of serve's holds one.
bool holdsNul(const toml::value<std::string>* text) {
    return text != nullptr && text->get().find('\0') != std::string::npos;
}

// The text form of an integer, decimal or string value, for the line-parameter fold.
std::optional<std::string> valueText(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        if (holdsNul(text)) {
            return std::nullopt;
        }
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

// The value of an option's key as the command line would give it, into out; false when the file
// holds another kind of value there, and what says so in wrong.
bool optionText(const toml::node& node, FileValue kind, std::string& out, std::string& wrong) {
    switch (kind) {
    case FileValue::Text:
        if (const auto* text = node.as_string();
            text != nullptr && !text->get().empty() && !holdsNul(text)) {
            if (holdsControlCharacter(text->get())) {
                wrong = "holds a control character (a \\t or \\n in double quotes?); " +
                        std::string(kWindowsPathHint);
                break;
            }
            out = text->get();
            return true;
        }
        wrong = holdsNul(node.as_string()) ? "must be a string without NUL (\\u0000)"
                                           : "must be a non-empty string";
        break;
    case FileValue::Texts: // each element on its own, by readOptions
        break;
    case FileValue::Size:
        if (node.is_string() || node.is_integer()) {
            out = valueText(node).value_or("");
            return true;
        }
        wrong = "must be a size such as \"64M\", \"512k\" or \"2G\", or a number of bytes";
        break;
    case FileValue::Number:
        if (node.is_number()) {
            out = valueText(node).value_or("");
            return true;
        }
        wrong = "must be a number";
        break;
    case FileValue::Duration:
        if (node.is_string() || node.is_number()) {
            out = valueText(node).value_or("");
            return true;
        }
        wrong = "must be a duration such as \"24h\", \"90m\" or \"2d\", or a number of seconds";
        break;
    case FileValue::Switch:
        if (const auto* flag = node.as_boolean()) {
            out = flag->get() ? "on" : "off";
            return true;
        }
        wrong = "must be true or false";
        break;
    case FileValue::None:
        break;
    }
    return false;
}

// The option whose file key is section + word ("mqtt." + "url"); nullptr when there is none.
const ServeOptionRow* optionOfKey(std::string_view section, std::string_view word) {
    for (const ServeOptionRow& row : serveOptionTable()) {
        // Compares the key in two pieces without joining them. The size test keeps prefix and
        // suffix from overlapping or leaving a gap: "mqtt." (5) and "url" (3) match only a key of
        // 8 characters.
        if (row.key.size() == section.size() + word.size() && row.key.starts_with(section) &&
            row.key.ends_with(word)) {
            return &row;
        }
    }
    return nullptr;
}

// The keys of a section for the message about an unknown one: "interval, listen, ...".
std::string keysOf(std::string_view section) {
    std::string keys;
    for (const ServeOptionRow& row : serveOptionTable()) {
        const std::string_view key = row.key;
        // For the top level the dot test drops "mqtt.url" and the like, which belong to a
        // section's own list. starts_with has to come first: substr throws when the key is shorter
        // than the section.
        if (key.empty() || !key.starts_with(section) ||
            key.substr(section.size()).find('.') != std::string_view::npos) {
            continue;
        }
        keys += (keys.empty() ? "" : ", ") + std::string(key.substr(section.size()));
    }
    return keys;
}

// Every fault of the file, one a line in the order of the file's lines (toml++ keeps a table's
// keys sorted): the file is read to its end, so that one look shows all that is wrong with it.
class Faults {
  public:
    // Only a reference to path is kept, so the string must outlive this object.
    explicit Faults(const std::string& path) : path_(path) {}
    // fault begins with "PATH:LINE: ".
    void add(const std::string& fault) {
        // Stays 0 when no number follows the path, which sorts such a fault before all others.
        std::uint32_t line = 0;
        // Skips the path by its length instead of searching for a colon, since a path may hold
        // colons and digits itself. With path "a.toml" and "a.toml:12: ..." the reading starts at
        // offset 7 and stops at the next colon, giving 12. The min keeps the pointer inside a
        // shorter text.
        const char* digits = fault.data() + std::min(fault.size(), path_.size() + 1);
        std::from_chars(digits, fault.data() + fault.size(), line);
        faults_.emplace_back(line, fault);
    }
    bool none() const { return faults_.empty(); }
    // One a line, by line.
    std::string text() {
        std::stable_sort(faults_.begin(), faults_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [line, fault] : faults_) {
            text += (text.empty() ? "" : "\n") + fault;
        }
        return text;
    }

  private:
    const std::string& path_;
    std::vector<std::pair<std::uint32_t, std::string>> faults_;
};

// Reads the keys of one table (section "" for the top level, "mqtt." for [mqtt]) into options;
// other reads the keys that are no options (the [[analyzer]] tables, [mqtt]) and says whether it
// knows the key.
template <typename Other>
void readOptions(const toml::table& table, std::string_view section, std::string_view unknownText,
                 const std::string& path, ServeOptions& options, Faults& faults,
                 const Other& other) {
    for (const auto& [key, node] : table) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        const ServeOptionRow* row = optionOfKey(section, word);
        if (row == nullptr || row->file == FileValue::None) {
            if (!other(word, node)) {
                faults.add(at(path, key.source()) + "unknown key " + toolkit::quoted(word) + " " +
                           std::string(unknownText));
            }
            continue;
        }
        if (row->file == FileValue::Texts) {
            const auto* list = node.as_array();
            if (list == nullptr) {
                faults.add(where + std::string(word) + " must be an array of strings");
                continue;
            }
            for (const toml::node& element : *list) {
                const auto* text = element.as_string();
                if (text == nullptr || text->get().empty()) {
                    faults.add(at(path, element.source()) + std::string(word) +
                               " must hold non-empty strings only");
                } else if (std::string problem =
                               row->apply(at(path, element.source()) + std::string(word),
                                          text->get(), options);
                           !problem.empty()) {
                    faults.add(problem);
                }
            }
            continue;
        }
        std::string text;
        std::string wrong;
        if (!optionText(node, row->file, text, wrong)) {
            faults.add(where + std::string(word) + " " + wrong);
        } else if (std::string problem = row->apply(where + std::string(word), text, options);
                   !problem.empty()) {
            faults.add(problem);
        }
    }
}

void readAnalyzer(const toml::table& table, const std::string& path, ServeOptions& options,
                  Faults& faults) {
    agent::AnalyzerSetup setup;
    std::optional<std::string> name;
    const toml::node* nameNode = nullptr;
    ServeLineArguments line;
    const toml::node* settingsNode = nullptr;
    const toml::node* lineNode = nullptr;
    bool whole = true; // no fault in its keys
    const auto fault = [&](const std::string& text) {
        faults.add(text);
        whole = false;
    };
    for (const auto& [key, node] : table) {
        const std::string where = at(path, node.source());
        const std::string_view word = key.str();
        if (word == "name" || word == "port") {
            const auto* text = node.as_string();
            if (text == nullptr || text->get().empty()) {
                fault(where + std::string(word) + " must be a non-empty string");
            } else if (holdsNul(text)) {
                fault(where + std::string(word) + " must be a string without NUL (\\u0000)");
            } else if (word == "name") {
                name = text->get();
                nameNode = &node;
            } else {
                setup.line.path = text->get();
            }
        } else if (word == "settings") {
            if (!node.is_integer()) {
                fault(where + "settings must be an integer (such as 0x58)");
                continue;
            }
            line.settings = *valueText(node);
            settingsNode = &node;
        } else if (word == "baud" || word == "data_bits" || word == "parity" ||
                   word == "stop_bits") {
            const auto text = valueText(node);
            if (!text) {
                fault(where + std::string(word) + " must be a number or a string");
                continue;
            }
            (word == "baud"        ? line.baud
             : word == "data_bits" ? line.dataBits
             : word == "parity"    ? line.parity
                                   : line.stopBits) = *text;
            lineNode = &node;
        } else {
            fault(at(path, key.source()) + "unknown key " + toolkit::quoted(word) +
                  " in [[analyzer]] (name, port, settings, baud, data_bits, parity, stop_bits)");
        }
    }
    const std::string where = at(path, table.source());
    if (setup.line.path.empty() && whole) {
        fault(where + "[[analyzer]] needs port, the device path");
    }
    if (!whole) {
        return;
    }
    if (const std::string problem = portNameError(setup.line.path, kTargetSystem);
        !problem.empty() && !setup.line.path.empty()) {
        fault(where + "[[analyzer]] port " + problem);
        return;
    }
    setup.name = name.value_or(defaultAnalyzerName(setup.line.path));
    if (std::string problem = analyzerNameProblem(setup.name); !problem.empty()) {
        fault((nameNode != nullptr ? at(path, nameNode->source()) : where) + problem +
              (nameNode != nullptr ? "" : " (give name = \"...\")"));
        return;
    }
    if (std::string problem = duplicateAnalyzerProblem(options.agent.analyzers, setup.name);
        !problem.empty()) {
        fault(where + problem);
        return;
    }
    std::optional<PortSettings> settings;
    std::string note;
    if (std::string problem = foldServeLine(line, settings, note); !problem.empty()) {
        const toml::node* at_ = settingsNode != nullptr ? settingsNode : lineNode;
        fault(at(path, at_->source()) + asFileKeys(problem));
        return;
    }
    setup.line.settings = settings.value_or(setup.line.settings);
    if (!note.empty()) {
        options.notes += setup.name + ": " + asFileKeys(note) + "\n";
    }
    options.agent.analyzers.push_back(std::move(setup));
}

} // namespace

bool parseServeConfig(std::string_view text, const std::string& path, ServeOptions& options,
                      std::string& error) {
    std::string ascii;
    if (TomlTextFault fault; !asciiTomlText(text, ascii, fault)) {
        error = path + ":" + std::to_string(fault.line) + ": column " +
                std::to_string(fault.column) + ": " + fault.reason;
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(ascii, path);
    } catch (const toml::parse_error& failure) {
        // The parser's own words may quote what it met: shown, never sent to the terminal.
        const std::string_view description = failure.description();
        error = at(path, failure.source()) + withControlsEscaped(description);
        if (description.find("escape sequence") != std::string_view::npos ||
            description.find("unicode scalar") != std::string_view::npos) {
            error += " (a backslash in double quotes starts an escape: " +
                     std::string(kWindowsPathHint) + ")";
        }
        return false;
    }
    Faults faults(path);
    const auto noOtherKey = [](std::string_view, const toml::node&) { return false; };
    const auto tables = [&](std::string_view word, const toml::node& node) {
        const std::string where = at(path, node.source());
        for (const std::string_view section : {"mqtt", "influx", "tariff"}) {
            if (word != section) {
                continue;
            }
            const std::string name(section);
            if (const auto* table = node.as_table()) {
                readOptions(*table, name + ".", "in [" + name + "] (" + keysOf(name + ".") + ")",
                            path, options, faults, noOtherKey);
            } else {
                faults.add(where + name + " must be a table, [" + name + "]");
            }
            return true;
        }
        if (word == "analyzer") {
            const auto* analyzers = node.as_array();
            if (analyzers == nullptr || !analyzers->is_array_of_tables()) {
                faults.add(where + "analyzer must be [[analyzer]] tables");
                return true;
            }
            for (const toml::node& element : *analyzers) {
                readAnalyzer(*element.as_table(), path, options, faults);
            }
            return true;
        }
        return false;
    };
    readOptions(root, "", "(" + keysOf("") + ", [[analyzer]], [mqtt], [influx], [tariff])", path,
                options, faults, tables);
    error = faults.text();
    return faults.none();
}

bool loadServeConfigFile(const std::string& path, ServeOptions& options, std::string& error) {
    std::string text;
    if (toolkit::readSmallFile(path, {"the config file", kMaxConfigFileBytes}, text, error) !=
        toolkit::ReadOutcome::Read) {
        return false;
    }
    return parseServeConfig(text, path, options, error);
}

} // namespace kelvane::cli
