// Many sites, one store, with the real servers: two sites, each a serve of simulated analyzers
// and an agent-mode Prometheus started from the shipped agent.yml, remote-writing to a central
// Prometheus over TLS with basic auth. The central answers kelvane_up and the energy counters of
// both sites with their labels, the dashboard's queries with a site filled in return that
// site's data, and an uplink cut (the central stopped, then started again) leaves no gap. And
// MQTT: a Mosquitto bridge on the box forwards serve's states to a central broker over TLS, and
// what it queued while the central was away arrives once it returns: every state.
#include "tests/support/http_client.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
// The central's one user: "right horse" at bcrypt cost 4.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "right horse";
constexpr const char* kPasswordHash =
    "$2b$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K";

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every occurrence of from in text replaced by to; false when there was none.
bool replaceAll(std::string& text, const std::string& from, const std::string& to) {
    bool found = false;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

std::uint16_t servePort(const ToolProcess& serve) {
    std::smatch match;
    const std::string err = serve.err();
    return std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))
               ? static_cast<std::uint16_t>(std::stoi(match[1]))
               : 0;
}

// The central Prometheus: a remote-write receiver behind TLS and basic auth (its web config),
// its data kept across a stop and start on the same port.
class CentralPrometheus {
  public:
    CentralPrometheus() : dir_("central"), port_(freeLoopbackPort()) {
        makeTestCertificate(dir_, "central");
        dir_.write("web.yml", "tls_server_config:\n  cert_file: " + dir_.file("central.crt") +
                                  "\n  key_file: " + dir_.file("central.key") +
                                  "\nbasic_auth_users:\n  " + kUser + ": " + kPasswordHash + "\n");
        dir_.write("prometheus.yml", "global: {}\n");
    }
    ~CentralPrometheus() { stop(); }
    bool start() {
        process_ = std::make_unique<ToolProcess>(
            kPrometheus,
            std::vector<std::string>{
                "--config.file=" + dir_.file("prometheus.yml"),
                "--storage.tsdb.path=" + dir_.file("tsdb"),
                "--web.config.file=" + dir_.file("web.yml"), "--web.enable-remote-write-receiver",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
        return process_->started() && waitForListener(port_);
    }
    void stop() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->finish();
            process_.reset();
        }
    }
    std::uint16_t port() const { return port_; }
    std::string certificate() const { return dir_.file("central.crt"); }

    // An instant query (at time when given), over TLS with the login, by curl.
    json query(const std::string& expression, std::optional<double> at = {}) const {
        std::vector<std::string> args{"-sS",
                                      "--cacert",
                                      certificate(),
                                      "-u",
                                      std::string(kUser) + ":" + kPassword,
                                      "--data-urlencode",
                                      "query=" + expression};
        if (at) {
            args.insert(args.end(), {"--data-urlencode", "time=" + std::to_string(*at)});
        }
        args.push_back("https://127.0.0.1:" + std::to_string(port_) + "/api/v1/query");
        ToolProcess curl("/usr/bin/curl", args);
        curl.finish();
        return json::parse(curl.out(), nullptr, false);
    }
    // The series of an instant query's answer, by their site.
    std::map<std::string, std::size_t> seriesPerSite(const std::string& expression) const {
        std::map<std::string, std::size_t> sites;
        const json answer = query(expression);
        if (answer.is_object() && answer["data"]["result"].is_array()) {
            for (const json& series : answer["data"]["result"]) {
                ++sites[series["metric"].value("site", "")];
            }
        }
        return sites;
    }

  private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ToolProcess> process_;
};

// One site: serve with two simulated analyzers, and Prometheus in agent mode from the shipped
// configuration with this site, this serve and the central filled in.
class Site {
  public:
    Site(const std::string& name, const CentralPrometheus& central)
        : name_(name), dir_("site-" + name),
          serve_({"serve", "--simulate", "2", "--interval", "0.5", "--listen", "127.0.0.1:0"}) {
        if (!serve_.waitForError("/\n")) {
            return;
        }
        std::string config = fileText(KELVANE_PROMETHEUS_AGENT);
        dir_.write("remote-write-password", std::string(kPassword) + "\n");
        const bool filled =
            replaceAll(config, "site: north", "site: " + name) &&
            replaceAll(config, "scrape_interval: 10s", "scrape_interval: 1s") &&
            replaceAll(config, "scrape_timeout: 5s", "scrape_timeout: 1s") &&
            replaceAll(config, "127.0.0.1:8750",
                       "127.0.0.1:" + std::to_string(servePort(serve_))) &&
            replaceAll(config, "https://central.example:9090",
                       "https://127.0.0.1:" + std::to_string(central.port())) &&
            replaceAll(config, "username: north", std::string("username: ") + kUser) &&
            replaceAll(config, "/etc/prometheus/remote-write-password",
                       dir_.file("remote-write-password")) &&
            replaceAll(config, "/etc/prometheus/central-ca.pem", central.certificate()) &&
            replaceAll(config, "max_backoff: 30s", "max_backoff: 1s");
        if (!filled) {
            return;
        }
        dir_.write("agent.yml", config);
        agent_ = std::make_unique<ToolProcess>(
            kPrometheus, std::vector<std::string>{
                             "--enable-feature=agent", "--config.file=" + dir_.file("agent.yml"),
                             "--storage.agent.path=" + dir_.file("wal"),
                             "--web.listen-address=127.0.0.1:" + std::to_string(freeLoopbackPort()),
                             "--log.level=warn"});
    }
    ~Site() {
        if (agent_) {
            agent_->signal(SIGTERM);
            agent_->finish();
        }
        serve_.signal(SIGTERM);
        serve_.finish();
    }
    bool started() const { return agent_ != nullptr && agent_->started(); }
    std::string err() const { return serve_.err() + (agent_ ? agent_->err() : ""); }

  private:
    std::string name_;
    TempDir dir_;
    ToolProcess serve_;
    std::unique_ptr<ToolProcess> agent_;
};

// The dashboard's queries with one site chosen, its analyzers, every phase.
std::string filledIn(std::string expression, const std::string& site) {
    const std::pair<std::string, std::string> kVariables[] = {{"$site", site},
                                                              {"$analyzer", "(sim1|sim2)"},
                                                              {"$phase", "(l1|l2|l3|sum|n)"},
                                                              {"$__rate_interval", "1m"}};
    for (const auto& [variable, value] : kVariables) {
        replaceAll(expression, variable, value);
    }
    return expression;
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Fleet, SitesRemoteWriteToACentralPrometheusOverTlsAndAnUplinkCutLeavesNoGap) {
    if (::access(kPrometheus, X_OK) != 0) {
        GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
    }
    CentralPrometheus central;
    ASSERT_TRUE(central.start());
    Site north("north", central);
    Site south("south", central);
    ASSERT_TRUE(north.started()) << north.err();
    ASSERT_TRUE(south.started()) << south.err();

    const std::map<std::string, std::size_t> bothSites{{"north", 2}, {"south", 2}};
    const auto until = [](const std::function<bool()>& condition, std::chrono::seconds patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(300ms);
        }
        return false;
    };
    ASSERT_TRUE(until([&] { return central.seriesPerSite("kelvane_up == 1") == bothSites; }, 60s))
        << central.query("kelvane_up").dump() << north.err() << south.err();
    // The energy counters with their labels: two analyzers of each site, imported, the sum.
    EXPECT_TRUE(until(
        [&] {
            return central.seriesPerSite(
                       "kelvane_active_energy_import_joules_total{phase=\"sum\"}") == bothSites;
        },
        20s));
    const json energy = central.query("kelvane_active_energy_import_joules_total{site=\"north\","
                                      "analyzer=\"sim1\",phase=\"sum\"}");
    ASSERT_EQ(energy["data"]["result"].size(), 1u) << energy.dump();
    EXPECT_EQ(energy["data"]["result"][0]["metric"]["job"], "kelvane");

    // The uplink goes: the central stops for a while, the agents keep their samples.
    std::this_thread::sleep_for(3s);
    central.stop();
    const double cut = now();
    std::this_thread::sleep_for(20s);
    const double restored = now();
    ASSERT_TRUE(central.start());

    // Every scrape of the outage arrives: no two samples of a series further apart than a few
    // scrape intervals across it.
    const std::string window = std::to_string(static_cast<int>(now() - cut + 20)) + "s";
    const auto largestGap = [&](const std::string& site) {
        const json answer =
            central.query("kelvane_up{site=\"" + site + "\",analyzer=\"sim1\"}[" + window + "]");
        double gap = 1e9;
        if (!answer.is_object() || answer["data"]["result"].size() != 1) {
            return gap;
        }
        const json& values = answer["data"]["result"][0]["values"];
        if (values.empty() || values.back()[0].get<double>() < restored) {
            return gap; // not caught up yet
        }
        gap = 0;
        for (std::size_t i = 1; i < values.size(); ++i) {
            gap = std::max(gap, values[i][0].get<double>() - values[i - 1][0].get<double>());
        }
        return values.front()[0].get<double>() > cut - 5 ? 1e9 : gap;
    };
    for (const std::string site : {"north", "south"}) {
        SCOPED_TRACE(site);
        EXPECT_TRUE(until([&] { return largestGap(site) <= 3.0; }, 60s))
            << "largest gap " << largestGap(site) << " s";
    }

    // The dashboard with one site chosen: every query answers, with data of that site only.
    std::ifstream file(KELVANE_GRAFANA_DASHBOARD);
    const json dashboard = json::parse(file, nullptr, false);
    ASSERT_TRUE(dashboard.is_object());
    const json& variables = dashboard["templating"]["list"];
    EXPECT_TRUE(std::any_of(variables.begin(), variables.end(), [](const json& variable) {
        return variable["name"] == "site" &&
               variable["definition"] == "label_values(kelvane_up, site)";
    }));
    std::size_t queries = 0;
    for (const json& panel : dashboard["panels"]) {
        for (const json& target : panel.value("targets", json::array())) {
            const std::string expression = filledIn(target["expr"].get<std::string>(), "north");
            SCOPED_TRACE(panel["title"].get<std::string>() + ": " + expression);
            ++queries;
            const json answer = central.query(expression);
            ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
            EXPECT_FALSE(answer["data"]["result"].empty()) << "no data";
            for (const json& series : answer["data"]["result"]) {
                if (series["metric"].contains("site")) {
                    EXPECT_EQ(series["metric"]["site"], "north");
                }
            }
        }
    }
    EXPECT_GT(queries, 0u);
}

// The box's bridge to the central broker as docs/fleet.md gives it.
std::string bridgeConfig(const MosquittoBroker& central, const std::string& site) {
    return "max_queued_messages 0\n"
           "connection central\n"
           "address 127.0.0.1:" +
           std::to_string(central.port()) +
           "\n"
           "topic kelvane/# out 1\n"
           "cleansession false\n"
           "local_clientid bridge-" +
           site + "\nremote_clientid bridge-" + site +
           "\n"
           "remote_username site\nremote_password right horse\n"
           "bridge_cafile " +
           central.caFile() +
           "\n"
           "restart_timeout 1 2\n"
           "notifications false\n";
}

// What a mosquitto_sub printed as "TOPIC PAYLOAD" lines, those on state topics.
std::set<std::string> statesSeen(ToolProcess& subscriber) {
    subscriber.collect();
    std::set<std::string> states;
    std::istringstream lines(subscriber.out().substr(0, subscriber.out().rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/state ") != std::string::npos) {
            states.insert(line);
        }
    }
    return states;
}

TEST(Fleet, AMosquittoBridgeBringsEveryStateToTheCentralBrokerAcrossAnUplinkCut) {
    MosquittoBroker central({.user = "site",
                             .password = "right horse",
                             .tls = true,
                             .persistent = true,
                             .extraConfig = {}});
    ASSERT_TRUE(central.start());
    const auto consumer = [&] {
        std::vector<std::string> args = central.clientArguments();
        args.insert(args.end(), {"-c", "-i", "central-consumer", "-q", "1", "-t", "kelvane/+/state",
                                 "-F", "%t %p"});
        return std::make_unique<ToolProcess>("/usr/bin/mosquitto_sub", args);
    };
    auto before = consumer();
    MosquittoBroker box({.user = {},
                         .password = {},
                         .tls = false,
                         .persistent = false,
                         .extraConfig = bridgeConfig(central, "north")});
    ASSERT_TRUE(box.start());
    std::vector<std::string> boxArgs = box.clientArguments();
    boxArgs.insert(boxArgs.end(), {"-q", "1", "-t", "kelvane/+/state", "-F", "%t %p"});
    ToolProcess onTheBox("/usr/bin/mosquitto_sub", boxArgs);
    std::this_thread::sleep_for(500ms); // both subscriptions in place

    ToolProcess serve({"serve", "--simulate", "2", "--interval", "0.5", "--listen", "127.0.0.1:0",
                       "--mqtt", "mqtt://127.0.0.1:" + std::to_string(box.port()),
                       "--mqtt-discovery", "off"});
    ASSERT_TRUE(before->waitUntil([&] { return statesSeen(*before).size() >= 4; }))
        << box.log() << central.log();

    // The uplink goes for a while; the box's broker queues the states for the bridge.
    central.stop();
    before->signal(SIGTERM);
    before->finish();
    ASSERT_TRUE(onTheBox.waitUntil([&] { return statesSeen(onTheBox).size() >= 20; }));
    ASSERT_TRUE(central.start());
    auto after = consumer();

    ASSERT_TRUE(serve.waitUntil([&] { return statesSeen(onTheBox).size() >= 30; }));
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.finish(), 0) << serve.err();
    std::this_thread::sleep_for(500ms);
    const std::set<std::string> published = statesSeen(onTheBox);
    std::set<std::string> arrived;
    EXPECT_TRUE(after->waitUntil([&] {
        arrived = statesSeen(*before);
        const std::set<std::string> later = statesSeen(*after);
        arrived.insert(later.begin(), later.end());
        return std::includes(arrived.begin(), arrived.end(), published.begin(), published.end());
    })) << published.size()
        << " published, " << arrived.size() << " arrived\n"
        << box.log();
    EXPECT_GE(published.size(), 30u);
}

} // namespace
} // namespace kelvane::test
