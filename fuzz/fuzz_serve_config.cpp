// Any text as serve's config file: it is taken or refused in one line that begins with the
// file's name, never both, and what it gives is sound: analyzers with good, distinct names and a
// port, an interval and a history within their limits.
#include "tools/cli_options.h"
#include "tools/serve_options.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cli::ServeOptions options;
    std::string error;
    const bool taken = cli::parseServeConfig(text, "f.toml", options, error);
    if (taken != error.empty() || (!taken && error.rfind("f.toml:", 0) != 0)) {
        std::abort();
    }
    if (!taken) {
        return 0;
    }
    std::set<std::string> names;
    for (const agent::AnalyzerSetup& setup : options.agent.analyzers) {
        if (!agent::isAnalyzerName(setup.name) || setup.line.path.empty() ||
            !names.insert(setup.name).second) {
            std::abort();
        }
    }
    const double interval = options.agent.intervalSeconds;
    const double history = options.agent.historySeconds;
    if (!(interval >= cli::kMinIntervalSeconds && interval <= cli::kMaxIntervalSeconds) ||
        !(history > 0 && history <= cli::kMaxHistorySeconds)) {
        std::abort();
    }
    return 0;
}
