// kelvane-cli serve as a process against a simulated analyzer with a fixed image: the minutes it
// writes of its own accord hold mean = minimum = maximum = the values served, the hours agree,
// a kill -9 keeps every minute written before it, and a stop writes the minute in progress.
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/image_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>
#include <thread>

namespace kelvane::test {
namespace {

using json = nlohmann::json;

MeasurementImage fixedImage() {
    MeasurementImage image{};
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_l1", 1000, 0));
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_l3", -200, 0));
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_sum", 800, 0));
    EXPECT_TRUE(setScaledItem(image, "voltage_l1", 23002, -2));
    EXPECT_TRUE(setScaledItem(image, "current_l1", 4350, -3));
    return image;
}

// The values served, as the statistics must give them back.
const std::pair<const char*, double> kServed[] = {{"voltage_l1", 230.02},
                                                  {"current_l1", 4.35},
                                                  {"active_power_inst_l1", 1000},
                                                  {"active_power_inst_l3", -200},
                                                  {"active_power_inst_sum", 800}};

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ServeStatistics : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::PtyServerOptions options;
        options.analyzer.fixedImage = fixedImage();
        options.linkPath = dir_.file("port");
        std::string error;
        sim_ = sim::PtyServer::start(options, error);
        ASSERT_NE(sim_, nullptr) << error;
    }

    void startServe() {
        serve_ = std::make_unique<ToolProcess>(std::vector<std::string>{
            "serve", "--interval", "0.2", "--listen", "127.0.0.1:0", "--port",
            "a=" + dir_.file("port"), "--state-dir", dir_.path()});
        ASSERT_TRUE(serve_->started());
        ASSERT_TRUE(serve_->waitForError("/\n")) << serve_->err();
        std::smatch match;
        const std::string err = serve_->err();
        ASSERT_TRUE(std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    json statistics(const std::string& step, std::int64_t to) const {
        const HttpReply reply = httpGet(
            port_, "/api/v1/analyzers/a/statistics?from=" + std::to_string(startedMs_ - 3600000) +
                       "&to=" + std::to_string(to) + "&step=" + step);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // Every step holds the values served, as mean, minimum and maximum alike.
    static void expectServedValues(const json& answer) {
        ASSERT_TRUE(answer.is_object());
        const std::size_t steps = answer["times_ms"].size();
        for (const auto& [item, value] : kServed) {
            for (const char* kind : {"mean", "min", "max"}) {
                const json& column = answer["items"][item][kind];
                ASSERT_EQ(column.size(), steps) << item;
                for (const json& one : column) {
                    EXPECT_EQ(one, value) << item << " " << kind;
                }
            }
        }
        for (std::size_t n = 0; n < steps; ++n) {
            // 800 W for a minute and the pause before its first readout (a few seconds at most on
            // a busy machine); nothing fed back on the sum.
            EXPECT_GE(answer["energy"]["import_wh"][n].get<double>(), 0);
            EXPECT_LE(answer["energy"]["import_wh"][n].get<double>(), 800.0 * 70 / 3600);
            EXPECT_EQ(answer["energy"]["export_wh"][n], 0);
        }
    }

    TempDir dir_{"serve-statistics"};
    std::unique_ptr<sim::PtyServer> sim_;
    std::unique_ptr<ToolProcess> serve_;
    std::uint16_t port_ = 0;
    std::int64_t startedMs_ = nowMs();
};

TEST_F(ServeStatistics, MinutesHoldTheServedValuesAndStayAcrossKillAndRestart) {
    ASSERT_NO_FATAL_FAILURE(startServe());
    // The writer's first minute: the one in progress at the start, written after it ends. Its
    // energy needs two readouts in it, which a start late in a minute may not give, so the wait
    // goes on to the next minute then.
    json minutes;
    const auto importedWh = [](const json& answer) {
        double sum = 0;
        for (const json& one : answer["energy"]["import_wh"]) {
            sum += one.get<double>();
        }
        return sum;
    };
    ASSERT_TRUE(serve_->waitUntil(
        [&] {
            minutes = statistics("1m", nowMs());
            return minutes.is_object() && !minutes["times_ms"].empty() && importedWh(minutes) > 0;
        },
        std::chrono::seconds(150)))
        << serve_->err();
    const std::int64_t seenAt = nowMs();
    minutes = statistics("1m", seenAt);
    ASSERT_NO_FATAL_FAILURE(expectServedValues(minutes));
    const json hours = statistics("1h", seenAt);
    ASSERT_NO_FATAL_FAILURE(expectServedValues(hours));
    EXPECT_EQ(hours["step_s"], 3600);

    serve_->kill();
    ASSERT_NO_FATAL_FAILURE(startServe());
    // Every minute written before the kill, exactly as it was.
    EXPECT_EQ(statistics("1m", seenAt), minutes);

    // A stop writes the minute in progress: a restart shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const json trend =
        json::parse(httpGet(port_, "/api/v1/analyzers/a/trend").body, nullptr, false);
    ASSERT_TRUE(trend.is_object() && !trend["times"].empty());
    const std::int64_t lastSeen = trend["times"].back();
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->finish(), 0) << serve_->err();
    const std::int64_t stoppedAt = nowMs();
    ASSERT_NO_FATAL_FAILURE(startServe());
    const json all = statistics("1m", stoppedAt);
    ASSERT_NO_FATAL_FAILURE(expectServedValues(all));
    ASSERT_FALSE(all["times_ms"].empty());
    EXPECT_GE(all["times_ms"].back(), lastSeen / 60000 * 60000);
    EXPECT_LE(all["times_ms"].back(), stoppedAt);
}

} // namespace
} // namespace kelvane::test
