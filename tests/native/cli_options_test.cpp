// The command line of kelvane-cli: numbers, images, line parameters and whole command lines.
#include "recording/exit_codes.h"
#include "toolkit/argument_values.h"
#include "tools/cli_help.h"
#include "tools/cli_options.h"
#include "tools/line_arguments.h"
#include "tools/serve_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;
using namespace kelvane::recording;

// Lets the tests write a command line as a braced list. The program's own name is not part of it:
// an empty list is the case "no command". The views point at literals or at strings that outlive
// the call.
ParseOutcome parse(std::vector<std::string_view> args) {
    return parseCommandLine(args);
}

TEST(CliNumbers, DecimalAndHexadecimalWithinTheLimitOnly) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // The limit itself is still accepted and the next number is not: 4294967295 passes and
    // 4294967296 fails. The 23-digit number exceeds 64 bits as well, so the overflow must be
    // noticed while digits are added and not by comparing the wrapped result. Signs, blanks,
    // trailing characters and a bare "0x" are refused.
    const Case cases[] = {
        {"0", 255, 0},
        {"88", 255, 88},
        {"0x58", 255, 0x58},
        {"0XfF", 255, 255},
        {"0x473F3FFE", 0xFFFFFFFF, 0x473F3FFE},
        {"4294967295", 0xFFFFFFFF, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"256", 255, std::nullopt},
        {"99999999999999999999999", 0xFFFFFFFF, std::nullopt},
        {"", 255, std::nullopt},
        {"0x", 255, std::nullopt},
        {"-1", 255, std::nullopt},
        {"+1", 255, std::nullopt},
        {" 1", 255, std::nullopt},
        {"1 ", 255, std::nullopt},
        {"12x", 255, std::nullopt},
        {"0x-1", 255, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // A marker that is none of the expected results, so any write during a failed parse shows
        // up below.
        std::uint64_t value = 0x5A5A;
        std::string error;
        const bool taken = toolkit::parseUnsigned(
            c.text, {.maximum = c.max, .expected = "a number"}, value, error);
        EXPECT_EQ(taken ? std::optional<std::uint64_t>(value) : std::nullopt, c.value);
        // Success and an error text exclude each other: exactly one of them is present after each
        // call.
        EXPECT_EQ(error.empty(), taken);
        if (!taken) {
            EXPECT_EQ(value, 0x5A5Au); // nothing written on failure
        }
    }
}

TEST(CliNumbers, SecondsUseAPointWhateverTheLocaleAndStayAboveZero) {
    // Turns a refusal into nullopt so that good and bad texts can be compared alike, and checks on
    // the way that each refusal carries the common wording.
    const auto seconds = [](std::string_view text) -> std::optional<double> {
        double value = 0;
        std::string error;
        if (!parseInterval(text, value, error)) {
            EXPECT_NE(error.find("is not a number of seconds"), std::string::npos) << error;
            return std::nullopt;
        }
        return value;
    };
    // Comparing doubles with == works here because 2, 0.25 and 86400 are exact in binary.
    EXPECT_EQ(seconds("2"), 2.0);
    EXPECT_EQ(seconds("0.25"), 0.25);
    EXPECT_EQ(seconds("86400"), 86400.0);
    // Zero is refused in both spellings, 86401 is one above the largest interval, and "1e3", "nan"
    // and "inf" are forms that a general floating-point parser would take.
    for (const std::string_view bad :
         {"0", "0.0", "-1", "0,5", "1e3", "", "nan", "inf", "86401", "1s"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(seconds(bad), std::nullopt);
    }
}

TEST(CliImage, HexMustBeExactly548DigitsOfEitherCase) {
    // Two digits make a byte, so 548 digits fill the 274 bytes of an image, indexes 0 to 273.
    std::string hex(548, '0');
    hex.replace(0, 4, "aB0f");
    MeasurementImage image{};
    // Filled with a value the text does not contain, so the zero expected in the last byte shows
    // that parsing reached the end.
    image.fill(0x77);
    std::string error;
    EXPECT_TRUE(toolkit::parseImageHex(hex, image, error)) << error;
    EXPECT_EQ(image[0], 0xAB);
    EXPECT_EQ(image[1], 0x0F);
    EXPECT_EQ(image[273], 0x00);

    struct Case {
        std::string text;
        std::string says;
    };
    std::string withBadDigit = hex;
    // Index 300 counts from 0, while the message counts characters from 1 and so says 301.
    withBadDigit[300] = 'g';
    // The lengths 546 and 550 are one byte too few and one too many. The last two cases tell the
    // singular wording, which names the position, from the plural one, which counts all the wrong
    // characters.
    const Case cases[] = {
        {hex.substr(0, 546), "got 546"},
        {hex + "00", "got 550"},
        {"", "got 0"},
        {withBadDigit,
         "1 character that is not a hexadecimal digit (the first, character 301: 'g')"},
        {std::string(548, 'z'), "548 characters that are not hexadecimal digits"},
    };
    for (const Case& c : cases) {
        MeasurementImage untouched{};
        untouched.fill(0x55);
        std::string error;
        EXPECT_FALSE(toolkit::parseImageHex(c.text, untouched, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // In the case with the bad digit the first 150 bytes are well formed, so a parser that
        // stored bytes as it went would have put 0xAB here.
        EXPECT_EQ(untouched[0], 0x55); // nothing half-written
    }
}

TEST(CliLine, ParametersFoldIntoTheSettingsByteAsTheWindowsProgramStoresThem) {
    struct Case {
        LineArguments arguments;
        PortSettings settings;
        std::string note; // expected part of the note; empty: no note
    };
    // The high digit n stands for 300 * 2^n bit/s, the largest such rate not above the one asked
    // for: 57600 lies between 38400 (7) and 76800 (8) and becomes 7. In the low digit, 1 means 8
    // data bits, 2 means two stop bits, and parity adds 0 for none, 4 for odd, 8 for even and 12
    // for mark. So mark with two stop bits gives 12 + 2 = 0xE. Parameters left out count as 9600,
    // 7, even, 1, which is 0x58.
    const Case cases[] = {
        {{"9600", "7", "even", "1"}, 0x58, ""},
        {{"57600", "8", "none", "1"}, 0x71, "57600 bit/s is used as 38400 bit/s"},
        {{"115200", "8", "none", "1"}, 0x81, "115200 bit/s is used as 76800 bit/s"},
        {{"19200", "8", "none", "1"}, 0x61, ""},
        {{"110", {}, {}, {}}, 0x08, "110 bit/s is used as 300 bit/s"},
        {{"19660799", {}, {}, {}}, 0xF8, "used as 9830400 bit/s"},
        {{{}, {}, "space", {}}, 0x50, "space parity as none"},
        {{{}, {}, "mark", "2"}, 0x5E, ""},
        {{{}, {}, {}, "1.5"}, 0x58, "1.5 stop bits as 1"},
        {{{}, "5", {}, {}}, 0x58, "5 data bits as 7"},
        {{{}, "6", "odd", {}}, 0x55, "6 data bits as 8"},
    };
    for (const Case& c : cases) {
        const FoldOutcome outcome = foldLineArguments(c.arguments);
        SCOPED_TRACE(outcome.note);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.settings, c.settings);
        // A note is due only where the line differs from what was asked; an exact match must stay
        // silent.
        if (c.note.empty()) {
            EXPECT_EQ(outcome.note, "");
        } else {
            EXPECT_NE(outcome.note.find(c.note), std::string::npos);
        }
    }
}

TEST(CliLine, MalformedParametersAreRefused) {
    // 19660800 is 300 * 2^16, the first rate that would need a digit above F; one less is still
    // folded in the test above. Data bits run from 5 to 8, parity words are lower case only, and
    // the stop bits take a point, not a comma.
    const LineArguments cases[] = {
        {"0", {}, {}, {}}, {"19660800", {}, {}, {}}, {"fast", {}, {}, {}}, {{}, "9", {}, {}},
        {{}, "4", {}, {}}, {{}, {}, "EVEN", {}},     {{}, {}, {}, "3"},    {{}, {}, {}, "1,5"},
    };
    for (const LineArguments& c : cases) {
        EXPECT_NE(foldLineArguments(c).error, "");
    }
}

TEST(CliCommandLine, GoodCommandLines) {
    {
        const ParseOutcome outcome = parse({"plan", "0x01010008"});
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.options.command, Command::Plan);
        EXPECT_EQ(outcome.options.flags, 0x01010008u);
    }
    {
        const ParseOutcome outcome = parse({"read", "--port", "/dev/ttyUSB0"});
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.options.port, "/dev/ttyUSB0");
        // No line option was given, so the settings are the default byte. The format, by contrast,
        // stays without a value, so "not given" can be told from a format that was chosen.
        EXPECT_EQ(outcome.options.settings, 0x58);
        EXPECT_FALSE(outcome.options.format.has_value());
    }
    {
        // Mixes both spellings of an option, "--baud=115200" and "--data-bits 8". The rate folds
        // to 76800 (digit 8) and 8 data bits without parity give 1, hence 0x81; the note about the
        // fold has to travel with the options.
        const ParseOutcome outcome = parse({"read", "--simulate", "--baud=115200", "--data-bits",
                                            "8", "--parity", "none", "--format", "json"});
        ASSERT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.options.simulate);
        EXPECT_EQ(outcome.options.settings, 0x81);
        EXPECT_NE(outcome.options.foldNote.find("76800"), std::string::npos);
        EXPECT_EQ(outcome.options.format, OutputFormat::Json);
    }
    {
        const ParseOutcome outcome =
            parse({"watch", "--port", "/dev/ttyS0", "--interval", "0.5", "--count", "3", "--log",
                   "out.csv", "--settings", "0x5F"});
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.options.intervalSeconds, 0.5);
        EXPECT_EQ(outcome.options.count, 3u);
        EXPECT_EQ(outcome.options.logPath, "out.csv");
        EXPECT_EQ(outcome.options.settings, 0x5F);
    }
    EXPECT_EQ(parse({"--help"}).options.command, Command::Help);
    // Asking for help lifts the command's own demands: read without a port or --simulate would
    // otherwise be an error.
    EXPECT_EQ(parse({"read", "--help"}).options.command, Command::Help);
    EXPECT_EQ(parse({"--version"}).options.command, Command::Version);
    EXPECT_EQ(parse({"ports"}).options.command, Command::Ports);
    EXPECT_EQ(parse({"ports", "--format=json"}).options.format, OutputFormat::Json);
}

TEST(CliCommandLine, MalformedCommandLinesSayWhatIsWrong) {
    struct Case {
        std::vector<std::string_view> args;
        std::string says;
    };
    // A valid image, so the cases that give two images fail on their number and not on their
    // content.
    const std::string hex(548, '0');
    // Each text is only the telling part of the message, so the wording around it may change.
    // Numeric cases sit right beyond a limit where there is one: 0x1FFFFFFFF needs 33 bits, 0x100
    // is one more than a byte holds, and 2147483648 is one above the largest count.
    const Case cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--version", "x"}, "unexpected 'x'"},
        {{"plan"}, "needs FLAGS"},
        {{"plan", "0x1FFFFFFFF"}, "not a 32-bit number"},
        {{"plan", "1", "2"}, "unexpected '2'"},
        {{"show"}, "exactly one of"},
        {{"show", "--image-hex", hex, "--image-file", "x"}, "takes one image"},
        {{"show", "--image-hex", hex, "--image-hex", hex}, "takes one image"},
        {{"show", "--image-hex", "00"}, "--image-hex: needs exactly 548"},
        {{"show", "--image-hex"}, "--image-hex needs a value"},
        {{"show", "--port", "x"}, "does not belong"},
        {{"read"}, "either --port PATH or --simulate"},
        {{"read", "--port", "a", "--simulate"}, "either --port PATH or --simulate"},
        {{"read", "--port", ""}, "needs a device path"},
        {{"read", "--port", "a", "--settings", "0x100"}, "is not a byte"},
        {{"read", "--port", "a", "--settings", "1", "--baud", "9600"}, "not both"},
        {{"read", "--port", "a", "--baud", "0"}, "--baud '0'"},
        {{"read", "--port", "a", "--format", "xml"}, "not a format"},
        {{"read", "--port", "a", "--interval", "1"}, "does not belong"},
        {{"read", "--port", "a", "--bogus"}, "unknown option '--bogus'"},
        {{"read", "--simulate=yes"}, "unknown option"},
        {{"watch", "--port", "a"}, "needs --interval"},
        {{"watch", "--port", "a", "--interval", "0"}, "--interval '0'"},
        {{"watch", "--port", "a", "--interval", "1", "--count", "0"}, "--count '0'"},
        // Limits are named: a wait below a millisecond rounded to nothing and spun.
        {{"watch", "--port", "a", "--interval", "0.0000004"}, "from 0.001 to 86400"},
        {{"watch", "--port", "a", "--interval", "0.0009"}, "from 0.001 to 86400"},
        {{"watch", "--port", "a", "--interval", "1", "--count", "2147483648"},
         "from 1 to 2147483647"},
        {{"watch", "--port", "a", "--interval", "1", "--format", "table"},
         "csv, json, hex or influx"},
        {{"ports", "--format", "csv"}, "not a format of ports (table or json)"},
        {{"ports", "--port", "a"}, "does not belong"},
        {{"ports", "extra"}, "unknown option 'extra'"},
        {{"read", "--port", "a\x1b[2J"}, ""}, // a strange path is no usage error
        {{"plan", "\x1b[2J"}, "'\\x1B[2J'"},  // control characters are shown, not sent
    };
    for (const Case& c : cases) {
        const ParseOutcome outcome = parseCommandLine(c.args);
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : std::string(c.args[0]));
        // An empty text marks a line that has to be accepted; without this branch the search below
        // would find the empty string in any message and prove nothing.
        if (c.says.empty()) {
            EXPECT_EQ(outcome.error, "");
            continue;
        }
        EXPECT_NE(outcome.error.find(c.says), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find('\n'), std::string::npos); // one line
    }
}

// Readings where a general-purpose parser would differ from this tool's: an empty "--name=",
// a value that looks like an option, a value given to a flag, a bundle of short options, "--",
// and help after something that was already wrong.
TEST(CliCommandLine, EdgesOfTheOptionSyntax) {
    struct Case {
        std::vector<std::string_view> args;
        std::string says; // part of the error; empty: the line is good
    };
    // An option that needs a value takes the next argument whatever it looks like, which is why
    // "--port --simulate" names a device. The same holds for the FLAGS of plan, so "--help" in
    // that place is read as a number and refused. Arguments are judged from left to right, and the
    // first wrong one ends the parse even if help follows.
    const Case cases[] = {
        {{"read", "--port=", "--simulate"}, "needs a device path"},
        {{"read", "--port", "--simulate"}, ""}, // the device is called "--simulate"
        {{"read", "--simulate="}, "unknown option '--simulate='"},
        {{"read", "--simulate", "-hx"}, "unknown option '-hx'"},
        {{"read", "--simulate", "--", "x"}, "unknown option '--'"},
        {{"read", "--bogus", "--help"}, "unknown option '--bogus'"},
        {{"show", "--port=x"}, "'--port' does not belong"},
        {{"plan", "--help"}, "FLAGS '--help' is not"},
        {{"plan", "--", "5"}, "'--'"},
    };
    for (const Case& c : cases) {
        const ParseOutcome outcome = parseCommandLine(c.args);
        // Reads the second argument without a check, so a case added here needs at least two.
        SCOPED_TRACE(std::string(c.args[1]));
        if (c.says.empty()) {
            EXPECT_EQ(outcome.error, "");
        } else {
            EXPECT_NE(outcome.error.find(c.says), std::string::npos) << outcome.error;
        }
    }
    // Help ends the parse at its place: "--bogus" behind it is never looked at. The port given
    // twice before it is no error either, because a repeated option takes its last value.
    const ParseOutcome twice = parse({"read", "--port", "a", "--port=b", "--help", "--bogus"});
    EXPECT_EQ(twice.error, "");
    EXPECT_EQ(twice.options.command, Command::Help); // taken where it stands
    EXPECT_EQ(parse({"read", "--port", "a", "--port=b"}).options.port, "b");
}

// The Windows build takes only COM port names for a port, and says so before it opens
// anything; natively any path goes to the open, which tells what is wrong with it.
TEST(CliPortNames, TheWindowsBuildTakesOnlyComPortNames) {
    // Numbers run from 1 to 256 in either case. A closing colon is accepted after a plain name but
    // not after one with the device prefix, as the last malformed case shows.
    const char* const good[] = {"COM3", "com12", "COM40:", "\\\\.\\COM256"};
    const char* const malformed[] = {"COM0",       "COM257", "COM3x", "COM 3",
                                     "/dev/ttyS0", "COM3::", "LPT1",  "\\\\.\\COM3:"};
    for (const char* port : good) {
        EXPECT_EQ(portNameError(port, TargetSystem::Windows), "") << port;
    }
    for (const char* port : malformed) {
        EXPECT_NE(portNameError(port, TargetSystem::Windows).find("is no COM port name"),
                  std::string::npos)
            << port;
        // The same strings pass natively, so the check depends on the target given and not on the
        // system the test runs on.
        EXPECT_EQ(portNameError(port, TargetSystem::Posix), "") << port;
    }
    // The prefix and the closing colon are dropped, for the name also has to serve as a file name.
    // COM40 and COM12 then stay as they are, since only a single digit makes a bare name a device.
    EXPECT_EQ(defaultAnalyzerName("COM40:"), "COM40");
    EXPECT_EQ(defaultAnalyzerName("\\\\.\\COM12"), "COM12");
    // Files named COM5.csv or COM5.energy.json would be the port itself on Windows.
    EXPECT_EQ(defaultAnalyzerName("COM5"), "COM5-port");
    // The letters keep the case they were typed in; only the prefix goes and the mark is added.
    EXPECT_EQ(defaultAnalyzerName("\\\\?\\com3"), "com3-port");
    EXPECT_EQ(defaultAnalyzerName("COM9:"), "COM9-port");
}

// Each build's help speaks of its own system: how a command is stopped, how ports are named,
// what the ports listing shows and where the simulated analyzer lives.
TEST(CliHelp, EachBuildSpeaksOfItsOwnSystem) {
    struct Case {
        TargetSystem system;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {TargetSystem::Windows,
         {"Ctrl-Break", "closing the console", "--port COMn", "--port [NAME=]COMn",
          "COM40:", "COM ports", "line in memory", "mqtts:// is not in the Windows build",
          "COM5-port", "reverse proxy"},
         {"SIGTERM", "SIGHUP", "by-id", "group", "pseudo-terminal", "PATH |", "--mqtt-ca",
          "--web-config"}},
        {TargetSystem::Posix,
         {"SIGTERM", "SIGHUP", "/dev/serial/by-id", "group to join", "pseudo-terminal",
          "--mqtt-ca"},
         {"Ctrl-Break", "console", "COMn"}},
    };
    for (const Case& c : cases) {
        const std::string texts[] = {helpText(c.system), serveHelp(c.system),
                                     openListenWarning("0.0.0.0", c.system)};
        // A required word may stand in any one of the three texts, so they are searched joined
        // together.
        for (const std::string& word : c.present) {
            EXPECT_NE((texts[0] + texts[1] + texts[2]).find(word), std::string::npos) << word;
        }
        // A word of the other system must be missing from every text, so each is searched by
        // itself and a failure prints the one at fault.
        for (const std::string& text : texts) {
            for (const std::string& word : c.absent) {
                EXPECT_EQ(text.find(word), std::string::npos) << word << " in:\n" << text;
            }
        }
    }
}

TEST(CliHelp, ListsEveryExitCode) {
    const std::string help = helpText();
    // Walks the table of codes itself, so a code added there without a line in the help fails
    // here. The blanks around the number keep it from matching inside a longer number or in
    // running text.
    for (const ExitCodeEntry& entry : kExitCodes) {
        EXPECT_NE(help.find("  " + std::to_string(exitValue(entry.code)) + "  " +
                            std::string(entry.meaning)),
                  std::string::npos);
    }
}

} // namespace
} // namespace kelvane::test
