/*
 * Builds a SimArguments from the command line through callbacks registered on a CLI11 app. A
 * callback that takes a value checks it, then either stores it in a local copy or returns the
 * error text; an empty text means accepted. Rules that join two options are checked after parsing,
 * because the options may come in either order. The caller's arguments are assigned only once
 * everything has passed, so a refused command line leaves them as they were. The help text takes
 * its defaults and the image size from the types and constants the simulator itself uses.
 */
#include "sim/sim_arguments.h"

#include "kelvane_version.h"
#include "toolkit/argument_parser.h"
#include "toolkit/argument_values.h"
#include "toolkit/image_file.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace kelvane::sim {

// KELVANE_VERSION has to be a string literal, because the three pieces are joined at compile time.
const char* const kSimVersion = "kelvane-sim " KELVANE_VERSION "\n";

namespace {

// Fits in 32 bits, so the cast in the --baud callback loses nothing.
constexpr std::uint64_t kMaxBaud = 4'000'000;
constexpr std::uint64_t kMaxRecordNumber = 65535; // sequence numbers are 16 bits
// The count is kept as a signed 32-bit number; a larger one would not survive the cast.
constexpr std::uint64_t kMaxBusyReplies = std::numeric_limits<std::int32_t>::max();
// Both seeds are cast to 32 bits. Refusing a larger number keeps two different seeds from being
// cut to the same one.
constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint32_t>::max();
// Ten million seconds are about 115 days.
constexpr double kMaxTimeoutSeconds = 1e7;

// The simulator takes decimal digits only, no 0x, and no more than 20 of them.
toolkit::UnsignedRule decimal(std::uint64_t minimum, std::uint64_t maximum, std::string expected) {
    // Twenty digits are what the largest unsigned 64-bit number, 18446744073709551615, needs.
    return {.minimum = minimum,
            .maximum = maximum,
            .hexadecimal = false,
            .maxLength = 20,
            .expected = std::move(expected)};
}

} // namespace

// The defaults are read from a fresh AnalyzerOptions, so a changed default reaches the help
// without an edit here.
std::string simUsage() {
    const AnalyzerOptions defaults;
    // %g drops trailing zeros (0.5, not 0.500000), and even its longest output for a double, such
    // as -1.23457e-308, fits in 16 bytes with the terminator.
    char share[16];
    std::snprintf(share, sizeof share, "%g", defaults.faultRate);
    return "usage: kelvane-sim [options]\n"
           "Plays the analyzer on a pseudo-terminal and prints the terminal's path.\n"
           "  --link PATH               also reach the terminal through the symbolic link PATH\n"
           "  --timeout SECONDS         end after this time (default: run until SIGTERM/SIGINT)\n"
           "  --baud N                  pace replies at N bit/s (default: unpaced)\n"
           "  --framing DPS             data bits, parity, stop bits for pacing, e.g. 7E1 "
           "(default), 8N1\n"
           "  --log FILE                write what was received and served to FILE\n"
           "  --log-wall-clock          stamp the log with the wall clock (seconds since 1970, to\n"
           "                            the microsecond), and log \"sent\" when a reply's last\n"
           "                            character has gone to the terminal\n"
           "  --seed N                  vary the realistic values with N (default " +
           std::to_string(defaults.seed) +
           ")\n"
           "  --image-file PATH         serve the " +
           std::to_string(kImageSize) +
           " bytes of PATH in every readout\n"
           "  --image-hex HEX           serve these " +
           std::to_string(2 * kImageSize) +
           " hexadecimal digits in every readout\n"
           "faults (record numbers count the data records of a transfer from 0):\n"
           "  --busy N                  answer busy N times to each command first\n"
           "  --busy-forever            answer busy to every command\n"
           "  --bad-check-record R      a wrong check digit in record R\n"
           "  --no-echo-stop            no reply to ESC A\n"
           "  --wrong-echo-stop         a wrong reply to ESC A\n"
           "  --no-echo-transfer        no reply to ESC M, and no transfer\n"
           "  --wrong-echo-transfer     a wrong reply to ESC M, and no transfer\n"
           "  --silent-from-record R    no reply from record R on\n"
           "  --garbage-record R        a line that is no record in place of record R\n"
           "  --extra-record            a further data record before the empty one\n"
           "  --random-faults SEED      each readout draws one of the faults above or none, the "
           "same\n"
           "                            for the same SEED; the log gets a line per readout: its\n"
           "                            number, fault, whether the image arrives whole, image in "
           "hex\n"
           "  --fault-rate P            share of readouts with a fault, 0 to 1 (default " +
           share +
           ")\n"
           "  --help, --version\n"
           "signals: SIGUSR1 makes the terminal vanish (an unplugged adapter), SIGUSR2 brings it\n"
           "back as a new terminal behind the same --link; SIGTERM, SIGINT, SIGHUP or SIGPIPE "
           "ends.\n";
}

// Adds the parts up: 7E1 gives 1 + 7 + 1 + 1 = 10, 8N1 gives 1 + 8 + 0 + 1 = 10, 8N2 gives 11. The
// smallest valid result is 7 (5N1), so 0 can stand for a malformed text.
std::uint32_t bitsPerCharacterOfFraming(const std::string& framing) {
    // The length is tested first so that the three indexes below are valid. strchr also finds the
    // terminator of its string, so a NUL in the parity place would pass without its own test.
    if (framing.size() != 3 || framing[0] < '5' || framing[0] > '8' ||
        std::strchr("NEOMS", framing[1]) == nullptr || framing[1] == '\0' ||
        (framing[2] != '1' && framing[2] != '2')) {
        return 0;
    }
    // Mark and space parity carry no check, but they still take a bit on the wire; only N has
    // none.
    const std::uint32_t parityBits = framing[1] == 'N' ? 0 : 1;
    return 1 + static_cast<std::uint32_t>(framing[0] - '0') + parityBits +
           static_cast<std::uint32_t>(framing[2] - '0');
}

// Registers the options, parses, reports a parse fault, then checks the options against each
// other. The checks also run when --help or --version was given, so a conflict among the options
// already read turns those into Invalid.
SimCommand parseSimArguments(int argc, const char* const* argv, SimArguments& arguments,
                             std::string& error) {
    SimArguments parsed;
    // The callbacks write through these references, so parsed must stay in place until parsing is
    // over; it is moved from only at the end.
    AnalyzerOptions& analyzer = parsed.server.analyzer;
    AnalyzerFaults& faults = analyzer.faults;
    // Kept as text and turned into a bit count after parsing, so the default takes the same way as
    // a given framing.
    std::string framing = "7E1";
    bool haveImageHex = false;
    std::string fixedFault; // the first fixed fault option given
    bool haveFaultRate = false;
    bool help = false;
    bool version = false;

    CLI::App app("kelvane-sim");
    toolkit::prepareApp(app);
    // "--name: 'value' is not ..." for a value the rule refuses.
    const auto number = [](const char* name, toolkit::UnsignedRule rule, auto store) {
        // The returned callback outlives this call, so it owns its copies of the rule and of
        // store. store runs only for a value within the rule's limits, which is what makes the
        // narrowing casts in the callers lossless.
        return [name, rule = std::move(rule), store](std::string_view value) {
            std::uint64_t read = 0;
            std::string problem;
            if (!toolkit::parseUnsigned(value, rule, read, problem)) {
                return std::string(name) + ": " + problem;
            }
            store(read);
            return std::string();
        };
    };
    // Refusing an empty value lets the checks after parsing read an empty path as "option not
    // given".
    const auto path = [](const char* name, std::string& store) {
        return [name, &store](std::string_view value) {
            if (value.empty()) {
                return std::string(name) + ": " + toolkit::quoted(value) + " is not a path";
            }
            store = std::string(value);
            return std::string();
        };
    };
    // Only the first name is kept, and only for the message about --random-faults. With --busy 2
    // --extra-record it stays --busy.
    const auto fault = [&fixedFault](const char* name) {
        if (fixedFault.empty()) {
            fixedFault = name;
        }
    };
    // The inner callback runs later, during parsing. It therefore copies name, while store refers
    // to a field of parsed and fault to a local of parseSimArguments, both still alive then.
    const auto flag = [&](const char* name, bool& store) {
        toolkit::addFlagOption(app, name, [&store, &fault, name] {
            fault(name);
            store = true;
            return std::string();
        });
    };
    // Like flag, but with a number. 0 is a valid value, the first data record, and the upper limit
    // of 65535 fits the signed 32-bit field.
    const auto record = [&](const char* name, std::int32_t& store) {
        toolkit::addValueOption(
            app, name,
            number(name,
                   decimal(0, kMaxRecordNumber,
                           "a record number from 0 to " + std::to_string(kMaxRecordNumber)),
                   [&store, &fault, name](std::uint64_t value) {
                       fault(name);
                       store = static_cast<std::int32_t>(value);
                   }));
    };

    toolkit::addValueOption(app, "--link", path("--link", parsed.server.linkPath));
    toolkit::addValueOption(app, "--log", path("--log", parsed.server.logPath));
    toolkit::addFlagOption(app, "--log-wall-clock", [&parsed] {
        parsed.server.wallClockLog = true;
        return std::string();
    });
    toolkit::addValueOption(app, "--image-file", path("--image-file", parsed.imageFilePath));
    // Without the option timeoutSeconds keeps its 0, which stands for no time limit.
    toolkit::addValueOption(app, "--timeout", [&](std::string_view value) {
        const toolkit::DecimalRule rule{.maximum = kMaxTimeoutSeconds,
                                        .expected = "a number of seconds above 0"};
        std::string problem;
        return toolkit::parseDecimal(value, rule, parsed.timeoutSeconds, problem)
                   ? std::string()
                   : "--timeout: " + problem;
    });
    toolkit::addValueOption(
        app, "--baud",
        number("--baud", decimal(1, kMaxBaud, "a bit rate from 1 to " + std::to_string(kMaxBaud)),
               [&](std::uint64_t value) {
                   parsed.server.baudRate = static_cast<std::uint32_t>(value);
               }));
    // The bit count is used here only to tell a valid framing from a malformed one; the text of
    // the last --framing is what counts.
    toolkit::addValueOption(app, "--framing", [&](std::string_view value) {
        if (bitsPerCharacterOfFraming(std::string(value)) == 0) {
            return "--framing: " + toolkit::quoted(value) + " is not a framing such as 7E1 or 8N1";
        }
        framing = std::string(value);
        return std::string();
    });
    toolkit::addValueOption(
        app, "--seed",
        number("--seed", decimal(0, kMaxSeed, "a number from 0 to " + std::to_string(kMaxSeed)),
               [&](std::uint64_t value) { analyzer.seed = static_cast<std::uint32_t>(value); }));
    toolkit::addValueOption(app, "--image-hex", [&](std::string_view value) {
        // Decoded into a local image first, so fixedImage is set only from digits that were
        // accepted in full.
        MeasurementImage image{};
        std::string problem;
        if (!toolkit::parseImageHex(value, image, problem)) {
            return "--image-hex: " + problem;
        }
        analyzer.fixedImage = image;
        haveImageHex = true;
        return std::string();
    });
    toolkit::addValueOption(
        app, "--busy",
        number("--busy", decimal(0, kMaxBusyReplies, "a count"), [&](std::uint64_t value) {
            // Noted as a fixed fault whatever the count, so even --busy 0 cannot be combined with
            // --random-faults.
            fault("--busy");
            faults.busyReplies = static_cast<std::int32_t>(value);
        }));
    flag("--busy-forever", faults.busyForever);
    record("--bad-check-record", faults.badCheckDigitRecord);
    flag("--no-echo-stop", faults.noEchoStop);
    flag("--wrong-echo-stop", faults.wrongEchoStop);
    flag("--no-echo-transfer", faults.noEchoTransfer);
    flag("--wrong-echo-transfer", faults.wrongEchoTransfer);
    record("--silent-from-record", faults.silentFromRecord);
    record("--garbage-record", faults.garbageRecord);
    flag("--extra-record", faults.extraDataRecord);
    // Does not call fault: the option would otherwise be listed as a fixed fault and conflict with
    // itself.
    toolkit::addValueOption(
        app, "--random-faults",
        number("--random-faults",
               decimal(0, kMaxSeed, "a seed from 0 to " + std::to_string(kMaxSeed)),
               [&](std::uint64_t value) {
                   analyzer.randomFaults = static_cast<std::uint32_t>(value);
               }));
    toolkit::addValueOption(app, "--fault-rate", [&](std::string_view value) {
        // One whole digit and at most nine after the point: "0.25", "1", ".5".
        const toolkit::DecimalRule rule{.maximum = 1,
                                        .zeroAllowed = true,
                                        .maxWholeDigits = 1,
                                        .maxFractionDigits = 9,
                                        .expected = "a share from 0 to 1, such as 0.3"};
        std::string problem;
        if (!toolkit::parseDecimal(value, rule, analyzer.faultRate, problem)) {
            return "--fault-rate: " + problem;
        }
        // A given rate may equal the default, so the value alone cannot show whether the option
        // was used.
        haveFaultRate = true;
        return std::string();
    });
    toolkit::addFlagOption(app, "--help", [&] {
        help = true;
        return std::string();
    });
    toolkit::addFlagOption(app, "--version", [&] {
        version = true;
        return std::string();
    });

    // The views point into argv, which has to outlive parsing. The program name is skipped, and a
    // null entry is read as an empty argument.
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    // The callbacks run inside this call, in part before a later argument is refused; that is why
    // they fill parsed and not arguments.
    const toolkit::ArgumentFault problem = toolkit::parseArguments(app, args);
    switch (problem.kind) {
    case toolkit::FaultKind::None:
    case toolkit::FaultKind::Stopped:
        break;
    // The message comes from a callback and already names its option.
    case toolkit::FaultKind::Rejected:
        error = problem.message;
        return SimCommand::Invalid;
    case toolkit::FaultKind::ValueMissing:
        error = problem.argument + " needs a value";
        return SimCommand::Invalid;
    case toolkit::FaultKind::FlagWithValue:
        error = std::string(toolkit::optionName(problem.argument)) + " takes no value";
        return SimCommand::Invalid;
    // A leading dash tells a mistyped option from a stray word: "foo" is reported as "unexpected
    // argument foo".
    case toolkit::FaultKind::Unrecognised:
        error = problem.argument.starts_with("-")
                    ? "unknown option " + std::string(toolkit::optionName(problem.argument))
                    : "unexpected argument " + problem.argument;
        return SimCommand::Invalid;
    }
    // The first broken rule is the one reported: --log-wall-clock --fault-rate 0.2 alone complains
    // about the missing --random-faults, not about the missing --log.
    if (haveImageHex && !parsed.imageFilePath.empty()) {
        error = "--image-file and --image-hex exclude each other";
        return SimCommand::Invalid;
    }
    if (analyzer.randomFaults && !fixedFault.empty()) {
        error = "--random-faults and " + fixedFault + " exclude each other";
        return SimCommand::Invalid;
    }
    if (haveFaultRate && !analyzer.randomFaults) {
        error = "--fault-rate needs --random-faults";
        return SimCommand::Invalid;
    }
    if (parsed.server.wallClockLog && parsed.server.logPath.empty()) {
        error = "--log-wall-clock needs --log";
        return SimCommand::Invalid;
    }
    // Cannot be 0 here: framing is either the default or a text the --framing callback accepted.
    parsed.server.bitsPerCharacter = bitsPerCharacterOfFraming(framing);
    arguments = std::move(parsed);
    // Help wins when both flags were set. arguments is filled in either case.
    return help ? SimCommand::Help : version ? SimCommand::Version : SimCommand::Run;
}

} // namespace kelvane::sim
