#include "tools/cli_options.h"

#include "measurement/hex_digits.h"
#include "serial/port_list.h"
#include "tools/argument_parser.h"
#include "tools/argument_values.h"
#include "tools/image_file.h"
#include "tools/line_arguments.h"

#include <CLI/CLI.hpp>

#include <charconv>

namespace kelvane::cli {

namespace {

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

// Every option of a command that takes a value; one of them given to a command it does not
// belong to is named as such rather than as unknown.
bool isValuedOption(std::string_view name) {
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

std::string unrecognised(std::string_view argument) {
    const std::string_view name = tools::optionName(argument);
    if (isValuedOption(name)) {
        return "option " + tools::quoted(name) + " does not belong to this command";
    }
    return "unknown option " + tools::quoted(argument);
}

} // namespace

std::string argumentFaultText(const tools::ArgumentFault& fault) {
    switch (fault.kind) {
    case tools::FaultKind::Rejected:
        return fault.message;
    case tools::FaultKind::ValueMissing:
        return fault.argument + " needs a value";
    case tools::FaultKind::FlagWithValue:
        return "unknown option " + tools::quoted(fault.argument);
    case tools::FaultKind::Unrecognised:
        return unrecognised(fault.argument);
    case tools::FaultKind::None:
    case tools::FaultKind::Stopped:
        break;
    }
    return {};
}

namespace {

std::string parsePlan(std::span<const std::string_view> args, CliOptions& options) {
    CLI::App app("kelvane-cli plan");
    tools::prepareApp(app);
    std::optional<std::uint32_t> flags;
    tools::addValueOption(app, "FLAGS", [&](std::string_view text) {
        std::uint64_t value = 0;
        std::string error;
        if (!tools::parseUnsigned(text,
                                  {.maximum = 0xFFFFFFFFu,
                                   .expected = "a 32-bit number in decimal or 0x hexadecimal"},
                                  value, error)) {
            return "FLAGS " + error;
        }
        flags = static_cast<std::uint32_t>(value);
        return std::string();
    });
    const tools::ArgumentFault fault = tools::parseArguments(app, args);
    if (fault.kind == tools::FaultKind::Unrecognised) {
        // A word that is no number (such as "--help") stands where FLAGS belongs.
        return flags ? "plan takes only FLAGS; unexpected " + tools::quoted(fault.argument)
                     : "FLAGS " + tools::quoted(fault.argument) +
                           " is not a 32-bit number in decimal or 0x hexadecimal";
    }
    if (fault.kind != tools::FaultKind::None) {
        return argumentFaultText(fault);
    }
    if (!flags) {
        return "plan needs FLAGS, the selection word (decimal or 0x hexadecimal)";
    }
    options.flags = *flags;
    return {};
}

struct Seen {
    bool imageHex = false, imageFile = false, settings = false, interval = false;
    LineArguments line;
};

void addShowOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    const auto image = [&](bool& given, auto read, const char* name) {
        return [&options, &seen, &given, read, name](std::string_view value) -> std::string {
            if (seen.imageHex || seen.imageFile) {
                return "show takes one image: --image-hex HEX or --image-file PATH, once";
            }
            given = true;
            std::string problem;
            return read(value, options.image, problem) ? std::string()
                                                       : std::string(name) + ": " + problem;
        };
    };
    tools::addValueOption(app, "--image-hex",
                          image(seen.imageHex, tools::parseImageHex, "--image-hex"));
    tools::addValueOption(
        app, "--image-file",
        image(
            seen.imageFile,
            [](std::string_view path, MeasurementImage& out, std::string& problem) {
                return tools::readImageFile(std::string(path), out, problem);
            },
            "--image-file"));
}

void addPortOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    const Command command = options.command;
    tools::addValueOption(app, "--port", [&](std::string_view value) {
        if (value.empty()) {
            return std::string("--port needs a device path");
        }
        if (std::string problem = portNameError(value, kTargetSystem); !problem.empty()) {
            return "--port " + problem;
        }
        options.port = std::string(value);
        return std::string();
    });
    tools::addFlagOption(app, "--simulate", [&] {
        options.simulate = true;
        return std::string();
    });
    tools::addValueOption(app, "--settings", [&](std::string_view value) {
        std::string problem;
        if (!parseSettingsByte(value, options.settings, problem)) {
            return "--settings " + problem;
        }
        seen.settings = true;
        return std::string();
    });
    // Folded once all are known: one not given keeps the default's.
    const auto line = [](std::optional<std::string_view>& slot) {
        return [&slot](std::string_view value) {
            slot = value;
            return std::string();
        };
    };
    tools::addValueOption(app, "--baud", line(seen.line.baud));
    tools::addValueOption(app, "--data-bits", line(seen.line.dataBits));
    tools::addValueOption(app, "--parity", line(seen.line.parity));
    tools::addValueOption(app, "--stop-bits", line(seen.line.stopBits));
    tools::addValueOption(app, "--format", [&options, command](std::string_view value) {
        const auto format = parseFormat(value);
        const bool lineFormat = format && *format != OutputFormat::Table;
        if (command == Command::Watch && !lineFormat) {
            return "--format " + tools::quoted(value) +
                   " is not a format of watch (csv, json, hex or influx)";
        }
        if (!format) {
            return "--format " + tools::quoted(value) +
                   " is not a format (table, csv, json, hex or influx)";
        }
        options.format = format;
        return std::string();
    });
}

void addWatchOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    tools::addValueOption(app, "--interval", [&](std::string_view value) {
        std::string problem;
        if (!parseInterval(value, options.intervalSeconds, problem)) {
            return "--interval " + problem;
        }
        seen.interval = true;
        return std::string();
    });
    tools::addValueOption(app, "--count", [&](std::string_view value) {
        std::uint64_t count = 0;
        std::string problem;
        if (!tools::parseUnsigned(
                value,
                {.minimum = 1,
                 .maximum = kMaxCount,
                 .expected = "a number of readouts from 1 to " + std::to_string(kMaxCount)},
                count, problem)) {
            return "--count " + problem;
        }
        options.count = static_cast<std::uint32_t>(count);
        return std::string();
    });
    tools::addValueOption(app, "--log", [&](std::string_view value) {
        if (value.empty()) {
            return std::string("--log needs a file name");
        }
        options.logPath = std::string(value);
        return std::string();
    });
}

void addPortsOptions(CLI::App& app, CliOptions& options) {
    tools::addValueOption(app, "--format", [&options](std::string_view value) {
        const auto format = parseFormat(value);
        if (format != OutputFormat::Table && format != OutputFormat::Json) {
            return "--format " + tools::quoted(value) + " is not a format of ports (table or json)";
        }
        options.format = format;
        return std::string();
    });
}

std::string finish(CliOptions& options, const Seen& seen) {
    if (options.command == Command::Ports) {
        return {};
    }
    if (options.command == Command::Show) {
        if (seen.imageHex == seen.imageFile) {
            return "show needs exactly one of --image-hex HEX and --image-file PATH";
        }
        return {};
    }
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

// show, read, watch and ports: their options in any order, --help or -h anywhere.
std::string parseOptions(std::span<const std::string_view> args, CliOptions& options) {
    CLI::App app("kelvane-cli");
    tools::prepareApp(app);
    Seen seen;
    if (options.command == Command::Show) {
        addShowOptions(app, options, seen);
    } else if (options.command == Command::Ports) {
        addPortsOptions(app, options);
    } else {
        addPortOptions(app, options, seen);
    }
    if (options.command == Command::Watch) {
        addWatchOptions(app, options, seen);
    }
    // Help is taken where it stands, unless something before it was already wrong.
    tools::addFlagOption(app, "-h,--help", [&app] {
        const std::vector<std::string> before = tools::unrecognisedSoFar(app);
        if (!before.empty()) {
            return unrecognised(before.front());
        }
        throw tools::StopParsing{};
    });
    const tools::ArgumentFault fault = tools::parseArguments(app, args);
    if (fault.kind == tools::FaultKind::Stopped) {
        options.command = Command::Help;
        return {};
    }
    if (fault.kind != tools::FaultKind::None) {
        return argumentFaultText(fault);
    }
    return finish(options, seen);
}

} // namespace

namespace {

std::string secondsText(double seconds) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, result.ptr);
}

} // namespace

std::string portNameError(std::string_view port, TargetSystem system) {
    if (system != TargetSystem::Windows || comPortNumber(port) != 0) {
        return {};
    }
    return tools::quoted(port) +
           " is no COM port name (such as COM3, COM12, COM40: or \\\\.\\COM12)";
}

std::string defaultAnalyzerName(std::string_view port) {
    // A Windows device path ("\\.\COM12") ends its folders with a backslash; a name never
    // holds one, so either separator ends a folder.
    while (port.size() > 1 && (port.back() == '/' || port.back() == '\\')) {
        port.remove_suffix(1);
    }
    if (port.size() > 1 && port.back() == ':') {
        port.remove_suffix(1); // "COM40:", a COM port's device form
    }
    const std::size_t slash = port.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? port : port.substr(slash + 1));
}

bool parseInterval(std::string_view text, double& seconds, std::string& error) {
    static const tools::DecimalRule kRule{
        .minimum = kMinIntervalSeconds,
        .maximum = kMaxIntervalSeconds,
        .trailingPoint = true,
        .expected = "a number of seconds from " + secondsText(kMinIntervalSeconds) + " to " +
                    std::to_string(static_cast<long>(kMaxIntervalSeconds)) + " (such as 2 or 0.5)"};
    return tools::parseDecimal(text, kRule, seconds, error);
}

ParseOutcome parseCommandLine(std::span<const std::string_view> args) {
    ParseOutcome outcome;
    CliOptions& options = outcome.options;
    if (args.empty()) {
        outcome.error =
            "no command given (plan, show, read, watch, ports or serve; --help lists them)";
        return outcome;
    }
    const std::string_view word = args.front();
    const std::span<const std::string_view> rest = args.subspan(1);
    struct Word {
        std::string_view text;
        Command command;
    };
    constexpr Word kWords[] = {
        {"--help", Command::Help},       {"-h", Command::Help},     {"help", Command::Help},
        {"--version", Command::Version}, {"plan", Command::Plan},   {"show", Command::Show},
        {"read", Command::Read},         {"watch", Command::Watch}, {"ports", Command::Ports}};
    bool known = false;
    for (const Word& entry : kWords) {
        if (entry.text == word) {
            options.command = entry.command;
            known = true;
        }
    }
    if (!known) {
        outcome.error =
            "unknown command " + tools::quoted(word) + " (plan, show, read, watch, ports or serve)";
        return outcome;
    }
    switch (options.command) {
    case Command::Help:
    case Command::Version:
        if (!rest.empty()) {
            outcome.error =
                "unexpected " + tools::quoted(rest.front()) + " after " + tools::quoted(word);
        }
        break;
    case Command::Plan:
        outcome.error = parsePlan(rest, options);
        break;
    case Command::Show:
    case Command::Read:
    case Command::Watch:
    case Command::Ports:
        outcome.error = parseOptions(rest, options);
        break;
    }
    return outcome;
}

} // namespace kelvane::cli
