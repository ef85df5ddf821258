// kelvane-cli serve as a process against three simulated analyzers: a real Prometheus scrapes it
// and gives back, over its own HTTP API, exactly the values each simulator served, one whole image
// per scrape; every query of the Grafana dashboard is valid PromQL that returns data from it;
// SIGTERM ends serve with a summary per analyzer and logs in the watch format.
#include "recording/formats.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace kelvane::test {
namespace {

using json = nlohmann::json;

// The skip check and both launches use this one absolute path, so a Prometheus found elsewhere on
// the PATH counts as not installed.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
// The names p1 to p3 are also spelled out in filledIn, in the expected label values and in the
// wait of the SIGTERM test, so a change here has to be made there too.
constexpr int kAnalyzers = 3;

// mkdtemp replaces the X's inside the string itself, which is why the pattern is a mutable local
// and not a constant. A failure gives an empty string, which callers must check before they build
// paths from it.
std::string tempDir() {
    std::string pattern = ::testing::TempDir() + "kelvane-serve-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Three unpaced simulators and a serve process reading them.
class ServeProcess : public ::testing::Test {
  protected:
    // The simulators start first because their terminal paths become arguments of serve. A failed
    // assertion here skips the test body, but TearDown still runs, so it has to cope with a
    // half-built fixture.
    void SetUp() override {
        dir_ = tempDir();
        ASSERT_FALSE(dir_.empty());
        // Port 0 lets the system pick a free port, so runs side by side don't collide; the real
        // port is read back from serve's error output below.
        std::vector<std::string> args = {"serve",       "--interval", "0.2", "--listen",
                                         "127.0.0.1:0", "--log-dir",  dir_};
        for (int i = 1; i <= kAnalyzers; ++i) {
            sim::PtyServerOptions options;
            options.analyzer.seed = static_cast<std::uint32_t>(i);
            std::string error;
            sims_.push_back(sim::PtyServer::start(options, error));
            ASSERT_NE(sims_.back(), nullptr) << error;
            args.push_back("--port");
            // The argument has the form p1=path. The name before the equals sign comes back as the
            // analyzer label and as the log's file name, which is how the tests find the simulator
            // behind a value.
            args.push_back(name(i) + "=" + sims_.back()->slavePath());
        }
        serve_ = std::make_unique<ToolProcess>(args);
        ASSERT_TRUE(serve_->started());
        // The slash and newline end the printed URL, so once they have arrived the port's digits
        // before them are complete and the regex can't read a cut-off number.
        ASSERT_TRUE(serve_->waitForError("/\n")) << serve_->err();
        std::smatch match;
        // The match keeps iterators into the searched string, so the text needs a named copy that
        // outlives it.
        const std::string err = serve_->err();
        ASSERT_TRUE(std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    void TearDown() override {
        // The serve process goes before the directory that holds its logs is deleted, and before
        // the simulators it reads, which live until the fixture itself is destroyed.
        serve_.reset();
        // The directory name is still empty when SetUp failed to create one.
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }

    static std::string name(int i) { return "p" + std::to_string(i); }
    // Analyzers count from 1 as in their names, the vector from 0: sim(1) is sims_[0]. An i
    // outside 1 to kAnalyzers is not caught.
    sim::PtyServer& sim(int i) { return *sims_[static_cast<std::size_t>(i - 1)]; }

    std::string dir_;
    // Declared before serve_, so the simulators are destroyed after it even without the reset in
    // TearDown.
    std::vector<std::unique_ptr<sim::PtyServer>> sims_;
    std::unique_ptr<ToolProcess> serve_;
    std::uint16_t port_ = 0;
};

// Turns a served image into named values through the recorder's own JSON format, so the tests need
// no decoding of their own. Only the items are kept; the record's other two fields have no bearing
// on the result.
json itemsOf(const MeasurementImage& image) {
    const recording::ReadoutRecord record{"", 0, &image};
    return json::parse(recording::jsonLine(record))["items"];
}

// The item a value gauge stands for, from its family and labels.
std::string itemName(const json& metric) {
    // The lookup below uses at(), which throws for a family not listed here. A new value gauge
    // therefore needs an entry, and a new family that is no image value must be excluded in the
    // scrape test's query.
    static const std::map<std::string, std::string> kWords = {
        {"kelvane_voltage_volts", "voltage"},
        {"kelvane_current_amperes", "current"},
        {"kelvane_frequency_hertz", "frequency"},
        {"kelvane_active_power_watts", "active_power"},
        {"kelvane_apparent_power_voltamperes", "apparent_power"},
        {"kelvane_reactive_power_voltamperes_reactive", "reactive_power"},
        {"kelvane_power_factor", "power_factor"},
        {"kelvane_tan_phi", "tan_phi"},
        {"kelvane_distortion_ratio", "distortion"}};
    // The parts are joined in the order family, stat, phase: active power with stat inst and phase
    // sum gives active_power_inst_sum, and voltage with only phase l1 gives voltage_l1. Either
    // label may be absent, and reading a missing key of a const json is undefined, hence the
    // contains checks.
    std::string item = kWords.at(metric["__name__"].get<std::string>());
    if (metric.contains("stat")) {
        item += "_" + metric["stat"].get<std::string>();
    }
    if (metric.contains("phase")) {
        item += "_" + metric["phase"].get<std::string>();
    }
    return item;
}

// An item that is missing or has a null value counts as a mismatch, so a gauge exported for a
// value the image doesn't have makes the comparison fail.
bool sameValue(const json& items, const std::string& item, bool ratio, double got) {
    if (!items.contains(item) || !items[item]["value"].is_number()) {
        return false;
    }
    const double sent = items[item]["value"].get<double>();
    // Distortion is recorded in percent but exported as a ratio, for example 2.5 as 0.025. The
    // division can round in the last digits, so that case gets a tiny tolerance that grows with
    // the value; everything else must be the identical double.
    return ratio ? std::fabs(sent / 100 - got) <= 1e-12 * std::max(1.0, std::fabs(sent))
                 : sent == got;
}

// A real Prometheus scraping serve every second, asked over its HTTP API.
class ScrapingPrometheus {
  public:
    ScrapingPrometheus(const std::string& dir, std::uint16_t servePort)
        : port_(freeLoopbackPort()) {
        {
            // The inner scope closes the stream, so the configuration is completely on disk before
            // Prometheus is launched to read it.
            std::ofstream config(dir + "/prometheus.yml");
            // Prometheus refuses a scrape timeout longer than the scrape interval, so the two have
            // to be changed together.
            config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: kelvane\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:"
                   << servePort << "']\n";
        }
        process_ = std::make_unique<ToolProcess>(
            kPrometheus,
            std::vector<std::string>{
                "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
    }
    // Waits for the shutdown to end, because Prometheus keeps its database in the fixture's
    // directory. The object is local to the test body, so this runs before TearDown deletes that
    // directory.
    ~ScrapingPrometheus() {
        process_->signal(SIGTERM);
        process_->finish();
    }
    bool started() const { return process_->started(); }
    const std::string& err() const { return process_->err(); }

    // Prometheus answers a bad or failing query with 400 or 422 and a JSON body that explains it,
    // so those are parsed too and a test can print the reason. Other statuses give null, and an
    // unparsable body gives a discarded value instead of an exception.
    json get(const std::string& target) const {
        const HttpReply reply = httpGet(port_, target);
        return reply.status == 200 || reply.status == 400 || reply.status == 422
                   ? json::parse(reply.body, nullptr, false)
                   : json();
    }
    // An instant query; the expression is encoded because PromQL's braces, quotes and operators
    // can't stand in a URL as they are.
    json query(const std::string& expression) const {
        return get("/api/v1/query?query=" + urlEncoded(expression));
    }

    // Until each of analyzers has been scraped at least three times.
    bool waitForScrapes(std::size_t analyzers) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < until) {
            // Voltage of phase l1 stands for the whole scrape: it gives one series per analyzer,
            // so the number of results is the number of analyzers seen, and each count is how many
            // scrapes landed in the last minute.
            const json counts = query("count_over_time(kelvane_voltage_volts{phase=\"l1\"}[1m])");
            bool scraped = counts.is_object() && counts["data"]["result"].size() == analyzers;
            // With analyzers still missing the loop runs over an empty array, so the counts are
            // looked at only when every series is there. A sample is a pair of time and value,
            // with the value as text.
            for (const json& series : scraped ? counts["data"]["result"] : json::array()) {
                scraped = scraped && std::stoi(series["value"][1].get<std::string>()) >= 3;
            }
            if (scraped) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

  private:
    std::uint16_t port_;
    std::unique_ptr<ToolProcess> process_;
};

bool prometheusInstalled() {
    return ::access(kPrometheus, X_OK) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on.
#define SKIP_WITHOUT_PROMETHEUS()                                                                  \
    if (!prometheusInstalled()) {                                                                  \
        GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus, which "      \
                     << "scripts/install-deps.sh installs)";                                       \
    }

TEST_F(ServeProcess, PrometheusScrapesExactlyTheServedValues) {
    SKIP_WITHOUT_PROMETHEUS();
    ScrapingPrometheus prometheus(dir_, port_);
    ASSERT_TRUE(prometheus.started());
    const auto query = [&](const std::string& expression) { return prometheus.query(expression); };
    ASSERT_TRUE(prometheus.waitForScrapes(kAnalyzers)) << prometheus.err();

    const json up = query("kelvane_up");
    ASSERT_EQ(up["data"]["result"].size(), static_cast<std::size_t>(kAnalyzers));
    for (const json& series : up["data"]["result"]) {
        EXPECT_EQ(series["value"][1], "1");
    }
    // A range selector in an instant query returns the raw samples with their own scrape times,
    // not values interpolated or repeated at the query's time. Prometheus anchors label regexes at
    // both ends, so the excluded names must match whole, which is why the prefixes carry a
    // trailing wildcard.
    const json values =
        query("{__name__=~\"kelvane_.+\",__name__!~\"kelvane_(up|readouts_total|"
              "readout_duration_seconds|last_readout_timestamp_seconds|active_energy_.+|"
              "energy_gap_seconds_total|log_.+|statistics_.+)\"}[1m]");
    ASSERT_EQ(values["status"], "success") << values.dump();

    // Each scrape of an analyzer: all its value gauges come from one image it served.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<json, double>>> scrapes;
    for (const json& series : values["data"]["result"]) {
        for (const json& point : series["values"]) {
            // All samples of one scrape share its timestamp, so analyzer and time together
            // identify the scrape. The time is kept as its JSON text, which avoids comparing
            // floating-point keys.
            scrapes[{series["metric"]["analyzer"], point[0].dump()}].push_back(
                {series["metric"], std::stod(point[1].get<std::string>())});
        }
    }
    std::size_t exported = 0;
    // Kept in a named variable because items() only refers to the json it walks over.
    const json someItems = itemsOf(sim(1).model().servedImages().front());
    for (const auto& [name, item] : someItems.items()) {
        // Counts the items that should appear as gauges: those with a value field, except names
        // that begin with aux. The count from one image of the first simulator is then expected of
        // every scrape.
        exported += item.contains("value") && name.rfind("aux", 0) != 0 ? 1 : 0;
    }
    std::map<std::string, int> matched;
    for (const auto& [key, gauges] : scrapes) {
        SCOPED_TRACE(key.first + " at " + key.second);
        // A scrape with a gauge missing could still match an image on the rest, so the number is
        // checked as well as the values.
        EXPECT_EQ(gauges.size(), exported);
        const int i = std::stoi(key.first.substr(1));
        bool found = false;
        for (const MeasurementImage& image : sim(i).model().servedImages()) {
            const json items = itemsOf(image);
            // All gauges must agree with the same image. Values mixed from two consecutive
            // readouts would each be found somewhere, but no single image would hold them all.
            found = std::all_of(gauges.begin(), gauges.end(), [&](const auto& gauge) {
                return sameValue(items, itemName(gauge.first),
                                 gauge.first["__name__"] == "kelvane_distortion_ratio",
                                 gauge.second);
            });
            if (found) {
                break;
            }
        }
        EXPECT_TRUE(found) << "no served image has these values";
        matched[key.first] += found ? 1 : 0;
    }
    for (int i = 1; i <= kAnalyzers; ++i) {
        // Keeps the test from passing on too few scrapes; an analyzer that never appeared reads as
        // 0 here.
        EXPECT_GE(matched[name(i)], 3) << name(i);
    }
}

// The dashboard's queries with its variables as Grafana fills them in: every analyzer, every
// phase, the rate window of a short range.
std::string filledIn(std::string expression) {
    // Plain text replacement, repeated until the variable is gone; it ends because no value
    // contains a variable's name. The site pattern also matches an empty string, and in PromQL
    // that selects series without a site label too.
    const std::pair<std::string, std::string> kVariables[] = {{"$site", ".*"},
                                                              {"$analyzer", "(p1|p2|p3)"},
                                                              {"$phase", "(l1|l2|l3|sum|n)"},
                                                              {"$__rate_interval", "1m"}};
    for (const auto& [variable, value] : kVariables) {
        for (std::size_t at; (at = expression.find(variable)) != std::string::npos;) {
            expression.replace(at, variable.size(), value);
        }
    }
    return expression;
}

TEST_F(ServeProcess, EveryGrafanaPanelQueryReturnsData) {
    SKIP_WITHOUT_PROMETHEUS();
    std::ifstream file(KELVANE_GRAFANA_DASHBOARD);
    // A missing or malformed file gives a discarded value instead of an exception, so the
    // assertion below can name the path.
    const json dashboard = json::parse(file, nullptr, false);
    ASSERT_TRUE(dashboard.is_object()) << KELVANE_GRAFANA_DASHBOARD << " is no JSON";
    ScrapingPrometheus prometheus(dir_, port_);
    ASSERT_TRUE(prometheus.started());
    ASSERT_TRUE(prometheus.waitForScrapes(kAnalyzers)) << prometheus.err();
    // A rate needs two scrapes of a failure counter in its window.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The analyzer variable lists the analyzers serve reads.
    const json analyzers = prometheus.get("/api/v1/label/analyzer/values?match[]=kelvane_up");
    EXPECT_EQ(analyzers["data"], json::array({"p1", "p2", "p3"})) << analyzers.dump();
    const json& variables = dashboard["templating"]["list"];
    ASSERT_TRUE(std::any_of(variables.begin(), variables.end(), [](const json& variable) {
        // The definition is compared as exact text because the request above stands in for what
        // Grafana asks on its behalf; a changed definition means that request has to change as
        // well.
        return variable["name"] == "analyzer" &&
               variable["definition"] == "label_values(kelvane_up{site=~\"$site\"}, analyzer)";
    }));

    std::size_t queries = 0;
    for (const json& panel : dashboard["panels"]) {
        // A panel without queries has no targets and is passed over.
        for (const json& target : panel.value("targets", json::array())) {
            const std::string expression = filledIn(target["expr"].get<std::string>());
            SCOPED_TRACE(panel["title"].get<std::string>() + ": " + expression);
            ++queries;
            const json answer = prometheus.query(expression);
            // An invalid query ends the test at once, while one that is valid but empty is
            // recorded and the remaining panels are still checked.
            ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
            EXPECT_FALSE(answer["data"]["result"].empty()) << "no data";
        }
    }
    // Without this, a dashboard with no queries at all would pass the loop above.
    EXPECT_GT(queries, 0u) << "the dashboard has no queries";
}

// Grafana's import asks for the data source the dashboard declares as its input, and the
// data source variable starts from it.
TEST(GrafanaDashboard, ImportAsksForThePrometheusDataSource) {
    std::ifstream file(KELVANE_GRAFANA_DASHBOARD);
    const json dashboard = json::parse(file, nullptr, false);
    ASSERT_TRUE(dashboard.is_object());
    ASSERT_EQ(dashboard["__inputs"].size(), 1u) << dashboard["__inputs"].dump();
    const json& input = dashboard["__inputs"][0];
    EXPECT_EQ(input["type"], "datasource");
    EXPECT_EQ(input["pluginId"], "prometheus");
    // An input named X must be referred to as ${X}, the form Grafana replaces on import with the
    // data source the user picked.
    const std::string placeholder = "${" + input["name"].get<std::string>() + "}";
    const json& variables = dashboard["templating"]["list"];
    const auto datasource = std::find_if(variables.begin(), variables.end(), [](const json& v) {
        return v["name"] == "datasource";
    });
    ASSERT_NE(datasource, variables.end());
    EXPECT_EQ((*datasource)["query"], "prometheus");
    EXPECT_EQ((*datasource)["current"]["value"], placeholder);
}

// What the dashboard's energy and age panels show, asked of a real Prometheus holding fixed
// series as serve exports them: three local days (UTC+2) of one analyzer drawing 1, 2 and 3 kW,
// its readouts broken since 10:00 on the third day, looked at at 13:00 that day.
TEST(GrafanaPanels, TodayPerDayAndAgeMeanTheirTitlesOnFixedSeries) {
    SKIP_WITHOUT_PROMETHEUS();
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    constexpr std::int64_t kMidnight = 1'780'264'800; // 2026-06-01 00:00 +02:00
    constexpr std::int64_t kDay = 86400;
    const char* const kDays[] = {"2026-06-01", "2026-06-02", "2026-06-03"};
    // 219600 seconds after the first midnight, so the day index in the loop below stays within 0
    // to 2 and fits kDays.
    const std::int64_t now = kMidnight + 2 * kDay + 13 * 3600;
    const std::int64_t broken = kMidnight + 2 * kDay + 10 * 3600;
    {
        std::ofstream om(dir + "/series.om");
        om << "# TYPE kelvane_active_energy_import_today_joules gauge\n";
        for (std::int64_t t = kMidnight; t <= now; t += 60) {
            const std::int64_t day = (t - kMidnight) / kDay;
            // From 10:00 on the third day the counter stands still: 36000 s at 3000 W are
            // 108,000,000 J, or 30 kWh, and every later sample repeats that. On the first two days
            // t is always the smaller, so the cap has no effect.
            const std::int64_t sinceMidnight = std::min(t, broken) - (kMidnight + day * kDay);
            om << "kelvane_active_energy_import_today_joules{analyzer=\"hall\",day=\"" << kDays[day]
               << "\"} " << (day + 1) * 1000 * sinceMidnight << " " << t << "\n";
        }
        om << "# TYPE kelvane_last_readout_timestamp_seconds gauge\n";
        // A second loop, because OpenMetrics wants all samples of one family together. The samples
        // go on until 13:00 while their value stays at 10:00, as from an exporter that still
        // answers after its readouts broke.
        for (std::int64_t t = kMidnight; t <= now; t += 60) {
            om << "kelvane_last_readout_timestamp_seconds{analyzer=\"hall\"} "
               << std::min(t, broken) << " " << t << "\n";
        }
        // OpenMetrics requires this end marker, and the scope closes the file before promtool
        // reads it.
        om << "# EOF\n";
    }
    ToolProcess blocks("/usr/bin/promtool", {"tsdb", "create-blocks-from", "openmetrics", "-q",
                                             dir + "/series.om", dir + "/tsdb"});
    // The blocks must be finished before Prometheus opens the same directory.
    ASSERT_EQ(blocks.finish(), 0) << blocks.err();
    // The temporary stream is closed at the end of the statement, so the file is complete. It
    // names no scrape targets, which leaves the fixed series as the data the panels see.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1m\n";
    const std::uint16_t port = freeLoopbackPort();
    ToolProcess prometheus(kPrometheus, {"--config.file=" + dir + "/prometheus.yml",
                                         "--storage.tsdb.path=" + dir + "/tsdb",
                                         "--storage.tsdb.retention.time=100y",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                         "--log.level=warn"});
    ASSERT_TRUE(prometheus.started());
    const auto query = [&](std::string expression) {
        // Grafana's "All" of the variables: every site (none here), every analyzer.
        for (const auto& [variable, value] :
             {std::pair<std::string, std::string>{"$analyzer", "(hall)"}, {"$site", ".*"}}) {
            for (std::size_t at; (at = expression.find(variable)) != std::string::npos;) {
                expression.replace(at, variable.size(), value);
            }
        }
        // Evaluating at the fixed time makes time() in a panel's expression mean 13:00 on the
        // third day, so the results don't depend on when the test runs.
        const HttpReply reply = httpGet(port, "/api/v1/query?time=" + std::to_string(now) +
                                                  "&query=" + urlEncoded(expression));
        return reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
    };
    // This expression needs no stored series, so an answer shows only that Prometheus is ready for
    // queries.
    ASSERT_TRUE(prometheus.waitUntil([&] { return query("vector(1)").is_object(); }))
        << prometheus.err();

    std::ifstream file(KELVANE_GRAFANA_DASHBOARD);
    const json dashboard = json::parse(file, nullptr, false);
    // Panels are found by their exact title, so renaming one in the dashboard breaks this test. An
    // unknown title gives null, which the is_object assertions catch.
    const auto panel = [&](const std::string& title) {
        for (const json& p : dashboard["panels"]) {
            if (p["title"] == title) {
                return p;
            }
        }
        return json();
    };
    const auto number = [](const json& sample) {
        return std::stod(sample["value"][1].get<std::string>());
    };

    // Today: 3 kW from midnight to the breakage, 30 kWh; not the last 24 hours (41 kWh).
    const json today = panel("Active energy imported today");
    ASSERT_TRUE(today.is_object());
    const json todayResult = query(today["targets"][0]["expr"])["data"]["result"];
    ASSERT_EQ(todayResult.size(), 1u) << todayResult.dump();
    EXPECT_NEAR(number(todayResult[0]), 30.0, 1e-9);

    // Per day: one bar for each local day, under its own date, with its whole total, whatever
    // the dashboard's time range.
    const json perDay = panel("Active energy per local day");
    ASSERT_TRUE(perDay.is_object());
    const json bars = query(perDay["targets"][0]["expr"])["data"]["result"];
    std::map<std::string, double> byDay;
    for (const json& bar : bars) {
        byDay[bar["metric"]["day"].get<std::string>()] = number(bar);
    }
    // A day's last sample is taken at 23:59, so its total covers 86340 s: about 23.983 kWh at 1 kW
    // and 47.967 kWh at 2 kW. The third day stopped at 30.
    const std::map<std::string, double> expected = {{"2026-06-01", 1.0 * (kDay - 60) / 3600},
                                                    {"2026-06-02", 2.0 * (kDay - 60) / 3600},
                                                    {"2026-06-03", 30.0}};
    ASSERT_EQ(byDay.size(), expected.size()) << bars.dump();
    for (const auto& [day, kWh] : expected) {
        EXPECT_NEAR(byDay[day], kWh, 1e-9) << day;
    }

    // The age of the last whole readout: 3 hours since the breakage.
    const json age = panel("Age of the last whole readout");
    ASSERT_TRUE(age.is_object());
    const json ageResult = query(age["targets"][0]["expr"])["data"]["result"];
    ASSERT_EQ(ageResult.size(), 1u) << ageResult.dump();
    EXPECT_NEAR(number(ageResult[0]), 3 * 3600, 1e-9);

    prometheus.signal(SIGTERM);
    prometheus.finish();
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(ServeProcess, EndsOnSigtermWithASummaryPerAnalyzerAndWholeLogs) {
    // Only p3 is waited for. The others may have reached different counts, so below each analyzer
    // is held to the number in its own summary.
    ASSERT_TRUE(serve_->waitUntil([&] {
        const HttpReply reply = httpGet(port_, "/metrics");
        return reply.body.find("kelvane_readouts_total{analyzer=\"p3\",result=\"ok\"} 3") !=
               std::string::npos;
    }));
    serve_->signal(SIGTERM);
    // Waits for the exit first, so the summaries and logs read below are final.
    EXPECT_EQ(serve_->finish(), 0) << serve_->err();
    for (int i = 1; i <= kAnalyzers; ++i) {
        SCOPED_TRACE(name(i));
        const std::regex summary(name(i) + ": ([0-9]+) readouts done, 0 failed\n");
        std::smatch match;
        const std::string err = serve_->err();
        ASSERT_TRUE(std::regex_search(err, match, summary)) << err;
        const std::size_t done = std::stoul(match[1]);

        // The log holds the watch header and one row per whole readout, each a served image.
        std::ifstream log(dir_ + "/" + name(i) + ".csv");
        std::string header;
        std::getline(log, header);
        // getline drops the line end that csvHeader includes.
        EXPECT_EQ(header + "\n", recording::csvHeader());
        std::set<std::string> served;
        for (const MeasurementImage& image : sim(i).model().servedImages()) {
            const std::string row = recording::csvRow({"", 0, &image});
            // The leading columns of this rebuilt row differ from the logged ones, so they are cut
            // off on both sides and only the measured values are compared.
            served.insert(row.substr(row.find(',', 1) + 1));
        }
        std::size_t rows = 0;
        for (std::string row; std::getline(log, row); ++rows) {
            const std::string values = row.substr(row.find(',', row.find(',') + 1) + 1);
            // The line end removed by getline is put back to match csvRow's output. The set holds
            // each distinct row once, so the count is 1 for a served image and 0 for a torn or
            // altered row.
            EXPECT_EQ(served.count(values + "\n"), 1u) << row.substr(0, 80);
        }
        // Together with the check of each row, this shows that no readout counted in the summary
        // is missing from the log and none was written twice.
        EXPECT_EQ(rows, done);
    }
}

} // namespace
} // namespace kelvane::test
