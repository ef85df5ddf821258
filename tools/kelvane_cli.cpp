// kelvane-cli: reads the analyzer from a terminal; see `kelvane-cli --help`.
#include "toolkit/program_arguments.h"
#include "toolkit/standard_descriptors.h"
#include "tools/cli_run.h"
#include "tools/cli_serve.h"

#include <iostream>
#include <span>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    kelvane::toolkit::openStandardDescriptors();
    const std::vector<std::string> arguments = kelvane::toolkit::programArguments(argc, argv);
    // These are views into arguments, which therefore has to outlive both calls below.
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    // Only the first word selects serve, and subspan(1) drops it; "--settings 0x10 serve" goes to
    // runCli whole, as does an empty command line.
    if (!args.empty() && args.front() == "serve") {
        return kelvane::cli::runServe(std::span(args).subspan(1), std::cout, std::cerr);
    }
    return kelvane::cli::runCli(args, std::cout, std::cerr);
}
