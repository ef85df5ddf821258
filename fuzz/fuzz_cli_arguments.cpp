// Any command line of kelvane-cli: the parser gives options or a one-line error, never both and
// never neither, and its number parsers stay within their bounds.
#include "toolkit/argument_values.h"
#include "tools/cli_options.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Arguments are separated by NUL bytes.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            args.emplace_back(input.data() + start, i - start);
            start = i + 1;
        }
    }
    const cli::ParseOutcome outcome = cli::parseCommandLine(args);
    if (outcome.error.find('\n') != std::string::npos) {
        std::abort(); // errors are one line
    }
    if (outcome.error.empty()) {
        const cli::CliOptions& o = outcome.options;
        if (o.command == cli::Command::Watch &&
            !(o.intervalSeconds > 0 && o.intervalSeconds <= cli::kMaxIntervalSeconds)) {
            std::abort();
        }
        if ((o.command == cli::Command::Read || o.command == cli::Command::Watch) &&
            o.port.empty() && !o.simulate) {
            std::abort();
        }
    }
    for (const std::string_view arg : args) {
        std::uint64_t value = 0;
        std::string error;
        if (toolkit::parseUnsigned(arg, {.maximum = 0xFFFFFFFFu, .expected = "a number"}, value,
                                   error) == !error.empty() ||
            value > 0xFFFFFFFFu) {
            std::abort(); // taken exactly when no error is given, and within the bound
        }
        double seconds = 0;
        error.clear();
        if (cli::parseInterval(arg, seconds, error) == !error.empty() ||
            (error.empty() && !(seconds > 0 && seconds <= cli::kMaxIntervalSeconds))) {
            std::abort();
        }
    }
    return 0;
}
