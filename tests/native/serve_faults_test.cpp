// Eight analyzers whose simulators draw a random fault for many readouts, read by the agent at a
// short interval while the API and the metrics are polled over HTTP: nothing served is a value
// that was not part of a whole image the simulator handed out, and every failure is counted.
#include "agent/agent.h"
#include "http/agent_routes.h"
#include "http/http_server.h"
#include "http/metrics_text.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "recording/formats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <thread>

namespace kelvane::test {
namespace {

using json = nlohmann::ordered_json;

constexpr int kAnalyzers = 8;
constexpr std::uint64_t kReadouts = 1000; // over all analyzers
constexpr auto kPatience = std::chrono::seconds(120);

std::string analyzerName(int i) {
    return "a" + std::to_string(i);
}

// The whole images a simulator handed out, by its draws.
std::vector<MeasurementImage> wholeImages(sim::PtyServer& server) {
    std::vector<MeasurementImage> images;
    for (const sim::TransferPlan& plan : server.model().transferPlans()) {
        if (plan.image && sim::faultLeavesImageWhole(plan.fault, plan.parameter)) {
            images.push_back(*plan.image);
        }
    }
    return images;
}

// "name{labels}" -> value text of every value gauge of one analyzer in a metrics text.
std::map<std::string, std::string> valueGauges(const std::string& metrics,
                                               const std::string& analyzer) {
    std::map<std::string, std::string> gauges;
    std::istringstream lines(metrics);
    const std::string label = "{analyzer=\"" + analyzer + "\"";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t brace = line.find(label);
        const bool counter = line.rfind("kelvane_readouts_total", 0) == 0 ||
                             line.rfind("kelvane_up", 0) == 0 ||
                             line.rfind("kelvane_readout_duration", 0) == 0 ||
                             line.rfind("kelvane_last_readout", 0) == 0 ||
                             line.rfind("kelvane_active_energy_", 0) == 0 ||
                             line.rfind("kelvane_energy_gap", 0) == 0;
        if (line.empty() || line[0] == '#' || brace == std::string::npos || counter) {
            continue;
        }
        const std::size_t space = line.rfind(' ');
        gauges[line.substr(0, space)] = line.substr(space + 1);
    }
    return gauges;
}

TEST(ServeFaults, NothingButWholeImagesIsServedAndEveryFailureCounted) {
    std::vector<std::unique_ptr<sim::PtyServer>> sims;
    agent::AgentOptions options;
    options.intervalSeconds = 0.01;
    for (int i = 0; i < kAnalyzers; ++i) {
        sim::PtyServerOptions simOptions;
        simOptions.analyzer.seed = static_cast<std::uint32_t>(10 + i);
        simOptions.analyzer.randomFaults = static_cast<std::uint32_t>(100 + i);
        // Mostly whole readouts with every kind of fault among them; a busy spell costs its 3 s.
        simOptions.analyzer.faultRate = 0.2;
        simOptions.analyzer.keptTransfers = 100000; // every draw, for the comparison
        std::string error;
        sims.push_back(sim::PtyServer::start(simOptions, error));
        ASSERT_NE(sims.back(), nullptr) << error;
        options.analyzers.push_back({analyzerName(i), sims.back()->slavePath(), kDefaultPortSettings});
    }
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    const http::AgentRoutes routes(agent);
    auto server = http::Server::start(
        {"127.0.0.1", 0},
        [&routes](const http::Request& request) { return routes.respond(request.target); },
        http::Limits{}, error);
    ASSERT_NE(server, nullptr) << error;

    std::vector<json> apiSeen(kAnalyzers);
    std::vector<std::vector<std::map<std::string, std::string>>> metricsSeen(kAnalyzers);
    std::set<std::string> statesSeen;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    std::uint64_t total = 0;
    while (total < kReadouts && std::chrono::steady_clock::now() < until) {
        const HttpReply api = httpGet(server->port(), "/api/v1/analyzers");
        const HttpReply metrics = httpGet(server->port(), "/metrics");
        ASSERT_EQ(api.status, 200);
        ASSERT_EQ(metrics.status, 200);
        const json body = json::parse(api.body);
        total = 0;
        for (int i = 0; i < kAnalyzers; ++i) {
            const json& analyzer = body["analyzers"][static_cast<std::size_t>(i)];
            total += analyzer["readouts_ok"].get<std::uint64_t>() +
                     analyzer["readouts_failed"].get<std::uint64_t>();
            statesSeen.insert(analyzer["state"].get<std::string>());
            if (!analyzer["items"].is_null()) {
                apiSeen[static_cast<std::size_t>(i)].push_back(analyzer["items"]);
            }
            metricsSeen[static_cast<std::size_t>(i)].push_back(
                valueGauges(metrics.body, analyzerName(i)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    server.reset();
    agent.stop();
    ASSERT_GE(total, kReadouts) << "the readouts did not finish in time";
    EXPECT_TRUE(statesSeen.count("failing") == 1) << "no failure was seen";

    std::uint64_t failures = 0;
    for (int i = 0; i < kAnalyzers; ++i) {
        SCOPED_TRACE(analyzerName(i));
        const std::size_t at = static_cast<std::size_t>(i);
        const std::vector<MeasurementImage> whole = wholeImages(*sims[at]);
        const agent::AnalyzerStatus status = *agent.status(analyzerName(i));
        const std::size_t plans = sims[at]->model().transferPlans().size();
        // Every readout drew once; the agent counted it by what the draw came to.
        EXPECT_EQ(status.readoutsOk + status.readoutsFailed, plans);
        EXPECT_EQ(status.readoutsOk, whole.size());
        failures += status.readoutsFailed;

        // What the API and the metrics gave matches one whole image each time.
        std::vector<json> wholeItems;
        std::vector<std::map<std::string, std::string>> wholeGauges;
        for (const MeasurementImage& image : whole) {
            const recording::ReadoutRecord record{"", 0, &image};
            wholeItems.push_back(json::parse(recording::jsonLine(record))["items"]);
            agent::AnalyzerStatus fresh;
            fresh.name = analyzerName(i);
            fresh.lastReadout = agent::WallClock::now();
            fresh.image = image;
            wholeGauges.push_back(valueGauges(
                http::metricsText({fresh}, agent::WallClock::now(), 1.0), analyzerName(i)));
        }
        for (const json& items : apiSeen[at]) {
            EXPECT_NE(std::find(wholeItems.begin(), wholeItems.end(), items), wholeItems.end());
        }
        std::size_t nonEmpty = 0;
        for (const auto& gauges : metricsSeen[at]) {
            if (gauges.empty()) {
                continue; // stale or before the first readout: no value gauges at all
            }
            ++nonEmpty;
            EXPECT_NE(std::find(wholeGauges.begin(), wholeGauges.end(), gauges), wholeGauges.end());
        }
        EXPECT_GT(nonEmpty, 0u);
    }
    EXPECT_GT(failures, 0u);
}

} // namespace
} // namespace kelvane::test
