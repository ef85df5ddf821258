// kelvane-cli serve publishing to a real Mosquitto broker: the states equal what each simulator
// served and the discovery configs point at them; a password file over TLS; a wrong password said
// clearly and retried while /metrics goes on; killed outright, the last will says offline; and
// two agents with four analyzers each feeding one broker and one Prometheus.
#include "publish/mqtt_topics.h"
#include "recording/formats.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace kelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Renders an image through the same JSON writer as the recordings, so that it can be compared with
// a published state as a whole. The empty time and the 0 do not matter, because only the items are
// kept.
json itemsOf(const MeasurementImage& image) {
    return json::parse(recording::jsonLine({"", 0, &image}))["items"];
}

// Unpaced simulated analyzers with names and values of their own.
class Analyzers {
  public:
    // Names count from 1 and seeds from firstSeed + 1: prefix "board", count 2 and seed 10 give
    // board1 with seed 11 and board2 with seed 12. Groups whose seed ranges do not overlap keep
    // their seeds distinct.
    Analyzers(const std::string& prefix, int count, std::uint32_t firstSeed) {
        for (int i = 1; i <= count; ++i) {
            sim::PtyServerOptions options;
            options.analyzer.seed = firstSeed + static_cast<std::uint32_t>(i);
            std::string error;
            // A failed start leaves a null entry, and its error text is dropped. Tests must check
            // started() before any method that reaches into the servers.
            servers_.push_back(sim::PtyServer::start(options, error));
            names_.push_back(prefix + std::to_string(i));
        }
    }
    bool started() const {
        return std::all_of(servers_.begin(), servers_.end(),
                           [](const auto& server) { return server != nullptr; });
    }
    std::vector<std::string> portArguments() const {
        std::vector<std::string> args;
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            // One pair of arguments for each analyzer, in the form --port board1=<path>.
            args.insert(args.end(), {"--port", names_[i] + "=" + servers_[i]->slavePath()});
        }
        return args;
    }
    // The same as [[analyzer]] tables of a config file.
    std::string configTables() const {
        std::string text;
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            text += "[[analyzer]]\nname = \"" + names_[i] + "\"\nport = \"" +
                    servers_[i]->slavePath() + "\"\n";
        }
        return text;
    }
    const std::vector<std::string>& names() const { return names_; }
    // Whether items are those of an image the analyzer named name served.
    bool served(const std::string& name, const json& items) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) {
            return false;
        }
        for (const MeasurementImage& image :
             servers_[static_cast<std::size_t>(at - names_.begin())]->model().servedImages()) {
            if (itemsOf(image) == items) {
                return true;
            }
        }
        return false;
    }

    // Whether value is the item's value in an image the analyzer named name served.
    bool servedValue(const std::string& name, const std::string& item, double value) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) {
            return false;
        }
        for (const MeasurementImage& image :
             servers_[static_cast<std::size_t>(at - names_.begin())]->model().servedImages()) {
            // The comparison is exact, with no tolerance: the number must come through unrounded.
            // An item missing from the JSON reads as null, which equals no number.
            if (itemsOf(image)[item]["value"] == value) {
                return true;
            }
        }
        return false;
    }

  private:
    // Runs parallel to names_: the same index means the same analyzer, which the lookups by name
    // rely on.
    std::vector<std::unique_ptr<sim::PtyServer>> servers_;
    std::vector<std::string> names_;
};

// serve on an HTTP port of its own, told where it listens.
class Serve {
  public:
    explicit Serve(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        // The subcommand has to come first, so these go in front of the caller's arguments. Port 0
        // lets the system pick a free port, so several instances can run at once.
        args.insert(args.begin(), {"serve", "--interval", "0.3", "--listen", "127.0.0.1:0"});
        process_ = std::make_unique<ToolProcess>(
            ToolLaunch{.args = std::move(args), .environment = std::move(environment)});
        std::smatch match;
        // The address line on standard error ends in "/" and a newline; waiting for both avoids
        // parsing a half-written port number.
        if (process_->waitForError("/\n")) {
            // A named copy is needed: the match holds iterators into the string it searched.
            const std::string err = process_->err();
            if (std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) {
                port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
            }
        }
    }
    // The port stays 0 when no address was announced, so tests assert this before they use port().
    bool serving() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    ToolProcess& process() { return *process_; }

  private:
    std::unique_ptr<ToolProcess> process_;
    std::uint16_t port_ = 0;
};

std::string brokerUrl(const MosquittoBroker& broker, const std::string& user = {},
                      bool tls = false) {
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") +
           "127.0.0.1:" + std::to_string(broker.port());
}

// Every state received is a whole image its analyzer served; true once each has count of them.
void expectServedStates(Subscriber& subscriber, const Analyzers& analyzers, std::size_t count,
                        const std::string& prefix = "kelvane") {
    for (const std::string& name : analyzers.names()) {
        const std::string topic = prefix + "/" + name + "/state";
        ASSERT_TRUE(subscriber.waitForCount(topic, count)) << topic;
        for (const ReceivedMessage& message : subscriber.on(topic)) {
            EXPECT_TRUE(analyzers.served(name, json::parse(message.payload)["items"]))
                << topic << ": " << message.payload;
        }
    }
}

TEST(ServeMqtt, StatesAreTheServedImagesAndEveryDiscoveryConfigPointsAtOne) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#", "homeassistant/#"});
    ASSERT_TRUE(subscriber.ready());
    Analyzers analyzers("board", 2, 10);
    ASSERT_TRUE(analyzers.started());
    std::vector<std::string> args = analyzers.portArguments();
    args.insert(args.end(), {"--mqtt", brokerUrl(broker)});
    Serve serve(args);
    ASSERT_TRUE(serve.serving()) << serve.process().err();

    expectServedStates(subscriber, analyzers, 3);
    EXPECT_TRUE(subscriber.waitFor("kelvane/status", "online"));
    EXPECT_TRUE(subscriber.waitFor("kelvane/board1/availability", "online"));
    std::set<std::string> stateTopics;
    std::size_t configs = 0;
    std::set<std::string> energySensors; // the configs come again on a reconnection
    for (const ReceivedMessage& message : subscriber.messages()) {
        if (message.topic.rfind("homeassistant/sensor/kelvane_", 0) != 0) {
            stateTopics.insert(message.topic);
            continue;
        }
        ++configs;
        const json config = json::parse(message.payload);
        EXPECT_TRUE(config.contains("device_class") || config.contains("unit_of_measurement") ||
                    config.contains("entity_category") ||
                    config["name"].get<std::string>().rfind("Tan phi", 0) == 0)
            << message.payload;
        // The measurements are unavailable with their analyzer; the energy and the diagnostics
        // only with the agent.
        if (config.contains("expire_after")) {
            EXPECT_EQ(config["availability_mode"], "all");
        } else {
            EXPECT_EQ(config["availability"].size(), 1u) << message.payload;
        }
        if (config.value("device_class", "") == "energy") {
            // The energy sensors read counters the states carry, which never go back.
            const std::string id = config["unique_id"];
            energySensors.insert(id);
            const std::string direction = id.find("_import_") != std::string::npos ? "import_wh"
                                                                                  : "export_wh";
            const std::string phase = id.substr(id.rfind('_') + 1);
            double last = 0;
            for (const ReceivedMessage& state : subscriber.on(config["state_topic"])) {
                const json energy = json::parse(state.payload)["energy"][direction][phase];
                ASSERT_TRUE(energy.is_number()) << state.payload;
                EXPECT_GE(energy.get<double>(), last);
                last = energy.get<double>();
            }
        }
        EXPECT_TRUE(stateTopics.count(config["state_topic"]) != 0 ||
                    !subscriber.on(config["state_topic"]).empty())
            << config["state_topic"];
    }
    EXPECT_EQ(configs % 2, 0u);
    EXPECT_GT(configs, 100u); // every measured item of both analyzers
    EXPECT_EQ(energySensors.size(), 16u);
    // The diagnostics of each readout, as the agent counts them.
    const auto diagnostics = subscriber.on("kelvane/board1/diagnostics");
    ASSERT_FALSE(diagnostics.empty());
    const json last = json::parse(diagnostics.back().payload);
    EXPECT_GE(last["readouts_ok"].get<int>(), 1) << last;
    EXPECT_EQ(last["readouts_failed"], 0) << last;
    EXPECT_TRUE(last["last_readout"].is_string()) << last;
    EXPECT_TRUE(last["readout_ms"].is_number()) << last;

    serve.process().signal(SIGTERM);
    EXPECT_EQ(serve.process().finish(), 0) << serve.process().err();
    EXPECT_TRUE(subscriber.waitFor("kelvane/status", "offline"));
}

TEST(ServeMqtt, KilledOutrightTheLastWillSetsStatusOffline) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/status"});
    ASSERT_TRUE(subscriber.ready());
    Analyzers analyzers("board", 1, 20);
    ASSERT_TRUE(analyzers.started());
    std::vector<std::string> args = analyzers.portArguments();
    args.insert(args.end(), {"--mqtt", brokerUrl(broker), "--mqtt-discovery", "off"});
    Serve serve(args);
    ASSERT_TRUE(serve.serving()) << serve.process().err();
    // The will is handed over on connecting, so killing the process before it is online could
    // leave the broker with nothing to publish.
    ASSERT_TRUE(subscriber.waitFor("kelvane/status", "online"));
    // No disconnect is sent; the broker sees the connection drop and publishes the will.
    serve.process().kill();
    ASSERT_TRUE(subscriber.waitFor("kelvane/status", "offline", 5s));
    // A broker sets the retained flag on a stored message given to a new subscription, and clears
    // it on one forwarded to a standing subscription.
    EXPECT_FALSE(subscriber.on("kelvane/status").back().retained); // sent live by the broker
}

TEST(ServeMqtt, PasswordFileOverTlsAndAWrongPasswordRetriedWhileMetricsServe) {
    MosquittoBroker broker({.user = "agent", .password = "right horse", .tls = true});
    // An empty path means there is no certificate authority to point the agent at, so the test
    // ends before starting the broker.
    ASSERT_FALSE(broker.caFile().empty());
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#"});
    ASSERT_TRUE(subscriber.ready());
    Analyzers analyzers("tls", 1, 30);
    ASSERT_TRUE(analyzers.started());

    const TempDir& dir = broker.dir();
    // The file ends in a newline that the broker's password does not have; the login works only if
    // the agent leaves it out.
    dir.write("password", "right horse\n");
    ::chmod(dir.file("password").c_str(), 0600);
    // In TOML, keys belong to the table header above them, so the [mqtt] keys stay together after
    // the analyzer tables.
    dir.write("serve.toml", analyzers.configTables() + "[mqtt]\nurl = \"" +
                                brokerUrl(broker, "agent", true) + "\"\nca = \"" +
                                broker.caFile() + "\"\npassword_file = \"" +
                                dir.file("password") + "\"\ndiscovery = false\n");
    const std::vector<std::string> args = {"--config", dir.file("serve.toml")};
    {
        // The block ends the first agent before the second one opens the same analyzer ports with
        // the same config.
        Serve serve(args);
        ASSERT_TRUE(serve.serving()) << serve.process().err();
        expectServedStates(subscriber, analyzers, 2);
        serve.process().signal(SIGTERM); // a clean end puts the port's settings back
        EXPECT_EQ(serve.process().finish(), 0);
        EXPECT_EQ(serve.process().err().find("right horse"), std::string::npos);
    }

    // The environment's password comes first: a wrong one is refused, said once, and retried,
    // while readouts and HTTP go on.
    Serve serve(args, {"KELVANE_MQTT_PASSWORD=wrong staple"});
    ASSERT_TRUE(serve.serving()) << serve.process().err();
    ASSERT_TRUE(serve.process().waitForError(
        "refused the connection of user agent: not authorised (a wrong password, or a user it "
        "does not let in); retrying\n"))
        << serve.process().err();
    // Taken after the first refusal was reported, so two more refusals show that the agent keeps
    // trying.
    const std::size_t before = broker.refusedLogins();
    ASSERT_TRUE(
        serve.process().waitUntil([&] { return broker.refusedLogins() >= before + 2; }, 10s));
    const HttpReply metrics = httpGet(serve.port(), "/metrics");
    EXPECT_EQ(metrics.status, 200);
    // The analyzer counts as up although the broker refuses the agent: the two connections are
    // independent.
    EXPECT_NE(metrics.body.find("kelvane_up{analyzer=\"tls1\"} 1"), std::string::npos)
        << metrics.body << serve.process().err();
    const std::string err = serve.process().err();
    EXPECT_EQ(err.find("wrong staple"), std::string::npos);
    // Several refusals have happened by now, but the log names them once; otherwise each retry
    // would add a line.
    EXPECT_EQ(occurrences(err, "refused the connection"), 1u);
}

// Two agents on one broker, one under kelvane, one under kelvane/north (a prefix below the
// other's): each clears what it left for an analyzer no longer configured (its config, state and
// availability), and neither takes the other's configs for its own, also when it starts while
// the other's are there.
TEST(ServeMqtt, TwoAgentsOfFourAnalyzersFeedOneBrokerAndOnePrometheus) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#", "homeassistant/#"});
    ASSERT_TRUE(subscriber.ready());
    // What earlier runs left: an analyzer of each agent that is gone from its configuration.
    const auto leaveBehind = [&](const std::string& prefix, const std::string& name) {
        const std::string config =
            publish::homeAssistantDiscovery(prefix, name, "0.9", 300ms).front().payload;
        return test::publishWithClient(broker, publish::discoveryConfigTopic(name, "frequency"),
                                       config, true) &&
               test::publishWithClient(broker, prefix + "/" + name + "/state", "{}", true) &&
               test::publishWithClient(broker, prefix + "/" + name + "/availability", "online",
                                       true);
    };
    ASSERT_TRUE(leaveBehind("kelvane", "oldsouth"));
    ASSERT_TRUE(leaveBehind("kelvane/north", "oldnorth"));
    Analyzers north("north", 4, 40);
    Analyzers south("south", 4, 50);
    ASSERT_TRUE(north.started() && south.started());
    std::vector<std::string> northArgs = north.portArguments();
    northArgs.insert(northArgs.end(),
                     {"--mqtt", brokerUrl(broker), "--mqtt-prefix", "kelvane/north"});
    std::vector<std::string> southArgs = south.portArguments();
    southArgs.insert(southArgs.end(), {"--mqtt", brokerUrl(broker)});
    const std::string cleared = "cleared 1 Home Assistant discovery configs of analyzers no "
                                "longer configured, and the retained topics of 1 analyzer";
    Serve northServe(northArgs);
    ASSERT_TRUE(northServe.serving()) << northServe.process().err();
    ASSERT_TRUE(northServe.process().waitForError(cleared)) << northServe.process().err();
    const std::string northConfig = "homeassistant/sensor/kelvane_north1_frequency/config";
    ASSERT_TRUE(subscriber.waitFor(northConfig));
    // The agent under kelvane starts while north's configs are retained.
    auto southServe = std::make_unique<Serve>(southArgs);
    ASSERT_TRUE(southServe->serving()) << southServe->process().err();
    ASSERT_TRUE(southServe->process().waitForError(cleared)) << southServe->process().err();
    for (const char* topic :
         {"homeassistant/sensor/kelvane_oldsouth_frequency/config", "kelvane/oldsouth/state",
          "kelvane/oldsouth/availability", "homeassistant/sensor/kelvane_oldnorth_frequency/config",
          "kelvane/north/oldnorth/state"}) {
        ASSERT_TRUE(subscriber.waitForCount(topic, 2)) << topic;
        EXPECT_EQ(subscriber.on(topic).back().payload, "") << topic;
    }
    const std::string southConfig = "homeassistant/sensor/kelvane_south1_frequency/config";
    ASSERT_TRUE(subscriber.waitFor(southConfig));
    // And the agent under kelvane/north starts while south's are: a stray of its own again
    // tells when its look through the configs is over.
    ASSERT_TRUE(leaveBehind("kelvane/north", "oldnorth"));
    northServe.process().signal(SIGTERM);
    ASSERT_EQ(northServe.process().finish(), 0);
    Serve northAgain(northArgs);
    ASSERT_TRUE(northAgain.serving()) << northAgain.process().err();
    ASSERT_TRUE(northAgain.process().waitForError(cleared)) << northAgain.process().err();
    for (const std::string& topic : {northConfig, southConfig}) {
        for (const ReceivedMessage& message : subscriber.on(topic)) {
            EXPECT_FALSE(message.payload.empty()) << topic << " was cleared";
        }
    }
    EXPECT_EQ(southServe->process().err().find("another agent"), std::string::npos);

    expectServedStates(subscriber, north, 2, "kelvane/north");
    expectServedStates(subscriber, south, 2);
    Serve& northServeNow = northAgain;

    const std::uint16_t promPort = freeLoopbackPort();
    const TempDir& dir = broker.dir();
    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                "scrape_configs:\n  - job_name: kelvane\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(northServeNow.port()) +
                                    "', '127.0.0.1:" + std::to_string(southServe->port()) + "']\n");
    ToolProcess prometheus(
        "/usr/bin/prometheus",
        {"--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + dir.file("tsdb"),
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"});
    ASSERT_TRUE(prometheus.started());

    // Prometheus has all eight, each voltage a value its analyzer served.
    json result;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const HttpReply reply =
            httpGet(promPort, "/api/v1/query?query=" + urlEncoded("kelvane_voltage_volts{phase=\"l1\"}"));
        result = reply.status == 200 ? json::parse(reply.body)["data"]["result"] : json::array();
        if (result.size() == 8) {
            break;
        }
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(result.size(), 8u) << result.dump();
    std::set<std::string> names;
    for (const json& series : result) {
        const std::string name = series["metric"]["analyzer"];
        names.insert(name);
        const Analyzers& side = name.rfind("north", 0) == 0 ? north : south;
        const double value = std::stod(series["value"][1].get<std::string>());
        EXPECT_TRUE(side.servedValue(name, "voltage_l1", value)) << name << " " << value;
    }
    EXPECT_EQ(names.size(), 8u);
}

} // namespace
} // namespace kelvane::test
