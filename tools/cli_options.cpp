#include "tools/cli_options.h"

#include "protocol/line_record.h"
#include "resources/texts.h"
#include "tools/cli_exit_codes.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kelvane::cli {

namespace {

constexpr std::string_view kProgram = "kelvane-cli";

std::string quoted(std::string_view text) {
    // Arguments are echoed in error messages; control characters are shown, not sent.
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Either case: the line records' digits are upper case, a person may type lower case.
std::optional<OutputFormat> parseFormat(std::string_view text) {
    struct Name {
        std::string_view name;
        OutputFormat format;
    };
    constexpr Name kNames[] = {{"table", OutputFormat::Table},
                               {"csv", OutputFormat::Csv},
                               {"json", OutputFormat::Json},
                               {"hex", OutputFormat::Hex},
                               {"influx", OutputFormat::Influx}};
    for (const Name& entry : kNames) {
        if (entry.name == text) {
            return entry.format;
        }
    }
    return std::nullopt;
}

// Walks "--name value" and "--name=value" pairs and the commands' own words.
class ArgumentCursor {
  public:
    explicit ArgumentCursor(std::span<const std::string_view> args) : args_(args) {}

    bool done() const { return index_ >= args_.size(); }
    std::string_view next() { return args_[index_++]; }
    // The value of option name: the rest after '=', or the next argument.
    std::optional<std::string_view> value(std::string_view argument, std::string_view name,
                                          std::string& error) {
        const std::size_t equals = argument.find('=');
        if (equals != std::string_view::npos) {
            return argument.substr(equals + 1);
        }
        if (done()) {
            error = std::string(name) + " needs a value";
            return std::nullopt;
        }
        return next();
    }

  private:
    std::span<const std::string_view> args_;
    std::size_t index_ = 0;
};

std::string_view optionName(std::string_view argument) {
    const std::size_t equals = argument.find('=');
    return equals == std::string_view::npos ? argument : argument.substr(0, equals);
}

bool takesValue(std::string_view name) {
    constexpr std::string_view kValued[] = {
        "--image-hex", "--image-file", "--port",   "--settings", "--baud",  "--data-bits",
        "--parity",    "--stop-bits",  "--format", "--interval", "--count", "--log"};
    for (const std::string_view valued : kValued) {
        if (valued == name) {
            return true;
        }
    }
    return false;
}

std::string parsePlan(ArgumentCursor& cursor, CliOptions& options) {
    if (cursor.done()) {
        return "plan needs FLAGS, the selection word (decimal or 0x hexadecimal)";
    }
    const std::string_view text = cursor.next();
    const auto flags = parseUnsigned(text, 0xFFFFFFFFu);
    if (!flags) {
        return "FLAGS " + quoted(text) + " is not a 32-bit number in decimal or 0x hexadecimal";
    }
    if (!cursor.done()) {
        return "plan takes only FLAGS; unexpected " + quoted(cursor.next());
    }
    options.flags = static_cast<std::uint32_t>(*flags);
    return {};
}

struct Seen {
    bool imageHex = false, imageFile = false, settings = false, interval = false, count = false;
    LineArguments line;
};

std::string parseOption(std::string_view argument, ArgumentCursor& cursor, CliOptions& options,
                        Seen& seen) {
    const std::string_view name = optionName(argument);
    const Command command = options.command;
    const bool onPort = command == Command::Read || command == Command::Watch;
    if (!takesValue(name)) {
        if (name == "--simulate" && onPort && name.size() == argument.size()) {
            options.simulate = true;
            return {};
        }
        return "unknown option " + quoted(argument);
    }
    std::string error;
    const auto value = cursor.value(argument, name, error);
    if (!value) {
        return error;
    }
    const std::string valueText = quoted(*value);

    const bool imageOption = name == "--image-hex" || name == "--image-file";
    if (command == Command::Show && imageOption && (seen.imageHex || seen.imageFile)) {
        return "show takes one image: --image-hex HEX or --image-file PATH, once";
    }
    if (command == Command::Show && name == "--image-hex") {
        seen.imageHex = true;
        const std::string problem = parseImageHex(*value, options.image);
        return problem.empty() ? std::string() : "--image-hex: " + problem;
    }
    if (command == Command::Show && name == "--image-file") {
        seen.imageFile = true;
        const std::string problem = readImageFile(std::string(*value), options.image);
        return problem.empty() ? std::string() : "--image-file: " + problem;
    }
    if (onPort && name == "--port") {
        if (value->empty()) {
            return "--port needs a device path";
        }
        options.port = std::string(*value);
        return {};
    }
    if (onPort && name == "--settings") {
        const auto byte = parseUnsigned(*value, 0xFF);
        if (!byte) {
            return "--settings " + valueText + " is not a byte (0 to 255, or 0x00 to 0xFF)";
        }
        seen.settings = true;
        options.settings = static_cast<PortSettings>(*byte);
        return {};
    }
    if (onPort && name == "--baud") {
        seen.line.baud = *value;
        return {};
    }
    if (onPort && name == "--data-bits") {
        seen.line.dataBits = *value;
        return {};
    }
    if (onPort && name == "--parity") {
        seen.line.parity = *value;
        return {};
    }
    if (onPort && name == "--stop-bits") {
        seen.line.stopBits = *value;
        return {};
    }
    if (onPort && name == "--format") {
        const auto format = parseFormat(*value);
        const bool lineFormat = format && *format != OutputFormat::Table;
        if (command == Command::Watch && !lineFormat) {
            return "--format " + valueText + " is not a format of watch (csv, json, hex or influx)";
        }
        if (!format) {
            return "--format " + valueText + " is not a format (table, csv, json, hex or influx)";
        }
        options.format = format;
        return {};
    }
    if (command == Command::Watch && name == "--interval") {
        const auto seconds = parseSeconds(*value);
        if (!seconds) {
            return "--interval " + valueText +
                   " is not a number of seconds above 0 and at most 86400 (such as 2 or 0.5)";
        }
        seen.interval = true;
        options.intervalSeconds = *seconds;
        return {};
    }
    if (command == Command::Watch && name == "--count") {
        const auto count = parseUnsigned(*value, 0x7FFFFFFF);
        if (!count || *count == 0) {
            return "--count " + valueText + " is not a number of readouts (1 or more)";
        }
        seen.count = true;
        options.count = static_cast<std::uint32_t>(*count);
        return {};
    }
    if (command == Command::Watch && name == "--log") {
        if (value->empty()) {
            return "--log needs a file name";
        }
        options.logPath = std::string(*value);
        return {};
    }
    return "option " + quoted(name) + " does not belong to this command";
}

std::string finish(CliOptions& options, const Seen& seen) {
    switch (options.command) {
    case Command::Show:
        if (seen.imageHex == seen.imageFile) {
            return "show needs exactly one of --image-hex HEX and --image-file PATH";
        }
        return {};
    case Command::Read:
    case Command::Watch: {
        if (options.simulate == !options.port.empty()) {
            return "give either --port PATH or --simulate";
        }
        const bool lineGiven =
            seen.line.baud || seen.line.dataBits || seen.line.parity || seen.line.stopBits;
        if (seen.settings && lineGiven) {
            return "give either --settings or --baud/--data-bits/--parity/--stop-bits, not both";
        }
        if (lineGiven) {
            FoldOutcome folded = foldLineArguments(seen.line);
            if (!folded.error.empty()) {
                return folded.error;
            }
            options.settings = folded.settings;
            options.foldNote = std::move(folded.note);
        }
        if (options.command == Command::Watch && !seen.interval) {
            return "watch needs --interval SECONDS";
        }
        return {};
    }
    default:
        return {};
    }
}

} // namespace

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string parseImageHex(std::string_view text, MeasurementImage& image) {
    constexpr std::size_t kDigits = 2 * kImageSize;
    if (text.size() != kDigits) {
        return "needs exactly " + std::to_string(kDigits) + " hexadecimal digits, got " +
               std::to_string(text.size()) + " characters";
    }
    for (std::size_t i = 0; i < kDigits; ++i) {
        if (typedHexDigitValue(text[i]) < 0) {
            return "character " + std::to_string(i + 1) + " " + quoted(text.substr(i, 1)) +
                   " is not a hexadecimal digit";
        }
    }
    image = *imageFromHex(text);
    return {};
}

std::string readImageFile(const std::string& path, MeasurementImage& image) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "cannot open " + quoted(path) + ": " + std::strerror(errno);
    }
    MeasurementImage parsed{};
    const std::size_t got = std::fread(parsed.data(), 1, parsed.size(), file);
    const bool failed = std::ferror(file) != 0;
    const bool more = !failed && std::fgetc(file) != EOF;
    std::fclose(file);
    if (failed) {
        return "cannot read " + quoted(path);
    }
    if (got != parsed.size() || more) {
        return quoted(path) + " is not an image: it must hold exactly " +
               std::to_string(kImageSize) + " bytes";
    }
    image = parsed;
    return {};
}

std::optional<double> parseSeconds(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (error != std::errc() || stop != end || !(value > 0) || value > kMaxIntervalSeconds) {
        return std::nullopt;
    }
    return value;
}

FoldOutcome foldLineArguments(const LineArguments& arguments) {
    FoldOutcome outcome;
    LineParameters asked = lineParametersFromSettings(kDefaultPortSettings);
    if (arguments.baud) {
        const auto rate = parseUnsigned(*arguments.baud, kFirstRateBeyondSettings - 1);
        if (!rate || *rate == 0) {
            outcome.error = "--baud " + quoted(*arguments.baud) +
                            " is not a rate in bit/s from 1 to " +
                            std::to_string(kFirstRateBeyondSettings - 1);
            return outcome;
        }
        asked.baudRate = static_cast<std::uint32_t>(*rate);
    }
    if (arguments.dataBits) {
        const auto bits = parseUnsigned(*arguments.dataBits, 8);
        if (!bits || *bits < 5) {
            outcome.error = "--data-bits " + quoted(*arguments.dataBits) + " is not 5, 6, 7 or 8";
            return outcome;
        }
        asked.byteSize = static_cast<std::uint8_t>(*bits);
    }
    if (arguments.parity) {
        constexpr std::string_view kParities[] = {"none", "odd", "even", "mark", "space"};
        bool known = false;
        for (std::uint8_t code = 0; code < std::size(kParities); ++code) {
            if (*arguments.parity == kParities[code]) {
                asked.parity = code;
                known = true;
            }
        }
        if (!known) {
            outcome.error =
                "--parity " + quoted(*arguments.parity) + " is not none, odd, even, mark or space";
            return outcome;
        }
    }
    if (arguments.stopBits) {
        constexpr std::string_view kStops[] = {"1", "1.5", "2"};
        bool known = false;
        for (std::uint8_t code = 0; code < std::size(kStops); ++code) {
            if (*arguments.stopBits == kStops[code]) {
                asked.stopBits = code;
                known = true;
            }
        }
        if (!known) {
            outcome.error = "--stop-bits " + quoted(*arguments.stopBits) + " is not 1, 1.5 or 2";
            return outcome;
        }
    }

    outcome.settings = settingsFromLineParameters(asked);
    const LineParameters kept = lineParametersFromSettings(outcome.settings);
    std::vector<std::string> changes;
    if (kept.baudRate != asked.baudRate) {
        changes.push_back(std::to_string(asked.baudRate) + " bit/s is used as " +
                          std::to_string(kept.baudRate) + " bit/s");
    }
    if (kept.byteSize != asked.byteSize) {
        changes.push_back(std::to_string(asked.byteSize) + " data bits as " +
                          std::to_string(kept.byteSize));
    }
    if (kept.parity != asked.parity) {
        changes.push_back("space parity as none");
    }
    if (kept.stopBits != asked.stopBits) {
        changes.push_back("1.5 stop bits as 1");
    }
    if (!changes.empty()) {
        std::string note = "note: the settings byte cannot hold what was asked: ";
        for (std::size_t i = 0; i < changes.size(); ++i) {
            note += (i == 0 ? "" : ", ") + changes[i];
        }
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", outcome.settings);
        outcome.note = note + " (settings " + byte + ")";
    }
    return outcome;
}

ParseOutcome parseCommandLine(std::span<const std::string_view> args) {
    ParseOutcome outcome;
    CliOptions& options = outcome.options;
    ArgumentCursor cursor(args);
    if (cursor.done()) {
        outcome.error = "no command given (plan, show, read, watch or serve; --help lists them)";
        return outcome;
    }
    const std::string_view word = cursor.next();
    struct Word {
        std::string_view text;
        Command command;
    };
    constexpr Word kWords[] = {{"--help", Command::Help}, {"-h", Command::Help},
                               {"help", Command::Help},   {"--version", Command::Version},
                               {"plan", Command::Plan},   {"show", Command::Show},
                               {"read", Command::Read},   {"watch", Command::Watch}};
    bool known = false;
    for (const Word& entry : kWords) {
        if (entry.text == word) {
            options.command = entry.command;
            known = true;
        }
    }
    if (!known) {
        outcome.error = "unknown command " + quoted(word) + " (plan, show, read, watch or serve)";
        return outcome;
    }
    if (options.command == Command::Help || options.command == Command::Version) {
        if (!cursor.done()) {
            outcome.error = "unexpected " + quoted(cursor.next()) + " after " + quoted(word);
        }
        return outcome;
    }
    if (options.command == Command::Plan) {
        outcome.error = parsePlan(cursor, options);
        return outcome;
    }

    Seen seen;
    while (!cursor.done()) {
        const std::string_view argument = cursor.next();
        if (argument == "--help" || argument == "-h") {
            options.command = Command::Help;
            return outcome;
        }
        outcome.error = parseOption(argument, cursor, options, seen);
        if (!outcome.error.empty()) {
            return outcome;
        }
    }
    outcome.error = finish(options, seen);
    return outcome;
}

std::string versionText() {
    return std::string(kProgram) + " " KELVANE_VERSION "\n";
}

std::string defaultAnalyzerName(std::string_view port) {
    while (port.size() > 1 && port.back() == '/') {
        port.remove_suffix(1);
    }
    const std::size_t slash = port.rfind('/');
    return std::string(slash == std::string_view::npos ? port : port.substr(slash + 1));
}

std::string helpText() {
    std::string text =
        "Usage:\n"
        "  kelvane-cli plan FLAGS\n"
        "      Estimate the transfer of a data selection. FLAGS is the selection word in\n"
        "      decimal or 0x hexadecimal; prints the number of values, the requests and\n"
        "      records and the estimated transfer time.\n"
        "  kelvane-cli show (--image-hex HEX | --image-file PATH)\n"
        "      Print the table of a measurement image: six rows of a label and the cells of\n"
        "      phases 1, 2, 3 and the sum, separated by tabs. HEX is 548 hexadecimal digits,\n"
        "      PATH a file of exactly 274 bytes.\n"
        "  kelvane-cli read (--port PATH | --simulate) [LINE]\n"
        "                   [--format table|csv|json|hex|influx]\n"
        "      Read the analyzer's image once. table (default) prints the table; csv and json\n"
        "      carry every item with its unit (items without a known coding as raw hex); hex\n"
        "      prints the 548 digits that show --image-hex takes; influx gives InfluxDB line\n"
        "      protocol, tagged with the port's base name as analyzer (sim1 with --simulate).\n"
        "  kelvane-cli watch (--port PATH | --simulate) --interval SECONDS [--count N]\n"
        "                    [--log FILE] [LINE] [--format csv|json|hex|influx]\n"
        "      Read at a fixed interval; one CSV row (default) or JSON line per readout with\n"
        "      an ISO 8601 timestamp (or the image's hex digits, or its InfluxDB lines), on\n"
        "      standard output and appended to FILE. A failed\n"
        "      readout is reported on standard error and never written as data. Ctrl-C or\n"
        "      SIGTERM ends after the current readout with a summary. A port that goes away\n"
        "      is reopened as soon as it comes back.\n"
        "  kelvane-cli serve (--port [NAME=]PATH ... | --config FILE | --simulate N)\n"
        "                    [--interval SECONDS] [--listen ADDR:PORT] [--history DURATION]\n"
        "                    [--log-dir DIR] [LINE]\n"
        "      Read several analyzers at once and serve a dashboard, a JSON API and\n"
        "      Prometheus metrics over HTTP (default 127.0.0.1:8750, every 10 s);\n"
        "      kelvane-cli serve --help lists its options.\n"
        "  kelvane-cli --help | --version\n"
        "\n"
        "LINE, the line parameters (default: --settings 0x58, 9600 bit/s 7E1):\n"
        "  --settings BYTE   the settings byte of the Windows program: bit 0 data bits\n"
        "                    (0: 7, 1: 8), bit 1 stop bits (0: 1, 1: 2), bits 2-3 parity\n"
        "                    (none, odd, even, mark), bits 4-7 n with rate 300 * 2^n\n"
        "  --baud RATE --data-bits 5|6|7|8 --parity none|odd|even|mark|space\n"
        "  --stop-bits 1|1.5|2\n"
        "                    folded into the settings byte as the Windows program does:\n"
        "                    rates round down to 300 * 2^n (a note says so), space parity\n"
        "                    becomes none, 1.5 stop bits one, 5 and 6 data bits 7 and 8\n"
        "  --simulate        a built-in simulated analyzer on a pseudo-terminal, paced at\n"
        "                    the chosen line rate\n"
        "\n"
        "Exit codes:\n";
    for (const ExitCodeEntry& entry : kExitCodes) {
        char line[16];
        std::snprintf(line, sizeof line, "  %d  ", exitValue(entry.code));
        text += line;
        text += entry.meaning;
        text += '\n';
    }
    return text;
}

} // namespace kelvane::cli
