/*
 * Turns the words of the command line into CliOptions or into one line of error text.
 * parseCommandLine picks the command from the first word and passes the rest to parsePlan or
 * parseOptions, which register handlers with a CLI11 parser; each handler checks one value and
 * stores it. Rules that join several options wait for finish, which runs after the whole line was
 * read, so the order of the options does not matter to them. Throughout, an empty string means
 * that nothing was wrong.
 */
#include "tools/cli_options.h"

#include "measurement/hex_digits.h"
#include "recording/device_names.h"
#include "serial/port_list.h"
#include "toolkit/argument_parser.h"
#include "toolkit/argument_values.h"
#include "toolkit/image_file.h"
#include "tools/line_arguments.h"

#include <CLI/CLI.hpp>

#include <charconv>

namespace kelvane::cli {

using namespace recording;

namespace {

// Knows the formats of all commands and compares exactly, so "CSV" is not found. Whether a format
// suits the command is left to the handlers that call this.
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

// Given --baud, the show command answers that the option does not belong to it, while a name that
// is not in the list is reported as unknown. The list in isValuedOption therefore has to grow with
// each new option that takes a value.
std::string unrecognised(std::string_view argument) {
    const std::string_view name = toolkit::optionName(argument);
    if (isValuedOption(name)) {
        return "option " + toolkit::quoted(name) + " does not belong to this command";
    }
    return "unknown option " + toolkit::quoted(argument);
}

} // namespace

// Turns a parser fault into the text for the user. A rejected value already carries the message
// its handler wrote; the other kinds get theirs here. None and Stopped are no errors and give an
// empty text, which callers would read as success.
std::string argumentFaultText(const toolkit::ArgumentFault& fault) {
    switch (fault.kind) {
    case toolkit::FaultKind::Rejected:
        return fault.message;
    case toolkit::FaultKind::ValueMissing:
        return fault.argument + " needs a value";
    case toolkit::FaultKind::FlagWithValue:
        return "unknown option " + toolkit::quoted(fault.argument);
    case toolkit::FaultKind::Unrecognised:
        return unrecognised(fault.argument);
    case toolkit::FaultKind::None:
    case toolkit::FaultKind::Stopped:
        break;
    }
    return {};
}

namespace {

std::string parsePlan(std::span<const std::string_view> args, CliOptions& options) {
    CLI::App app("kelvane-cli plan");
    toolkit::prepareApp(app);
    // Optional, so that a selection word of 0 is told apart from no FLAGS at all.
    std::optional<std::uint32_t> flags;
    toolkit::addValueOption(app, "FLAGS", [&](std::string_view text) {
        std::uint64_t value = 0;
        std::string error;
        // The maximum is what makes the narrowing to 32 bits below lose nothing: 0xFFFFFFFF is
        // taken and 0x100000000 is refused.
        if (!toolkit::parseUnsigned(text,
                                    {.maximum = 0xFFFFFFFFu,
                                     .expected = "a 32-bit number in decimal or 0x hexadecimal"},
                                    value, error)) {
            return "FLAGS " + error;
        }
        flags = static_cast<std::uint32_t>(value);
        return std::string();
    });
    const toolkit::ArgumentFault fault = toolkit::parseArguments(app, args);
    // Whether flags was filled tells the two cases apart: with a number already taken, the stray
    // word is one too many; without one, it is reported as a bad FLAGS.
    if (fault.kind == toolkit::FaultKind::Unrecognised) {
        // A word that is no number (such as "--help") stands where FLAGS belongs.
        return flags ? "plan takes only FLAGS; unexpected " + toolkit::quoted(fault.argument)
                     : "FLAGS " + toolkit::quoted(fault.argument) +
                           " is not a 32-bit number in decimal or 0x hexadecimal";
    }
    if (fault.kind != toolkit::FaultKind::None) {
        return argumentFaultText(fault);
    }
    if (!flags) {
        return "plan needs FLAGS, the selection word (decimal or 0x hexadecimal)";
    }
    options.flags = *flags;
    return {};
}

// Which options were given, as far as CliOptions cannot tell: its settings and interval hold a
// value either way. The handlers fill this in and finish reads it, so it has to outlive the parse.
struct Seen {
    bool imageHex = false, imageFile = false, settings = false, interval = false;
    // Holds views, not copies, so the text they point to has to last until finish has folded them.
    LineArguments line;
};

void addShowOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    // Makes the handler for one image option: given is the flag to set, read the function that
    // fills the image, and name the prefix of its error text. The handler runs later, during the
    // parse, so what it holds by reference must still be alive then.
    const auto image = [&](bool& given, auto read, const char* name) {
        return [&options, &seen, &given, read, name](std::string_view value) -> std::string {
            // Both flags are checked in both handlers, so a second image is refused whether it
            // comes from the other option or from the same one given twice.
            if (seen.imageHex || seen.imageFile) {
                return "show takes one image: --image-hex HEX or --image-file PATH, once";
            }
            given = true;
            std::string problem;
            return read(value, options.image, problem) ? std::string()
                                                       : std::string(name) + ": " + problem;
        };
    };
    toolkit::addValueOption(app, "--image-hex",
                            image(seen.imageHex, toolkit::parseImageHex, "--image-hex"));
    toolkit::addValueOption(
        app, "--image-file",
        image(
            seen.imageFile,
            [](std::string_view path, MeasurementImage& out, std::string& problem) {
                // Wrapped to take a string_view as parseImageHex does, so that one handler can
                // call either reader.
                return toolkit::readImageFile(std::string(path), out, problem);
            },
            "--image-file"));
}

void addPortOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    const Command command = options.command;
    toolkit::addValueOption(app, "--port", [&](std::string_view value) {
        // Refused here because finish takes an empty port to mean that --port was not given, and
        // portNameError objects to nothing outside Windows.
        if (value.empty()) {
            return std::string("--port needs a device path");
        }
        if (std::string problem = portNameError(value, kTargetSystem); !problem.empty()) {
            return "--port " + problem;
        }
        options.port = std::string(value);
        return std::string();
    });
    toolkit::addFlagOption(app, "--simulate", [&] {
        options.simulate = true;
        return std::string();
    });
    toolkit::addValueOption(app, "--settings", [&](std::string_view value) {
        std::string problem;
        if (!parseSettingsByte(value, options.settings, problem)) {
            return "--settings " + problem;
        }
        seen.settings = true;
        return std::string();
    });
    // Folded once all are known: one not given keeps the default's.
    const auto line = [](std::optional<std::string_view>& slot) {
        // Only stores the text, whatever it is; a bad rate or parity comes to light when finish
        // calls foldLineArguments. The slot is held by reference and belongs to the caller's Seen.
        return [&slot](std::string_view value) {
            slot = value;
            return std::string();
        };
    };
    toolkit::addValueOption(app, "--baud", line(seen.line.baud));
    toolkit::addValueOption(app, "--data-bits", line(seen.line.dataBits));
    toolkit::addValueOption(app, "--parity", line(seen.line.parity));
    toolkit::addValueOption(app, "--stop-bits", line(seen.line.stopBits));
    toolkit::addValueOption(app, "--format", [&options, command](std::string_view value) {
        const auto format = parseFormat(value);
        const bool lineFormat = format && *format != OutputFormat::Table;
        // Comes before the general check so that watch names its own formats: both "table" and an
        // unknown word get the list without table. For read, "table" passes and just an unknown
        // word is refused, by the check below.
        if (command == Command::Watch && !lineFormat) {
            return "--format " + toolkit::quoted(value) +
                   " is not a format of watch (csv, json, hex or influx)";
        }
        if (!format) {
            return "--format " + toolkit::quoted(value) +
                   " is not a format (table, csv, json, hex or influx)";
        }
        options.format = format;
        return std::string();
    });
}

void addWatchOptions(CLI::App& app, CliOptions& options, Seen& seen) {
    toolkit::addValueOption(app, "--interval", [&](std::string_view value) {
        std::string problem;
        if (!parseInterval(value, options.intervalSeconds, problem)) {
            return "--interval " + problem;
        }
        seen.interval = true;
        return std::string();
    });
    toolkit::addValueOption(app, "--count", [&](std::string_view value) {
        std::uint64_t count = 0;
        std::string problem;
        // With a minimum of 1, a count of 0 is an error and not a way to ask for endless reading.
        if (!toolkit::parseUnsigned(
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
    toolkit::addValueOption(app, "--log", [&](std::string_view value) {
        if (value.empty()) {
            return std::string("--log needs a file name");
        }
        options.logPath = std::string(value);
        return std::string();
    });
}

// Registers its own --format instead of sharing the one in addPortOptions, since ports takes
// neither a port nor line parameters and fewer formats.
void addPortsOptions(CLI::App& app, CliOptions& options) {
    toolkit::addValueOption(app, "--format", [&options](std::string_view value) {
        const auto format = parseFormat(value);
        // An unknown word gives an empty optional, which is unequal to both formats, so this one
        // test refuses "csv" and a misspelt name alike.
        if (format != OutputFormat::Table && format != OutputFormat::Json) {
            return "--format " + toolkit::quoted(value) +
                   " is not a format of ports (table or json)";
        }
        options.format = format;
        return std::string();
    });
}

// Checks what no single handler can see: options that exclude each other and options that are
// missing. It also folds the separate line parameters into the settings byte, so it has to run
// after the parse and before options is used.
std::string finish(CliOptions& options, const Seen& seen) {
    if (options.command == Command::Ports) {
        return {};
    }
    if (options.command == Command::Show) {
        // Equal means neither was given; both at once was already refused by the handlers.
        if (seen.imageHex == seen.imageFile) {
            return "show needs exactly one of --image-hex HEX and --image-file PATH";
        }
        return {};
    }
    // True in both wrong cases: with --simulate and a port both sides are true, with neither both
    // are false. Exactly one of them makes the sides differ.
    if (options.simulate == !options.port.empty()) {
        return "give either --port PATH or --simulate";
    }
    const bool lineGiven =
        seen.line.baud || seen.line.dataBits || seen.line.parity || seen.line.stopBits;
    // Both ways write the same settings byte, so one would silently override the other.
    if (seen.settings && lineGiven) {
        return "give either --settings or --baud/--data-bits/--parity/--stop-bits, not both";
    }
    // Without any of the four, options.settings keeps the default or the byte from --settings. A
    // note from the folding is passed on for the caller to show and is not an error.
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
    toolkit::prepareApp(app);
    // Declared before the handlers are added, because they keep references into it while the
    // arguments are parsed.
    Seen seen;
    if (options.command == Command::Show) {
        addShowOptions(app, options, seen);
    } else if (options.command == Command::Ports) {
        addPortsOptions(app, options);
    } else {
        addPortOptions(app, options, seen);
    }
    // Watch takes the port options from the branch above and adds its own to the same parser.
    if (options.command == Command::Watch) {
        addWatchOptions(app, options, seen);
    }
    // Help is taken where it stands, unless something before it was already wrong.
    toolkit::addFlagOption(app, "-h,--help", [&app] {
        // So "read --bogus --help" complains about --bogus, while "read --help --bogus" shows the
        // help.
        const std::vector<std::string> before = toolkit::unrecognisedSoFar(app);
        if (!before.empty()) {
            return unrecognised(before.front());
        }
        throw toolkit::StopParsing{};
    });
    const toolkit::ArgumentFault fault = toolkit::parseArguments(app, args);
    if (fault.kind == toolkit::FaultKind::Stopped) {
        // The command is replaced, so the caller shows the help whichever command was typed.
        // finish is passed over, and "watch --help" does not complain about a missing --interval.
        options.command = Command::Help;
        return {};
    }
    if (fault.kind != toolkit::FaultKind::None) {
        return argumentFaultText(fault);
    }
    return finish(options, seen);
}

} // namespace

namespace {

// to_chars without a precision writes the shortest text that reads back as the same number, 0.5 as
// "0.5", in at most 24 characters for a double. It adds no terminating zero, so the end comes from
// result.ptr.
std::string secondsText(double seconds) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, result.ptr);
}

} // namespace

// An empty result means the name is acceptable. Only Windows names are judged, where comPortNumber
// gives 0 for what is no COM port; on other systems any path passes and a bad one shows when it is
// opened.
std::string portNameError(std::string_view port, TargetSystem system) {
    if (system != TargetSystem::Windows || comPortNumber(port) != 0) {
        return {};
    }
    return toolkit::quoted(port) +
           " is no COM port name (such as COM3, COM12, COM40: or \\\\.\\COM12)";
}

// Takes the last part of the port's path as the analyzer's name: "/dev/ttyUSB0/" loses its closing
// slash and gives "ttyUSB0", and "COM40:" gives "COM40". Closing separators have to go first, or
// the part after the last one would be empty. The size checks keep at least one character while
// trimming. What is left goes through nonDeviceName before it is returned.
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
    return recording::nonDeviceName(slash == std::string_view::npos ? port
                                                                    : port.substr(slash + 1));
}

// Serves both the help text and the error of parseInterval, so the two name the same limits. The
// upper limit is written as a whole number, because the shortest form used by secondsText can turn
// a round value such as 100000 into 1e+05; a fraction in that limit would be dropped.
std::string intervalRangeText() {
    return secondsText(kMinIntervalSeconds) + " to " +
           std::to_string(static_cast<long>(kMaxIntervalSeconds));
}

bool parseInterval(std::string_view text, double& seconds, std::string& error) {
    // Built once, on the first call, as the text of the expected range has to be put together at
    // run time.
    static const toolkit::DecimalRule kRule{
        .minimum = kMinIntervalSeconds,
        .maximum = kMaxIntervalSeconds,
        .trailingPoint = true,
        .expected = "a number of seconds from " + intervalRangeText() + " (such as 2 or 0.5)"};
    return toolkit::parseDecimal(text, kRule, seconds, error);
}

// The caller has to look at error first: options may already be partly filled when a later
// argument turns out to be wrong.
ParseOutcome parseCommandLine(std::span<const std::string_view> args) {
    ParseOutcome outcome;
    CliOptions& options = outcome.options;
    // Checked before args.front(), which must not be called on an empty span.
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
    // Several spellings may lead to one command, but each spelling stands here once, so the loop
    // can run to its end without a second match replacing the first.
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
        outcome.error = "unknown command " + toolkit::quoted(word) +
                        " (plan, show, read, watch, ports or serve)";
        return outcome;
    }
    switch (options.command) {
    case Command::Help:
    case Command::Version:
        // Help and version take nothing after them: "--help plan" is an error that names both
        // words. Help for one command is asked for the other way round, as in "read --help".
        if (!rest.empty()) {
            outcome.error =
                "unexpected " + toolkit::quoted(rest.front()) + " after " + toolkit::quoted(word);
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
