// The HTTP side read off a fixed snapshot of the agent, in milliseconds and without threads or
// terminals: the metrics written from families and samples with the format's escapes, the API's
// freshness, and the agent's outputs fed in order (the log before the publishers).
#include "agent/agent.h"
#include "http/agent_routes.h"
#include "http/http_server.h"
#include "http/metrics_text.h"
#include "tests/support/agent_snapshot.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using std::chrono::milliseconds;

TEST(MetricsExposition, EachRuleOfTheTextFormat) {
    const http::MetricSample kept[] = {{{{"a", "1"}}, "2"}, {{{"a", "3\"\\"}}, "4"}};
    const std::string keptLines[] = {http::writeSampleLines("k", {kept, 1}),
                                     http::writeSampleLines("k", {kept + 1, 1})};
    const struct {
        http::MetricFamily family;
        std::string text;
    } cases[] = {
        {{"a_total", "counter", "Plain.", {{{}, "1"}}},
         "# HELP a_total Plain.\n# TYPE a_total counter\na_total 1\n"},
        {{"g", "gauge", "Back\\slash and\nbreak.", {}},
         "# HELP g Back\\\\slash and\\nbreak.\n# TYPE g gauge\n"},
        {{"g", "gauge", "Quote \" stays.", {{{{"x", "a\"b\\c\nd"}, {"y", "2"}}, "-Inf"}}},
         "# HELP g Quote \" stays.\n# TYPE g gauge\ng{x=\"a\\\"b\\\\c\\nd\",y=\"2\"} -Inf\n"},
        // Samples kept elsewhere come after the family's own, run by run.
        {{"k", "gauge", "K.", {{{}, "0"}}, {keptLines[0], keptLines[1]}},
         "# HELP k K.\n# TYPE k gauge\nk 0\nk{a=\"1\"} 2\nk{a=\"3\\\"\\\\\"} 4\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::writeExposition({&c.family, 1}), c.text);
    }
}

agent::AnalyzerStatus analyzer(std::string name, std::optional<agent::WallClock::time_point> last,
                               std::uint32_t readoutMs) {
    agent::AnalyzerStatus status;
    status.name = std::move(name);
    status.port = "/dev/" + status.name;
    status.lastReadout = last;
    status.readoutMs = readoutMs;
    status.readoutsOk = last ? 5 : 0;
    status.image[0] = 0x31; // some content for the value gauges
    return status;
}

TEST(ServeRoutes, FreshnessAndValuesFollowTheOneRuleOnASnapshot) {
    const agent::WallClock::time_point now{std::chrono::seconds(2'000'000'000)};
    test::AgentSnapshot snapshot;
    snapshot.interval = 2;
    snapshot.analyzers = {
        analyzer("slow", now - milliseconds(7448 + 20000), 7448), // 1200 bit/s: still fresh
        analyzer("stale", now - milliseconds(7000), 0),           // 3 intervals past its end
        analyzer("new", std::nullopt, 0),
    };
    const http::AgentRoutes routes(snapshot);

    const auto api = nlohmann::json::parse(routes.respond("/api/v1/analyzers", now).body);
    ASSERT_EQ(api["analyzers"].size(), 3u);
    EXPECT_EQ(api["analyzers"][0]["fresh"], true);
    EXPECT_DOUBLE_EQ(api["analyzers"][0]["age_s"].get<double>(), 20.0);
    EXPECT_EQ(api["analyzers"][1]["fresh"], false);
    EXPECT_EQ(api["analyzers"][2]["fresh"], false);
    EXPECT_TRUE(api["analyzers"][2]["age_s"].is_null());

    const std::string metrics = routes.respond("/metrics", now).body;
    EXPECT_NE(metrics.find("kelvane_up{analyzer=\"slow\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("kelvane_up{analyzer=\"stale\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("kelvane_voltage_volts{analyzer=\"slow\""), std::string::npos);
    EXPECT_EQ(metrics.find("kelvane_voltage_volts{analyzer=\"stale\""), std::string::npos);
    EXPECT_EQ(metrics.find("{analyzer=\"new\"} 1"), std::string::npos);

    EXPECT_TRUE(api["analyzers"][0]["last_error_reason"].is_null());

    // A failure's English text and, beside it, its code and figures for a client's own words.
    AgentSnapshot failing;
    failing.analyzers = {analyzer("f", std::nullopt, 0)};
    const recording::Verdict verdict = recording::judgeReadout({4, 4, -7, 14, false, 0}, false);
    failing.analyzers[0].state = agent::AnalyzerState::Failing;
    failing.analyzers[0].lastError = verdict.message;
    failing.analyzers[0].lastErrorReason = verdict.reason;
    const auto failed =
        nlohmann::json::parse(http::AgentRoutes(failing).respond("/api/v1/analyzers/f", now).body);
    EXPECT_EQ(failed["last_error"], verdict.message);
    EXPECT_EQ(failed["last_error_reason"].dump(),
              R"({"args":{"offset":14,"record":1,"records":22},"code":"transfer_failed"})");

    EXPECT_EQ(routes.respond("/api/v1/analyzers/slow", now).status, 200u);
    EXPECT_EQ(routes.respond("/api/v1/analyzers/gone", now).status, 404u);
    EXPECT_EQ(routes.respond("/api/v1/analyzers/slow/history?item=voltage_l1", now).body, "[]\n");
    EXPECT_EQ(routes.respond("/api/v1/analyzers/slow/history?item=x", now).status, 404u);
}

// Today's energy is the sum channel's of the agent's local day, 0 when the last counted day is
// an earlier one; the last readout's time of an earlier run is exported until this run has one.
TEST(ServeRoutes, TodaysEnergyAndTheLastReadoutOfAnEarlierRun) {
    const ScopedTimeZone zone("Europe/Berlin");
    // 2027-01-01 00:30 local (23:30 UTC the day before).
    const agent::WallClock::time_point now{std::chrono::seconds(1'798'759'800)};
    const agent::LocalDay today = agent::localDayOf(1'798'759'800'000);
    ASSERT_EQ(agent::dayText(today), "2027-01-01");
    AgentSnapshot snapshot;
    snapshot.analyzers = {analyzer("hall", now - milliseconds(1000), 900),
                          analyzer("idle", std::nullopt, 0)};
    snapshot.analyzers[0].energy.lastDay = today;
    snapshot.analyzers[0].energy.lastDayEnergy = {7200, 36};
    snapshot.analyzers[0].earlierReadout = now - std::chrono::hours(5); // replaced by this run's
    snapshot.analyzers[1].energy.lastDay = today - 1; // nothing counted since midnight
    snapshot.analyzers[1].energy.lastDayEnergy = {5000, 0};
    snapshot.analyzers[1].earlierReadout = now - std::chrono::hours(2);
    const std::string metrics = http::AgentRoutes(snapshot).respond("/metrics", now).body;
    for (const char* line : {
             "kelvane_active_energy_import_today_joules{analyzer=\"hall\",day=\"2027-01-01\"} "
             "7200\n",
             "kelvane_active_energy_export_today_joules{analyzer=\"hall\",day=\"2027-01-01\"} 36\n",
             "kelvane_active_energy_import_today_joules{analyzer=\"idle\",day=\"2027-01-01\"} 0\n",
             "kelvane_last_readout_timestamp_seconds{analyzer=\"hall\"} 1798759799\n",
             "kelvane_last_readout_timestamp_seconds{analyzer=\"idle\"} 1798752600\n",
         }) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    // No duration of a readout this run has not seen.
    EXPECT_EQ(metrics.find("kelvane_readout_duration_seconds{analyzer=\"idle\"}"),
              std::string::npos);
}

// The trend table off a snapshot: the decimals as sent, an item without points as nulls, and
// only what came after a time when asked.
TEST(ServeRoutes, TheTrendTableOfASnapshot) {
    test::AgentSnapshot snapshot;
    snapshot.analyzers = {analyzer("a", std::nullopt, 0)};
    snapshot.histories = {{"a", {{{1000, 228.02f}, {2000, -0.5f}}}}};
    const http::AgentRoutes routes(snapshot);
    const auto trend = [&](const std::string& query) {
        return nlohmann::json::parse(routes.respond("/api/v1/analyzers/a/trend" + query).body);
    };
    const nlohmann::json whole = trend("");
    EXPECT_EQ(whole["oldest"], 1000);
    EXPECT_EQ(whole["times"].dump(), "[1000,2000]");
    EXPECT_EQ(whole["values"][0].dump(), "[228.02,-0.5]");
    EXPECT_EQ(whole["values"][9].dump(), "[null,null]");
    EXPECT_EQ(whole["items"][9], "active_power_inst_sum");
    const nlohmann::json newer = trend("?after=1000");
    EXPECT_EQ(newer["times"].dump(), "[2000]");
    EXPECT_EQ(newer["values"][0].dump(), "[-0.5]");
    EXPECT_EQ(newer["oldest"], 1000);
    EXPECT_EQ(routes.respond("/api/v1/analyzers/b/trend").status, 404u);
    EXPECT_EQ(routes.respond("/api/v1/analyzers/a/trend?after=-").status, 400u);
}

// The log file is written before any publisher hears of the readout: what is published is on disk.
TEST(ServeOutputs, TheLogIsWrittenBeforeThePublishersAreTold) {
    const TempDir dir("outputs");
    agent::AgentOptions options;
    options.intervalSeconds = 0.01;
    options.logDir = dir.path();
    options.analyzers = {{"mem", "simulated", 0x88, 7}}; // a simulated analyzer in memory
    std::mutex mutex;
    std::vector<std::size_t> rowsSeen;
    options.sinks.push_back(agent::observerSink([&](const agent::WholeReadout&) {
        std::ifstream log(dir.path() + "/mem.csv");
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);) {
            ++lines;
        }
        const std::lock_guard lock(mutex);
        rowsSeen.push_back(lines - 1); // without the header
    }));
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        {
            const std::lock_guard lock(mutex);
            if (rowsSeen.size() >= 3) {
                break;
            }
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    agent.stop();
    ASSERT_GE(rowsSeen.size(), 3u);
    for (std::size_t i = 0; i < rowsSeen.size(); ++i) {
        EXPECT_EQ(rowsSeen[i], i + 1) << "readout " << i + 1;
    }
}

// What arrived on fd within wait: the whole answer "...ok", or less when the server closed.
std::string answerOn(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!got.ends_with("ok") && std::chrono::steady_clock::now() < until) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 20) > 0) {
            char buffer[512];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
    }
    return got;
}

// A kept-alive connection waits for its next request up to the idle limit, not the head's.
TEST(HttpServer, AKeptAliveConnectionIsClosedAfterTheIdleLimit) {
    http::Limits limits;
    limits.requestTimeout = milliseconds(200);
    limits.idleTimeout = milliseconds(800);
    std::string error;
    const auto server = http::Server::start(
        {"127.0.0.1", 0},
        [](const http::Request&) {
            return http::Response{200, "text/plain", "ok", {}};
        },
        limits, error);
    ASSERT_NE(server, nullptr) << error;
    const int fd = connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(answerOn(fd, milliseconds(2000)).ends_with("ok")) << "request " << i + 1;
        std::this_thread::sleep_for(milliseconds(400)); // idle past the head's limit
    }
    // Idle past the idle limit: closed.
    char byte = 0;
    pollfd watched{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 3000), 1);
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
}

} // namespace
} // namespace kelvane::test
