// kelvane-cli: reads the analyzer from a terminal; see `kelvane-cli --help`.
#include "tools/cli_run.h"
#include "tools/cli_serve.h"
#include "tools/standard_descriptors.h"

#include <iostream>
#include <span>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    kelvane::tools::openStandardDescriptors();
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "serve") {
        return kelvane::cli::runServe(std::span(args).subspan(1), std::cout, std::cerr);
    }
    return kelvane::cli::runCli(args, std::cout, std::cerr);
}
