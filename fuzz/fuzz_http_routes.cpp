// Any request target against the agent's routes (on a snapshot of two analyzers): every answer
// is a status the routes give, JSON answers parse, and a 404 is a short fixed text that never
// repeats the target.
#include "agent/agent_view.h"
#include "http/agent_routes.h"
#include "tests/support/agent_snapshot.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kelvane;

namespace {

const test::AgentSnapshot& snapshot() {
    static const test::AgentSnapshot made = [] {
        test::AgentSnapshot s;
        s.interval = 2;
        agent::AnalyzerStatus hall;
        hall.name = "hall";
        hall.port = "/dev/ttyUSB0";
        hall.lastReadout = agent::WallClock::time_point(std::chrono::seconds(1'700'000'000));
        hall.readoutMs = 931;
        hall.readoutsOk = 3;
        hall.image.fill(0x41);
        agent::AnalyzerStatus idle;
        idle.name = "idle";
        idle.port = "/dev/ttyS0";
        s.analyzers = {hall, idle};
        s.histories = {{"hall", std::vector<std::vector<agent::TrendPoint>>(
                                    agent::kTrendItems.size(), {{1'700'000'000'000, 230.5f}})}};
        return s;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const http::AgentRoutes routes(snapshot());
    const std::string target(reinterpret_cast<const char*>(data), size);
    const auto now = agent::WallClock::time_point(std::chrono::seconds(1'700'000'005));
    const http::Response response = routes.respond(target, now);
    if (response.status != 200 && response.status != 400 && response.status != 404) {
        std::abort();
    }
    if (response.contentType == http::kJsonContentType && !nlohmann::json::accept(response.body)) {
        std::abort();
    }
    // A 404 says what is wrong in a fixed text: it never grows with the target.
    if (response.status == 404 && response.body.size() > 1024) {
        std::abort();
    }
    return 0;
}
