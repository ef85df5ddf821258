/*
 * Turns the text of the line options into one settings byte, either read directly as a number or
 * folded from single parameters. The folding starts from the default byte's parameters, replaces
 * those that were given, packs the result and unpacks it again, so that the difference between
 * asked and kept becomes a note. A malformed argument ends the folding with an error; a value the
 * byte can only approximate does not.
 */
#include "tools/line_arguments.h"

#include "toolkit/argument_values.h"

#include <cstdio>
#include <iterator>
#include <vector>

namespace kelvane::cli {

namespace {

// The code of text in names (its index), if it is one of them.
template <std::size_t N>
std::optional<std::uint8_t> codeOf(std::string_view text, const std::string_view (&names)[N]) {
    // The index is itself the code, so the order of names carries the meaning. The uint8_t counter
    // needs N to be at most 255, or it would wrap round and the loop might not end.
    for (std::uint8_t code = 0; code < N; ++code) {
        if (text == names[code]) {
            return code;
        }
    }
    return std::nullopt;
}

// What the settings byte keeps of asked, in words; empty when it keeps everything.
std::string foldNote(const LineParameters& asked, PortSettings settings) {
    // Asking for 10000 bit/s keeps 9600 (300 * 2^5), which differs, so the note gets "10000 bit/s
    // is used as 9600 bit/s".
    const LineParameters kept = lineParametersFromSettings(settings);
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
    if (changes.empty()) {
        return {};
    }
    std::string note = "note: the settings byte cannot hold what was asked: ";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        note += (i == 0 ? "" : ", ") + changes[i];
    }
    // Holds "0x", two digits and the terminating zero: a byte of 10 prints as 0x0A.
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", settings);
    return note + " (settings " + byte + ")";
}

} // namespace

bool parseSettingsByte(std::string_view text, PortSettings& settings, std::string& error) {
    std::uint64_t byte = 0;
    if (!toolkit::parseUnsigned(text,
                                {.maximum = 0xFF, .expected = "a byte (0 to 255, or 0x00 to 0xFF)"},
                                byte, error)) {
        return false;
    }
    // The maximum of 0xFF above keeps this cast from cutting off bits; on a parse failure settings
    // is not written.
    settings = static_cast<PortSettings>(byte);
    return true;
}

FoldOutcome foldLineArguments(const LineArguments& arguments) {
    FoldOutcome outcome;
    LineParameters asked = lineParametersFromSettings(kDefaultPortSettings);
    std::string problem;
    if (arguments.baud) {
        std::uint64_t rate = 0;
        // 300 << 16 is 19660800, so 19660799 is the highest rate taken, and it fits the 32-bit
        // cast below.
        const toolkit::UnsignedRule rule{.minimum = 1,
                                         .maximum = kFirstRateBeyondSettings - 1,
                                         .expected = "a rate in bit/s from 1 to " +
                                                     std::to_string(kFirstRateBeyondSettings - 1)};
        if (!toolkit::parseUnsigned(*arguments.baud, rule, rate, problem)) {
            // The first malformed argument ends the folding; settings then still holds the default
            // and note is empty.
            outcome.error = "--baud " + problem;
            return outcome;
        }
        asked.baudRate = static_cast<std::uint32_t>(rate);
    }
    if (arguments.dataBits) {
        std::uint64_t bits = 0;
        if (!toolkit::parseUnsigned(*arguments.dataBits,
                                    {.minimum = 5, .maximum = 8, .expected = "5, 6, 7 or 8"}, bits,
                                    problem)) {
            outcome.error = "--data-bits " + problem;
            return outcome;
        }
        asked.byteSize = static_cast<std::uint8_t>(bits);
    }
    if (arguments.parity) {
        // The position is the code stored in asked.parity: "none" gives 0, "even" 2.
        constexpr std::string_view kParities[] = {"none", "odd", "even", "mark", "space"};
        const auto code = codeOf(*arguments.parity, kParities);
        if (!code) {
            outcome.error = "--parity " + toolkit::quoted(*arguments.parity) +
                            " is not none, odd, even, mark or space";
            return outcome;
        }
        asked.parity = *code;
    }
    if (arguments.stopBits) {
        // These too are codes and not counts: "1" gives 0, "1.5" gives 1, "2" gives 2.
        constexpr std::string_view kStops[] = {"1", "1.5", "2"};
        const auto code = codeOf(*arguments.stopBits, kStops);
        if (!code) {
            outcome.error =
                "--stop-bits " + toolkit::quoted(*arguments.stopBits) + " is not 1, 1.5 or 2";
            return outcome;
        }
        asked.stopBits = *code;
    }
    outcome.settings = settingsFromLineParameters(asked);
    outcome.note = foldNote(asked, outcome.settings);
    return outcome;
}

} // namespace kelvane::cli
