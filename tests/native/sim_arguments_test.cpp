// kelvane-sim's command line.
#include "sim/sim_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using namespace kelvane::sim;

// Checks how a kelvane-sim command line becomes a command and a filled SimArguments, or an error
// text. The tests pass bare words to parse, which puts the program name in front, as argv has it,
// and hands the parser a count and pointers. Valid lines are judged by the fields they set,
// refused ones by SimCommand::Invalid and a piece of the message. The words are only pointed to,
// so strings built at run time have to outlive the call.
SimCommand parse(std::vector<const char*> words, SimArguments& arguments, std::string& error) {
    words.insert(words.begin(), "kelvane-sim");
    return parseSimArguments(static_cast<int>(words.size()), words.data(), arguments, error);
}

TEST(SimArguments, ValidCommandLinesSetTheirOptions) {
    SimArguments a;
    std::string error;
    // Options with a separate value, with "=value" and without a value are mixed on purpose, so
    // one kind must not swallow the next word of another. The seed is the largest 32-bit value.
    ASSERT_EQ(parse({"--link",
                     "/tmp/ttyX",
                     "--timeout",
                     "2.5",
                     "--baud=19200",
                     "--framing",
                     "8N1",
                     "--log",
                     "sim.log",
                     "--log-wall-clock",
                     "--seed",
                     "4294967295",
                     "--busy",
                     "2",
                     "--bad-check-record",
                     "9",
                     "--silent-from-record",
                     "3",
                     "--garbage-record=4",
                     "--extra-record",
                     "--no-echo-stop",
                     "--wrong-echo-transfer",
                     "--image-file",
                     "img.bin"},
                    a, error),
              SimCommand::Run)
        << error;
    EXPECT_EQ(a.server.linkPath, "/tmp/ttyX");
    EXPECT_DOUBLE_EQ(a.timeoutSeconds, 2.5);
    EXPECT_EQ(a.server.baudRate, 19200u);
    // 8N1 is one start bit, eight data bits, no parity and one stop bit: 1 + 8 + 0 + 1 = 10.
    EXPECT_EQ(a.server.bitsPerCharacter, 10u);
    EXPECT_EQ(a.server.logPath, "sim.log");
    EXPECT_TRUE(a.server.wallClockLog);
    EXPECT_EQ(a.server.analyzer.seed, 4294967295u);
    EXPECT_EQ(a.imageFilePath, "img.bin");
    const AnalyzerFaults& f = a.server.analyzer.faults;
    EXPECT_EQ(f.busyReplies, 2);
    EXPECT_EQ(f.badCheckDigitRecord, 9);
    EXPECT_EQ(f.silentFromRecord, 3);
    EXPECT_EQ(f.garbageRecord, 4);
    EXPECT_TRUE(f.extraDataRecord && f.noEchoStop && f.wrongEchoTransfer);
    // Faults that were not asked for stay off, also those named much like the ones given.
    EXPECT_FALSE(f.busyForever || f.wrongEchoStop || f.noEchoTransfer);

    // Defaults: unpaced, 7E1 for when a rate is given, run until a signal.
    ASSERT_EQ(parse({}, a, error), SimCommand::Run);
    // The same object held 19200 and 2.5 from the parse above, so these values also show that a
    // parse starts from the defaults and keeps nothing of an earlier one.
    EXPECT_EQ(a.server.baudRate, 0u);
    EXPECT_EQ(a.server.bitsPerCharacter, 10u);
    EXPECT_EQ(a.timeoutSeconds, 0.0);
    EXPECT_FALSE(a.server.analyzer.fixedImage.has_value());

    // Two digits make a byte: 548 digits fill 274 bytes, and index 273 below is the last, read
    // from the final "aa".
    const std::string hex(548, 'a');
    ASSERT_EQ(parse({"--image-hex", hex.c_str()}, a, error), SimCommand::Run);
    ASSERT_TRUE(a.server.analyzer.fixedImage.has_value());
    EXPECT_EQ((*a.server.analyzer.fixedImage)[273], 0xAA);

    EXPECT_EQ(parse({"--version"}, a, error), SimCommand::Version);
    // Help wins over a version request that came before it.
    EXPECT_EQ(parse({"--version", "--help"}, a, error), SimCommand::Help);
}

TEST(SimArguments, FramingGivesTheBitsPerCharacter) {
    // The sum is start bit + data bits + parity bit, if any, + stop bits: 8E2 gives 1 + 8 + 1 + 2
    // = 12 and 5N1 gives 1 + 5 + 0 + 1 = 7. A framing that is not accepted gives 0, lower case and
    // trailing characters included.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"7E1", 10}, {"8N1", 10}, {"8E2", 12}, {"5N1", 7}, {"7O1", 10}, {"8S1", 11},
        {"9N1", 0},  {"7X1", 0},  {"7E3", 0},  {"7e1", 0}, {"", 0},     {"7E1x", 0}};
    for (const auto& [framing, bits] : cases) {
        EXPECT_EQ(bitsPerCharacterOfFraming(framing), bits) << framing;
    }
}

TEST(SimArguments, MalformedCommandLinesSayWhatIsWrong) {
    // Two digits short but still even, so it is the length that is refused. The next one has the
    // right length and a single bad digit, which the message counts in the singular.
    const std::string shortHex(546, '0');
    const std::string badHex = std::string(547, '0') + "g";
    const std::string goodHex(548, '1');
    const std::string noHex(548, 'x');
    // Several values sit just past a limit: 4294967296 is 2^32, one more than a seed can be, and
    // 65536 is 2^16.
    const struct {
        std::vector<const char*> words;
        const char* mentioned;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--baud"}, "needs a value"},
        {{"--baud", "0"}, "--baud"},
        {{"--baud", "-9600"}, "--baud"},
        {{"--baud", "9600x"}, "--baud"},
        {{"--baud", "99999999999999999999999"}, "--baud"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout", "1e3"}, "--timeout"},
        {{"--timeout", "1."}, "--timeout"},
        {{"--seed", "4294967296"}, "--seed"},
        {{"--busy", ""}, "--busy"},
        {{"--bad-check-record", "65536"}, "--bad-check-record"},
        {{"--framing", "7E"}, "--framing"},
        {{"--extra-record=1"}, "takes no value"},
        {{"--link", ""}, "--link"},
        {{"--image-hex", shortHex.c_str()}, "548"},
        {{"--image-hex", badHex.c_str()}, "1 character that is not a hexadecimal digit"},
        {{"--image-hex", noHex.c_str()}, "548 characters that are not hexadecimal digits"},
        {{"--image-hex", goodHex.c_str(), "--image-file", "x"}, "exclude"},
        {{"--log-wall-clock"}, "needs --log"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so no option or message carries over from the one before.
        SimArguments arguments;
        std::string error;
        EXPECT_EQ(parse(c.words, arguments, error), SimCommand::Invalid) << c.mentioned;
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
        // The message has to stay on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// An empty "--name=" is an empty value, a value may look like an option, a flag takes no value,
// "--" and "-h" are no options, and a repeated option takes the last value.
TEST(SimArguments, EdgesOfTheOptionSyntax) {
    // "--busy=" already has its value, the empty one, so the 3 after it is not taken instead.
    // "--help" does not end the parse: the unknown option behind it is still refused. The escape
    // character in the seed comes back as visible text, so a terminal does not act on it.
    const struct {
        std::vector<const char*> words;
        const char* mentioned;
    } refused[] = {
        {{"--busy=", "3"}, "--busy: ''"},
        {{"--extra-record="}, "--extra-record takes no value"},
        {{"--"}, "unknown option --"},
        {{"-h"}, "unknown option -h"},
        {{"--help", "--bogus"}, "unknown option --bogus"},
        {{"--baud", "0x10"}, "--baud"},
        {{"--baud", "000000000000000000009600"}, "--baud"},
        {{"--seed=\x1b[2J"}, "'\\x1B[2J'"},
    };
    for (const auto& c : refused) {
        SimArguments arguments;
        std::string error;
        EXPECT_EQ(parse(c.words, arguments, error), SimCommand::Invalid) << c.mentioned;
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
    SimArguments a;
    std::string error;
    // "--link" takes "--seed=" as its value, which leaves two real seeds, 1 and then 2. A fraction
    // may start with the point, though "1." is refused above.
    ASSERT_EQ(parse({"--link", "--seed=", "--seed", "1", "--seed=2", "--timeout", ".5"}, a, error),
              SimCommand::Run)
        << error;
    EXPECT_EQ(a.server.linkPath, "--seed=");
    EXPECT_EQ(a.server.analyzer.seed, 2u);
    EXPECT_DOUBLE_EQ(a.timeoutSeconds, 0.5);
}

} // namespace
} // namespace kelvane::test
