// kelvane-cli serve as a process against a simulated analyzer with a fixed image: the energy
// grows at the served power, continues after kill -9 and a restart from at least what a client
// saw, adds nothing while the analyzer is away, is shown only as saved and saved at a stop, and
// the history shows the readouts from before the restart; a damaged state file is set aside and
// the counting starts afresh, marked.
#include "agent/energy_record.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/image_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "toolkit/slot_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kelvane::test {
namespace {

using json = nlohmann::json;

constexpr double kInterval = 0.1;
constexpr std::string_view kEveryReadout = "readout";
// Served: 1000 W on L1, 500 W on L2, 200 W fed back on L3, 1300 W in all.
constexpr double kWattsL1 = 1000, kWattsL3 = -200, kWattsSum = 1300;

MeasurementImage fixedImage() {
    MeasurementImage image{};
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_l1", 1000, 0));
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_l2", 500, 0));
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_l3", -200, 0));
    EXPECT_TRUE(setScaledItem(image, "active_power_inst_sum", 1300, 0));
    EXPECT_TRUE(setScaledItem(image, "voltage_l1", 23002, -2));
    return image;
}

// Seconds since 1970 of 2026-12-22T06:30:05.123+01:00.
double isoSeconds(const json& text) {
    std::tm tm{};
    int millis = 0;
    char sign = '+';
    int offsetHours = 0;
    int offsetMinutes = 0;
    const std::string value = text.get<std::string>();
    EXPECT_EQ(std::sscanf(value.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &sign,
                          &offsetHours, &offsetMinutes),
              10)
        << value;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const int offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    return static_cast<double>(::timegm(&tm) - offset) + millis / 1000.0;
}

// What the state file of analyzer a in folder holds as its newest whole save.
agent::EnergyState savedState(const std::string& folder) {
    std::ifstream file(agent::energyRecordPath(folder, "a"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    const toolkit::SlotContents contents = toolkit::readSlots(
        bytes, toolkit::slotBytes(agent::kMaxEnergyRecordBytes), agent::kMaxEnergyRecordBytes);
    agent::EnergyState state;
    std::string error;
    EXPECT_TRUE(contents.whole);
    EXPECT_TRUE(agent::parseEnergyRecord(contents.record, "a", state, error)) << error;
    return state;
}

class ServeEnergy : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::PtyServerOptions options;
        options.analyzer.fixedImage = fixedImage();
        options.linkPath = dir_.file("port");
        std::string error;
        sim_ = sim::PtyServer::start(options, error);
        ASSERT_NE(sim_, nullptr) << error;
    }

    void startServe(std::vector<std::string> extra = {"--log-dir"}) {
        std::vector<std::string> args = {
            "serve",       "--interval", std::to_string(kInterval), "--listen",
            "127.0.0.1:0", "--port",     "a=" + dir_.file("port")};
        if (!extra.empty() && extra.back() == "--log-dir") {
            extra.push_back(dir_.path());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        serve_ = std::make_unique<ToolProcess>(args);
        ASSERT_TRUE(serve_->started());
        ASSERT_TRUE(serve_->waitForError("/\n")) << serve_->err();
        std::smatch match;
        const std::string err = serve_->err();
        ASSERT_TRUE(std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    json analyzer() const {
        const HttpReply reply = httpGet(port_, "/api/v1/analyzers/a");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // The analyzer once it has readoutsOk whole readouts in this run.
    json afterReadouts(std::uint64_t readoutsOk) const {
        json seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            seen = analyzer();
            if (seen.is_object() && seen["readouts_ok"].get<std::uint64_t>() >= readoutsOk) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

    TempDir dir_{"serve-energy"};
    std::unique_ptr<sim::PtyServer> sim_;
    std::unique_ptr<ToolProcess> serve_;
    std::uint16_t port_ = 0;
};

TEST_F(ServeEnergy, GrowsAtTheServedPowerAndNeverGoesBackAcrossKillAndRestart) {
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-interval", "0.3s", "--log-dir"}));
    const json first = afterReadouts(15);
    const json& energy = first["energy"];
    ASSERT_TRUE(energy.is_object()) << first.dump();
    EXPECT_TRUE(energy["persistent"].get<bool>());
    EXPECT_TRUE(energy["restarted"].is_null());
    // Constant power: every counted pause adds its length times the power, so the counters
    // stand in the ratio of the powers, and the time counted and the gaps (a pause beyond three
    // intervals on a busy machine) fill the span since the counting began but for its start
    // and the readouts since the last save.
    const double sumWh = energy["import_wh"]["sum"];
    EXPECT_NEAR(energy["import_wh"]["l1"].get<double>() / sumWh, kWattsL1 / kWattsSum, 1e-9);
    EXPECT_NEAR(energy["export_wh"]["l3"].get<double>() / sumWh, -kWattsL3 / kWattsSum, 1e-9);
    EXPECT_EQ(energy["export_wh"]["sum"], 0);
    EXPECT_EQ(energy["import_wh"]["l3"], 0);
    const double counted = sumWh * 3600 / kWattsSum + energy["gap_s"].get<double>();
    const double span = isoSeconds(first["last_readout"]) - isoSeconds(energy["since"]);
    // Saves come at least every 0.3 s and the readouts every 0.1 s; a busy machine may delay
    // either.
    EXPECT_LE(counted, span + 1e-6);
    EXPECT_GE(counted, span - 5.0) << "the first readout or the last save came late";
    EXPECT_GT(sumWh, 0);
    if (energy["since"].get<std::string>().substr(0, 10) == energy["today"]["date"]) {
        EXPECT_DOUBLE_EQ(energy["today"]["import_wh"], sumWh);
    }

    // The metrics say the same in joules, and never less than the API said before.
    const HttpReply metrics = httpGet(port_, "/metrics");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        metrics.body, match,
        std::regex("kelvane_active_energy_import_joules_total\\{analyzer=\"a\",phase=\"sum\"\\} "
                   "([0-9.e+]+)")))
        << metrics.body;
    EXPECT_GE(std::stod(match[1]), sumWh * 3600 * (1 - 1e-12));
    EXPECT_NE(metrics.body.find("# TYPE kelvane_energy_gap_seconds_total counter"),
              std::string::npos);

    // Killed without a word: the file holds at least what any client saw.
    const json seen = analyzer();
    const double seenWh = seen["energy"]["import_wh"]["sum"];
    serve_->kill();
    EXPECT_GE(savedState(dir_.path()).counter.importJ[3], seenWh * 3600 * (1 - 1e-12));
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // well beyond 3 intervals
    // And the log rotated meanwhile, as logrotate renames it.
    std::filesystem::rename(dir_.file("a.csv"), dir_.file("a.csv.1"));

    ASSERT_NO_FATAL_FAILURE(startServe({"--state-interval", "0.3s", "--log-dir"}));
    const json back = analyzer();
    EXPECT_GE(back["energy"]["import_wh"]["sum"].get<double>(), seenWh);
    EXPECT_EQ(back["energy"]["since"], energy["since"]);
    const json later = afterReadouts(10);
    EXPECT_GT(later["energy"]["import_wh"]["sum"].get<double>(), seenWh);
    // The time away, and the counting lost since the last save, is a gap: no energy for it.
    EXPECT_GE(later["energy"]["gap_s"].get<double>(), 0.8);

    // The history holds the readouts from before the restart, read back from the rotated log.
    const HttpReply history = httpGet(port_, "/api/v1/analyzers/a/history?item=voltage_l1");
    const json points = json::parse(history.body, nullptr, false);
    ASSERT_TRUE(points.is_array());
    EXPECT_GE(points.size(), 25u);
    EXPECT_EQ(points.front()[1], 230.02);
    EXPECT_LE(points.front()[0].get<double>() / 1000, isoSeconds(seen["last_readout"]) + 1);

    // The same as CSV, and the days.
    const HttpReply csv =
        httpGet(port_, "/api/v1/analyzers/a/history.csv?items=voltage_l1,active_power_inst_sum");
    EXPECT_EQ(csv.status, 200);
    EXPECT_NE(csv.head.find("text/csv"), std::string::npos) << csv.head;
    EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")),
              "timestamp,voltage_l1[V],active_power_inst_sum[W]");
    EXPECT_NE(csv.body.find(",230.02,1300\r\n"), std::string::npos);
    const HttpReply days = httpGet(port_, "/api/v1/analyzers/a/energy?days=3");
    const json dayList = json::parse(days.body, nullptr, false);
    ASSERT_EQ(dayList["days"].size(), 3u) << days.body;
    EXPECT_EQ(dayList["days"][2]["date"], later["energy"]["today"]["date"]);
    EXPECT_GT(dayList["days"][2]["import_wh"].get<double>(), seenWh * 0.99);
    for (const char* bad : {"days=0", "days=401", "days=x", "days="}) {
        EXPECT_EQ(httpGet(port_, std::string("/api/v1/analyzers/a/energy?") + bad).status, 400)
            << bad;
    }
    EXPECT_EQ(httpGet(port_, "/api/v1/analyzers/a/history.csv?from=yesterday").status, 400);
}

// An analyzer gone since serve started: its last whole readout is that of the run before, kept
// in the state, so the metrics show its age instead of nothing.
TEST_F(ServeEnergy, AnAnalyzerGoneSinceTheStartHasTheLastReadoutOfTheRunBefore) {
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-dir", dir_.path()}));
    const double seen = isoSeconds(afterReadouts(3)["last_readout"]);
    serve_->signal(SIGTERM);
    ASSERT_EQ(serve_->finish(), 0) << serve_->err();
    const double stopped =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sim_->vanish();
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-dir", dir_.path()}));
    const std::string metrics = httpGet(port_, "/metrics").body;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        metrics, match,
        std::regex("kelvane_last_readout_timestamp_seconds\\{analyzer=\"a\"\\} ([0-9.e+]+)")))
        << metrics;
    const double last = std::stod(match[1]);
    EXPECT_GE(last, seen - 0.001);
    EXPECT_LE(last, stopped);
    EXPECT_NE(metrics.find("kelvane_up{analyzer=\"a\"} 0"), std::string::npos);
}

TEST_F(ServeEnergy, AnAnalyzerAwayAddsNothingForTheTimeAway) {
    ASSERT_NO_FATAL_FAILURE(
        startServe({"--state-dir", dir_.path(), "--state-interval", std::string(kEveryReadout)}));
    const json running = afterReadouts(5);
    // The saves give the counters with the readout they reach to, exactly.
    const agent::EnergyState before = savedState(dir_.path());
    sim_->vanish();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string error;
    ASSERT_TRUE(sim_->reappear(error)) << error;
    afterReadouts(running["readouts_ok"].get<std::uint64_t>() + 10);
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->finish(), 0) << serve_->err();
    const agent::EnergyState after = savedState(dir_.path());
    ASSERT_TRUE(before.counter.lastMs && after.counter.lastMs);
    const double gap = after.counter.gapSeconds - before.counter.gapSeconds;
    EXPECT_GE(gap, 1.4);
    // Every pause but the gap added its length times the power, to the millisecond.
    const double added = (after.counter.importJ[3] - before.counter.importJ[3]) / kWattsSum;
    const double elapsed =
        static_cast<double>(*after.counter.lastMs - *before.counter.lastMs) / 1000;
    EXPECT_NEAR(added, elapsed - gap, 1e-6);
}

TEST_F(ServeEnergy, IsShownOnlyAsSavedAndAStopSavesAtOnce) {
    // Saved at most once an hour: nothing counted is shown until the stop has saved it.
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-dir", dir_.path(), "--state-interval", "1h"}));
    const json running = afterReadouts(10);
    EXPECT_EQ(running["energy"]["import_wh"]["sum"], 0) << running.dump();
    EXPECT_EQ(savedState(dir_.path()).counter.importJ[3], 0);
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->finish(), 0) << serve_->err();
    const agent::EnergyState saved = savedState(dir_.path());
    EXPECT_GT(saved.counter.importJ[3], 0);
    ASSERT_TRUE(saved.counter.lastMs);
    EXPECT_GE(static_cast<double>(*saved.counter.lastMs) / 1000,
              isoSeconds(running["last_readout"]));

    // A start counts on from there (a first readout within the freshness window of the last one
    // saved may already have added its trapezoid).
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-dir", dir_.path()}));
    EXPECT_GE(analyzer()["energy"]["import_wh"]["sum"].get<double>(),
              saved.counter.importJ[3] / 3600 * (1 - 1e-12));
}

TEST_F(ServeEnergy, ADamagedStateIsSetAsideAndNoStateFolderMeansMemoryOnly) {
    dir_.write("a.energy.json", "{\"format\": \"kelvane energy state\", \"version\": 1, \"analyz");
    ASSERT_NO_FATAL_FAILURE(startServe({"--state-dir", dir_.path()}));
    const json seen = afterReadouts(3);
    const json& restarted = seen["energy"]["restarted"];
    ASSERT_TRUE(restarted.is_object()) << seen.dump();
    EXPECT_NE(restarted["reason"].get<std::string>().find("damaged"), std::string::npos);
    EXPECT_NE(serve_->err().find("counting starts afresh"), std::string::npos) << serve_->err();
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        setAside =
            setAside || entry.path().filename().string().starts_with("a.energy.json.damaged-");
    }
    EXPECT_TRUE(setAside);
    // A second agent counting into the same state files is refused.
    ToolProcess second({"serve", "--port", "b=" + dir_.file("port"), "--listen", "127.0.0.1:0",
                        "--state-dir", dir_.path()});
    EXPECT_NE(second.finish(), 0);
    EXPECT_NE(second.err().find("the state directory"), std::string::npos) << second.err();
    EXPECT_NE(second.err().find("--state-dir"), std::string::npos) << second.err();
    serve_.reset();

    ASSERT_NO_FATAL_FAILURE(startServe({}));
    EXPECT_NE(serve_->err().find("the energy counters live in memory only"), std::string::npos)
        << serve_->err();
    EXPECT_FALSE(afterReadouts(2)["energy"]["persistent"].get<bool>());
}

} // namespace
} // namespace kelvane::test
