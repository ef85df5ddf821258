// The MQTT publisher against a real Mosquitto broker: state payloads, availability, status,
// Home Assistant discovery, a login with password over TLS, a refused login, and a
// broker that goes away and comes back. The broker's URL and the discovery configs on their own.
#include "publish/mqtt_publisher.h"
#include "publish/secret_file.h"
#include "recording/formats.h"
#include "sim/realistic_image.h"
#include "tests/support/http_client.h"
#include "tests/support/log_lines.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/silent_listener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::publish;

using namespace std::chrono_literals;
using kelvane::test::MosquittoBroker;
using test::Subscriber;

TEST(MqttUrl, TakesHostPortAndUserAndRefusesTheRest) {
    struct Good {
        const char* url;
        bool tls;
        const char* user;
        const char* host;
        std::uint16_t port;
    };
    const Good good[] = {
        {"mqtt://broker", false, "", "broker", 1883},
        {"mqtts://broker.example.org", true, "", "broker.example.org", 8883},
        {"mqtt://agent@127.0.0.1:1884", false, "agent", "127.0.0.1", 1884},
        {"mqtts://agent@[::1]:8884", true, "agent", "::1", 8884},
    };
    for (const Good& c : good) {
        std::string error;
        MqttEndpoint endpoint;
        ASSERT_TRUE(parseMqttUrl(c.url, endpoint, error)) << c.url << ": " << error;
        EXPECT_EQ(endpoint.tls, c.tls) << c.url;
        EXPECT_EQ(endpoint.user, c.user) << c.url;
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
    }
    struct Bad {
        const char* url;
        const char* says;
    };
    const Bad bad[] = {
        {"http://broker", "mqtt://[USER@]HOST[:PORT]"},
        {"mqtt://agent:s3cret@broker", "KELVANE_MQTT_PASSWORD"},
        {"mqtt://@broker", "empty user"},
        {"mqtt://", "no host"},
        {"mqtt://broker:0", "1 to 65535"},
        {"mqtt://broker:65536", "1 to 65535"},
        {"mqtt://broker:", "1 to 65535"},
        {"mqtt://broker/topic", "is no host name"},
        {"mqtt://[::1", "closing ']'"},
        {"mqtt://[::1]x", "1 to 65535"},
    };
    for (const Bad& c : bad) {
        std::string error;
        MqttEndpoint endpoint;
        EXPECT_FALSE(parseMqttUrl(c.url, endpoint, error)) << c.url;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.url << ": " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
    const char* prefixes[] = {"",         "a/+",      "a/#",           "$SYS",
                              "/kelvane", "kelvane/", "homeassistant", "homeassistant/kelvane",
                              "a/#/b",    "+"};
    for (const char* prefix : prefixes) {
        EXPECT_FALSE(mqttPrefixError(prefix).empty()) << prefix;
    }
    EXPECT_TRUE(mqttPrefixError("site/north").empty());
    EXPECT_TRUE(mqttPrefixError("homeassistant2").empty());
    EXPECT_TRUE(mqttPrefixError("site/homeassistant").empty());
}

TEST(MqttDiscovery, OneSensorPerMeasuredItemWithUnitClassDeviceAndBothAvailabilities) {
    const std::vector<MqttMessage> configs =
        homeAssistantDiscovery("kelvane", "board.1", "1.0.0", 10s, "http://box:8750/");
    std::size_t measured = 0;
    for (const ImageItem& item : imageItems()) {
        measured += item.measured ? 1 : 0;
    }
    // And the energy counters (import and export of three phases and the sum), and three
    // diagnostic entities.
    ASSERT_EQ(configs.size(), measured + 8 + 3);
    struct Case {
        const char* topic;
        const char* unit; // nullptr: none
        const char* deviceClass;
        int precision;
        bool enabled;
    };
    const Case cases[] = {
        {"homeassistant/sensor/kelvane_board_1_voltage_l1/config", "V", "voltage", 1, true},
        {"homeassistant/sensor/kelvane_board_1_voltage_sum/config", "V", "voltage", 1, false},
        {"homeassistant/sensor/kelvane_board_1_current_n/config", "A", "current", 2, true},
        {"homeassistant/sensor/kelvane_board_1_frequency/config", "Hz", "frequency", 2, true},
        {"homeassistant/sensor/kelvane_board_1_active_power_inst_sum/config", "W", "power", 0,
         true},
        {"homeassistant/sensor/kelvane_board_1_active_power_mean_sum/config", "W", "power", 0,
         false},
        {"homeassistant/sensor/kelvane_board_1_apparent_power_peak_l2/config", "VA",
         "apparent_power", 0, false},
        {"homeassistant/sensor/kelvane_board_1_reactive_power_inst_l3/config", "var",
         "reactive_power", 0, false},
        {"homeassistant/sensor/kelvane_board_1_power_factor_inst_sum/config", nullptr,
         "power_factor", 2, true},
        {"homeassistant/sensor/kelvane_board_1_power_factor_inst_l1/config", nullptr,
         "power_factor", 2, false},
        {"homeassistant/sensor/kelvane_board_1_distortion_mean_l1/config", "%", nullptr, 1, false},
        {"homeassistant/sensor/kelvane_board_1_tan_phi_mean_sum/config", nullptr, nullptr, 2,
         false},
    };
    for (const Case& c : cases) {
        const auto found = std::find_if(configs.begin(), configs.end(),
                                        [&](const MqttMessage& m) { return m.topic == c.topic; });
        ASSERT_NE(found, configs.end()) << c.topic;
        const nlohmann::json config = nlohmann::json::parse(found->payload);
        EXPECT_EQ(config.contains("unit_of_measurement"), c.unit != nullptr) << c.topic;
        if (c.unit != nullptr) {
            EXPECT_EQ(config["unit_of_measurement"], c.unit) << c.topic;
        }
        EXPECT_EQ(config.contains("device_class"), c.deviceClass != nullptr) << c.topic;
        if (c.deviceClass != nullptr) {
            EXPECT_EQ(config["device_class"], c.deviceClass) << c.topic;
        }
        EXPECT_EQ(config["suggested_display_precision"], c.precision) << c.topic;
        // Home Assistant's default is enabled: only the disabled ones say so.
        EXPECT_EQ(config.value("enabled_by_default", true), c.enabled) << c.topic;
    }
    // The measurements of kEnabledByDefault, the energy counters of the sum and the diagnostics.
    const auto enabled = std::count_if(configs.begin(), configs.end(), [](const MqttMessage& m) {
        return nlohmann::json::parse(m.payload).value("enabled_by_default", true);
    });
    EXPECT_EQ(static_cast<std::size_t>(enabled), kEnabledByDefault.size() + 2 + 3);
    const nlohmann::json first = nlohmann::json::parse(configs.front().payload);
    EXPECT_EQ(first["name"], "Frequency");
    EXPECT_EQ(first["unique_id"], "kelvane_board.1_frequency");
    EXPECT_EQ(first["state_topic"], "kelvane/board.1/state");
    EXPECT_EQ(first["value_template"], "{{ value_json['items']['frequency']['value'] }}");
    EXPECT_EQ(first["state_class"], "measurement");
    EXPECT_EQ(first["expire_after"], 30); // three intervals of 10 s
    const auto shortInterval = homeAssistantDiscovery("kelvane", "a", "1", 2500ms);
    EXPECT_EQ(nlohmann::json::parse(shortInterval.front().payload)["expire_after"], 8); // 7.5 up
    EXPECT_EQ(first["device"]["identifiers"], nlohmann::json::array({"kelvane_board.1"}));
    EXPECT_EQ(first["device"]["model"], "three-phase energy analyzer");
    EXPECT_EQ(first["device"]["sw_version"], "1.0.0");
    EXPECT_FALSE(first["device"].contains("manufacturer"));
    EXPECT_EQ(first["device"]["configuration_url"], "http://box:8750/");
    EXPECT_FALSE(nlohmann::json::parse(shortInterval.front().payload)["device"].contains(
        "configuration_url"));
    EXPECT_EQ(first["origin"], nlohmann::json::parse(R"({"name":"Kelvane","sw_version":"1.0.0"})"));
    EXPECT_EQ(first["availability_mode"], "all");
    EXPECT_EQ(first["availability"], nlohmann::json::parse(R"([{"topic":"kelvane/status"},
        {"topic":"kelvane/board.1/availability"}])"));
}

TEST(MqttDiscovery, EnergySensorsForTheEnergyDashboardReadTheStatesEnergy) {
    const std::vector<MqttMessage> configs =
        homeAssistantDiscovery("kelvane", "board.1", "1.0.0", 10s);
    const std::string state =
        withEnergy(R"({"timestamp":"t","items":{}})", {{1, 2, 3, 6}, {0, 0, 0.5, 0.25}});
    EXPECT_EQ(state,
              R"({"timestamp":"t","items":{},"energy":{"import_wh":{"l1":1.0,"l2":2.0,)"
              R"("l3":3.0,"sum":6.0},"export_wh":{"l1":0.0,"l2":0.0,"l3":0.5,"sum":0.25}}})");
    const nlohmann::json payload = nlohmann::json::parse(state);
    std::size_t energy = 0;
    for (const MqttMessage& message : configs) {
        const nlohmann::json config = nlohmann::json::parse(message.payload);
        if (config.value("device_class", "") != "energy") {
            continue;
        }
        ++energy;
        SCOPED_TRACE(message.topic);
        EXPECT_EQ(config["state_class"], "total_increasing");
        EXPECT_EQ(config["unit_of_measurement"], "kWh");
        EXPECT_EQ(config["suggested_display_precision"], 3);
        // Available with its last value while the agent runs, whether the analyzer is read or
        // not: the energy dashboard then has no gap to warn of.
        EXPECT_EQ(config["availability"], nlohmann::json::parse(R"([{"topic":"kelvane/status"}])"));
        EXPECT_FALSE(config.contains("expire_after"));
        const std::string id = config["unique_id"];
        const bool sum = id.ends_with("_sum");
        EXPECT_EQ(config["enabled_by_default"], sum);
        // The template's path leads to a number in the state, in Wh, shown in kWh.
        const std::string tmpl = config["value_template"];
        const std::size_t open = tmpl.find("['energy']['") + 12;
        const std::string direction = tmpl.substr(open, tmpl.find('\'', open) - open);
        const std::size_t phaseOpen = tmpl.find("['", open) + 2;
        const std::string phase = tmpl.substr(phaseOpen, tmpl.find('\'', phaseOpen) - phaseOpen);
        EXPECT_TRUE(payload["energy"][direction][phase].is_number()) << tmpl;
        EXPECT_NE(tmpl.find("/ 1000"), std::string::npos) << tmpl;
        EXPECT_EQ(message.topic, "homeassistant/sensor/kelvane_board_1_active_energy_" +
                                     direction.substr(0, 6) + "_" + phase + "/config");
    }
    EXPECT_EQ(energy, 8u);
    const auto sumImport = std::find_if(configs.begin(), configs.end(), [](const MqttMessage& m) {
        return m.topic.ends_with("_active_energy_import_sum/config");
    });
    ASSERT_NE(sumImport, configs.end());
    EXPECT_EQ(nlohmann::json::parse(sumImport->payload)["name"], "Active energy import sum");
}

// The diagnostic entities read the diagnostics payload, stay available while the agent runs,
// and say unknown ("None") for what is not known yet.
TEST(MqttDiscovery, DiagnosticEntitiesReadTheDiagnosticsTopic) {
    const std::vector<MqttMessage> configs = homeAssistantDiscovery("kelvane", "hall", "1", 10s);
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(1'798'759'800'123)};
    const std::string known = diagnosticsPayload({at, 923, 12, 3});
    EXPECT_EQ(known, R"({"last_readout":")" + recording::isoTimestamp(at) +
                         R"(","readout_ms":923,"readouts_ok":12,"readouts_failed":3})");
    EXPECT_EQ(diagnosticsPayload({std::nullopt, std::nullopt, 0, 4}),
              R"({"last_readout":null,"readout_ms":null,"readouts_ok":0,"readouts_failed":4})");
    struct Case {
        const char* item;
        const char* deviceClass; // "" none
        const char* unit;        // "" none
    };
    const Case cases[] = {{"last_readout", "timestamp", ""},
                          {"readouts_failed", "", ""},
                          {"readout_duration", "duration", "s"}};
    for (const Case& c : cases) {
        const std::string topic =
            "homeassistant/sensor/kelvane_hall_" + std::string(c.item) + "/config";
        const auto found = std::find_if(configs.begin(), configs.end(),
                                        [&](const MqttMessage& m) { return m.topic == topic; });
        ASSERT_NE(found, configs.end()) << topic;
        const nlohmann::json config = nlohmann::json::parse(found->payload);
        SCOPED_TRACE(topic);
        EXPECT_EQ(config["entity_category"], "diagnostic");
        EXPECT_EQ(config["state_topic"], "kelvane/hall/diagnostics");
        EXPECT_EQ(config.value("device_class", ""), c.deviceClass);
        EXPECT_EQ(config.value("unit_of_measurement", ""), c.unit);
        EXPECT_EQ(config["availability"], nlohmann::json::parse(R"([{"topic":"kelvane/status"}])"));
        const std::string tmpl = config["value_template"];
        const std::size_t open = tmpl.find("value_json['") + 12;
        const std::string key = tmpl.substr(open, tmpl.find('\'', open) - open);
        EXPECT_TRUE(nlohmann::json::parse(known).contains(key)) << tmpl;
    }
}

TEST(MqttDiscovery, StrayConfigsAreOursOfAnalyzersNoLongerConfigured) {
    const std::vector<std::string> current = {
        "homeassistant/sensor/kelvane_north_voltage_l1/config"};
    const std::string ours = R"({"state_topic":"site/a/kelvane/south/state"})";
    struct Case {
        const char* topic;
        std::string payload;
        const char* analyzer; // nullptr: not a stray config of ours
    };
    const Case cases[] = {
        {"homeassistant/sensor/kelvane_south_voltage_l1/config", ours, "south"},
        {"homeassistant/sensor/kelvane_north_voltage_l1/config", ours, nullptr}, // configured
        {"homeassistant/sensor/kelvane_south_voltage_l1/config", "", nullptr},   // cleared already
        {"homeassistant/sensor/kelvane_south_voltage_l1/config",
         R"({"state_topic":"other/south/state"})", nullptr}, // another agent's prefix
        // An agent whose prefix lies below ours (site/a/kelvane/north) keeps its configs.
        {"homeassistant/sensor/kelvane_hall_voltage_l1/config",
         R"({"state_topic":"site/a/kelvane/north/hall/state"})", nullptr},
        {"homeassistant/sensor/kelvane_south_voltage_l1/config",
         R"({"state_topic":"site/a/kelvane/state"})", nullptr},
        {"homeassistant/sensor/kelvane_x_voltage_l1/config",
         R"({"state_topic":"site/a/kelvane/../state"})", nullptr}, // no analyzer name
        {"homeassistant/sensor/kitchen_temperature/config", ours, nullptr},
        {"homeassistant/sensor/kelvane_south_voltage_l1/config", "not json", nullptr},
        {"homeassistant/sensor/kelvane_south_voltage_l1/config", R"({"state_topic":7})", nullptr},
    };
    for (const Case& c : cases) {
        const auto analyzer = strayConfigAnalyzer("site/a/kelvane", current, c.topic, c.payload);
        EXPECT_EQ(analyzer.value_or("(none)"), c.analyzer != nullptr ? c.analyzer : "(none)")
            << c.topic << " " << c.payload;
    }
}

// Of two agents under one prefix the one publishing there keeps it; of two that do not yet (or
// both do), the one that started first; every agent takes the other's word the same way.
TEST(MqttAgents, OnePrefixOneAgent) {
    struct Case {
        AgentClaim ours, theirs;
        bool yields;
    };
    const Case cases[] = {
        {{"a", 100, false}, {"b", 200, true}, true}, // a newcomer gives way to the publisher
        {{"a", 100, true}, {"b", 50, false}, false}, // however old the newcomer
        {{"a", 100, false}, {"b", 50, false}, true}, // both new: the first started keeps it
        {{"a", 100, true}, {"b", 200, true}, false},
        {{"b", 100, false}, {"a", 100, false}, true}, // same start: by id
    };
    for (const Case& c : cases) {
        EXPECT_EQ(yieldsTo(c.ours, c.theirs), c.yields) << c.ours.id << " " << c.theirs.id;
        EXPECT_EQ(yieldsTo(c.theirs, c.ours), !c.yields) << c.ours.id << " " << c.theirs.id;
        const auto parsed = parseAgentClaim(agentClaimPayload(c.ours));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->id, c.ours.id);
        EXPECT_EQ(parsed->sinceMs, c.ours.sinceMs);
        EXPECT_EQ(parsed->publishing, c.ours.publishing);
    }
    for (const char* bad :
         {"", "online", R"({"id":"a"})", R"({"id":1,"since_ms":1,"publishing":true})"}) {
        EXPECT_FALSE(parseAgentClaim(bad)) << bad;
    }
}

TEST(MqttPassword, FirstLineOfAFileAndAWarningWhenOthersMayReadIt) {
    test::TempDir dir("mqtt-password");
    struct Case {
        const char* content;
        mode_t mode;
        const char* password; // nullptr: refused
        bool warns;
    };
    const Case cases[] = {
        {"right horse\n", 0600, "right horse", false},
        {"crlf\r\nsecond line\n", 0600, "crlf", false},
        {"no line end", 0640, "no line end", true},
        {"readable\n", 0644, "readable", true},
        {"\nafter an empty line\n", 0600, nullptr, false},
        {"", 0600, nullptr, false},
    };
    for (const Case& c : cases) {
        dir.write("password", c.content);
        ::chmod(dir.file("password").c_str(), c.mode);
        std::string warning;
        std::string error;
        std::string password;
        const bool read = readMqttPasswordFile(dir.file("password"), password, warning, error);
        EXPECT_EQ(read, c.password != nullptr) << c.content;
        if (read && c.password != nullptr) {
            EXPECT_EQ(password, c.password);
        }
        EXPECT_EQ(!warning.empty(), c.warns) << c.content;
        EXPECT_EQ(error.empty(), c.password != nullptr) << c.content;
    }
    std::string warning;
    std::string error;
    std::string password;
    EXPECT_FALSE(readMqttPasswordFile(dir.file("missing"), password, warning, error));
    EXPECT_NE(error.find("cannot open the MQTT password file"), std::string::npos);
}

// A secret file as Windows' editors and shells save it: each gives the same secret (here with
// "ü" and "€", to show it arrives as UTF-8), and a broken one is refused rather than sent wrong.
TEST(MqttPassword, ASecretFileAsWindowsWritesIt) {
    using namespace std::string_literals;
    const std::string secret = "gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC"; // "grüße €"
    // "grüße €" in UTF-16 little endian, each character's two bytes.
    const std::string little = "g\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20"s;
    std::string big;
    for (std::size_t i = 0; i < little.size(); i += 2) {
        big += little.substr(i + 1, 1) + little.substr(i, 1);
    }
    const struct {
        std::string bytes;
        const char* secret; // nullptr: refused
    } cases[] = {
        {secret + "\n", secret.c_str()},
        {"\xEF\xBB\xBF" + secret + "\r\n", secret.c_str()},             // Notepad's UTF-8
        {"\xFF\xFE" + little + "\r\0\n\0"s, secret.c_str()},            // PowerShell 5.1's >
        {"\xFE\xFF" + big + "\0\r\0\n"s + "\xD8\x00"s, secret.c_str()}, // after the line: unread
        {"\xFF\xFE" + little, secret.c_str()},                          // no line end
        {secret + " \r\n", secret.c_str()},                             // cmd's echo pw > f
        {secret + "\t \n", secret.c_str()},
        {"\xFF\xFE"
         "p\0w\0 \0\r\0\n\0"s,
         "pw"},
        {"\xFF\xFE"
         "\x3D\xD8\x0B\xDD\n\0"s,
         "\xF0\x9F\x94\x8B"}, // a pair of surrogates
        {"\xFF\xFE"
         "p\0w"s,
         nullptr}, // half a character
        {"\xFF\xFE"
         "\x3D\xD8p\0\n\0"s,
         nullptr}, // a lone surrogate
        {"\xFF\xFE"
         "\x0B\xDD\n\0"s,
         nullptr},
        {"\xEF\xBB\xBF\r\n", nullptr},
        {" \r\nsecond\n", nullptr},
        {"\xFF\xFE", nullptr},
    };
    for (const auto& c : cases) {
        std::string taken;
        std::string problem;
        EXPECT_EQ(secretFromFileBytes(c.bytes, taken, problem), c.secret != nullptr) << c.bytes;
        EXPECT_EQ(taken, c.secret != nullptr ? c.secret : "") << c.bytes;
        EXPECT_EQ(problem.empty(), c.secret != nullptr) << c.bytes;
    }
    test::TempDir dir("mqtt-password-utf16");
    dir.write("password", "\xFF\xFE" + little + "\r\0\n\0"s);
    std::string warning;
    std::string error;
    std::string password;
    EXPECT_TRUE(readMqttPasswordFile(dir.file("password"), password, warning, error)) << error;
    EXPECT_EQ(password, secret);
}

MqttOptions optionsFor(const MosquittoBroker& broker, std::vector<std::string> analyzers,
                       LogLines& log) {
    MqttOptions options;
    options.endpoint.host = "127.0.0.1";
    options.endpoint.port = static_cast<std::uint16_t>(broker.port());
    options.analyzers = std::move(analyzers);
    options.interval = 300ms;
    options.version = "test";
    options.log = log.sink();
    return options;
}

std::string stateJson(std::chrono::system_clock::time_point at, std::uint32_t ms,
                      const MeasurementImage& image) {
    std::string line = recording::jsonLine({recording::isoTimestamp(at), ms, &image});
    line.pop_back();
    return line;
}

TEST(MqttPublisher, PublishesStatesAvailabilityStatusAndDiscoveryToARealBroker) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#", "homeassistant/#"});
    ASSERT_TRUE(subscriber.ready());

    LogLines log;
    std::string error;
    auto publisher = MqttPublisher::start(optionsFor(broker, {"north", "south"}, log), error);
    ASSERT_NE(publisher, nullptr) << error;
    ASSERT_TRUE(subscriber.waitFor("kelvane/status", "online"));

    const auto now = std::chrono::system_clock::now();
    const MeasurementImage north = sim::makeRealisticImage(3, 0);
    const MeasurementImage south = sim::makeRealisticImage(4, 0);
    publisher->publishReadout("north", now, 923, north);
    publisher->publishReadout("south", now, 925, south);
    publisher->publishReadout("unknown", now, 925, south); // not one of the agent's: ignored
    publisher->publishDiagnostics("north", {now, 923, 1, 0});
    publisher->publishDiagnostics("south", {now, 925, 1, 2});
    ASSERT_TRUE(
        subscriber.waitFor("kelvane/south/diagnostics", diagnosticsPayload({now, 925, 1, 2})));
    ASSERT_TRUE(subscriber.waitFor("kelvane/north/state", stateJson(now, 923, north)));
    ASSERT_TRUE(subscriber.waitFor("kelvane/south/state", stateJson(now, 925, south)));
    EXPECT_TRUE(subscriber.waitFor("kelvane/north/availability", "online"));
    EXPECT_TRUE(subscriber.on("kelvane/unknown/state").empty());

    // Every config parses and reads an item that the state it points at holds.
    std::size_t configs = 0;
    for (const test::ReceivedMessage& message : subscriber.messages()) {
        if (message.topic.rfind("homeassistant/sensor/", 0) != 0) {
            continue;
        }
        ++configs;
        const nlohmann::json config = nlohmann::json::parse(message.payload);
        const std::vector<test::ReceivedMessage> states = subscriber.on(config["state_topic"]);
        ASSERT_FALSE(states.empty()) << message.topic;
        const std::string tmpl = config["value_template"];
        if (tmpl.find("['items']") == std::string::npos) {
            continue; // the energy and the diagnostics: read in the tests above
        }
        const std::size_t open = tmpl.find("['items']['") + 11;
        const std::string item = tmpl.substr(open, tmpl.find('\'', open) - open);
        EXPECT_TRUE(nlohmann::json::parse(states.back().payload)["items"].contains(item))
            << message.topic;
    }
    EXPECT_EQ(configs, 2 * homeAssistantDiscovery("kelvane", "north", "test", 300ms).size());

    // Home Assistant's birth message asks for the configs once more.
    const std::string voltage = "homeassistant/sensor/kelvane_north_voltage_l1/config";
    ASSERT_TRUE(test::publishWithClient(broker, "homeassistant/status", "online"));
    EXPECT_TRUE(subscriber.waitForCount(voltage, 2));

    // No readout for three intervals: offline; a readout: online again.
    // Online with the readout, offline once it is three intervals old.
    const std::string southAvailability = "kelvane/south/availability";
    const auto wentStale = [&] {
        const auto availability = subscriber.on(southAvailability);
        const auto online = std::find_if(availability.begin(), availability.end(),
                                         [](const auto& m) { return m.payload == "online"; });
        return std::find_if(online, availability.end(), [](const auto& m) {
                   return m.payload == "offline";
               }) != availability.end();
    };
    ASSERT_TRUE(subscriber.process().waitUntil(wentStale, 3s));
    const std::size_t before = subscriber.on(southAvailability).size();
    publisher->publishReadout("south", now, 925, south);
    EXPECT_TRUE(subscriber.waitForCount(southAvailability, before + 1));
    EXPECT_EQ(subscriber.on(southAvailability).back().payload, "online");

    // A clean end says offline itself (no last will comes then).
    publisher.reset();
    EXPECT_TRUE(subscriber.waitFor("kelvane/status", "offline"));
    EXPECT_EQ(log.containing("connected to the MQTT broker 127.0.0.1:"), 1u);
}

TEST(MqttPublisher, ClearsTheRetainedDiscoveryConfigsOfAnalyzersNoLongerConfigured) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    // An earlier run had analyzer gone; another agent (prefix elsewhere) has one of its own.
    const std::string gone = "homeassistant/sensor/kelvane_gone_voltage_l1/config";
    const std::string others = "homeassistant/sensor/kelvane_hall_voltage_l1/config";
    ASSERT_TRUE(test::publishWithClient(
        broker, gone, homeAssistantDiscovery("kelvane", "gone", "0.9", 300ms).front().payload,
        true));
    ASSERT_TRUE(test::publishWithClient(
        broker, others, homeAssistantDiscovery("elsewhere", "hall", "0.9", 300ms).front().payload,
        true));
    Subscriber subscriber(broker, {"homeassistant/#"});
    ASSERT_TRUE(subscriber.ready());
    ASSERT_TRUE(subscriber.waitFor(others));

    LogLines log;
    std::string error;
    auto publisher = MqttPublisher::start(optionsFor(broker, {"north"}, log), error);
    ASSERT_NE(publisher, nullptr) << error;
    // An empty retained message clears it.
    ASSERT_TRUE(subscriber.waitForCount(gone, 2));
    EXPECT_EQ(subscriber.on(gone).back().payload, "");
    EXPECT_TRUE(subscriber.process().waitUntil(
        [&] { return log.containing("cleared 1 Home Assistant discovery config") == 1; }, 6s));
    EXPECT_EQ(subscriber.on(others).size(), 1u);
    const auto north = subscriber.on("homeassistant/sensor/kelvane_north_voltage_l1/config");
    ASSERT_EQ(north.size(), 1u);
    EXPECT_FALSE(north.front().payload.empty());
}

// A second agent under the prefix of one that publishes there gives way: it publishes nothing
// (no config, no state, no offline over the other's online), clears nothing of the other's, and
// says why.
TEST(MqttPublisher, ASecondAgentUnderOnePrefixGivesWayToTheFirst) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#", "homeassistant/#"});
    ASSERT_TRUE(subscriber.ready());
    LogLines firstLog;
    std::string error;
    auto first = MqttPublisher::start(optionsFor(broker, {"hall"}, firstLog), error);
    ASSERT_NE(first, nullptr) << error;
    const std::string hall = "homeassistant/sensor/kelvane_hall_frequency/config";
    ASSERT_TRUE(subscriber.waitFor(hall));
    ASSERT_TRUE(subscriber.waitFor("kelvane/status", "online"));

    LogLines secondLog;
    auto second = MqttPublisher::start(optionsFor(broker, {"shed"}, secondLog), error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(subscriber.process().waitUntil(
        [&] { return secondLog.containing("publishes under the MQTT prefix 'kelvane'") == 1; },
        5s));
    EXPECT_TRUE(subscriber.process().waitUntil(
        [&] { return firstLog.containing("gives way to this one") == 1; }, 5s));
    second->publishReadout("shed", std::chrono::system_clock::now(), 900,
                           sim::makeRealisticImage(1, 0));
    second.reset();
    // What the first publishes now comes after anything the second could have sent.
    first->publishReadout("hall", std::chrono::system_clock::now(), 900,
                          sim::makeRealisticImage(2, 0));
    ASSERT_TRUE(subscriber.waitForCount("kelvane/hall/state", 1));
    EXPECT_TRUE(subscriber.on("kelvane/shed/state").empty());
    EXPECT_TRUE(subscriber.on("homeassistant/sensor/kelvane_shed_frequency/config").empty());
    // Whatever the broker made of the second's connection, the status is the first's: online.
    EXPECT_TRUE(subscriber.process().waitUntil(
        [&] { return subscriber.on("kelvane/status").back().payload == "online"; }, 5s));
    ASSERT_EQ(subscriber.on(hall).size(), 1u);
    EXPECT_FALSE(subscriber.on(hall).front().payload.empty());
}

TEST(MqttPublisher, LogsInWithPasswordOverVerifiedTlsAndRetriesARefusedLogin) {
    MosquittoBroker broker({.user = "agent", .password = "right horse", .tls = true});
    ASSERT_FALSE(broker.caFile().empty());
    ASSERT_TRUE(broker.start());
    Subscriber subscriber(broker, {"kelvane/#"});
    ASSERT_TRUE(subscriber.ready());

    LogLines log;
    MqttOptions options = optionsFor(broker, {"north"}, log);
    options.endpoint.tls = true;
    options.endpoint.user = "agent";
    options.password = "right horse";
    options.caFile = broker.caFile();
    options.discovery = false;
    std::string error;
    {
        auto publisher = MqttPublisher::start(options, error);
        ASSERT_NE(publisher, nullptr) << error;
        const auto now = std::chrono::system_clock::now();
        const MeasurementImage image = sim::makeRealisticImage(5, 1);
        publisher->publishReadout("north", now, 930, image);
        EXPECT_TRUE(subscriber.waitFor("kelvane/north/state", stateJson(now, 930, image)));
    }

    // A wrong password: said once, clearly, and tried again and again.
    LogLines refusedLog;
    MqttOptions wrong = options;
    wrong.password = "wrong staple";
    wrong.log = refusedLog.sink();
    {
        auto publisher = MqttPublisher::start(wrong, error);
        ASSERT_NE(publisher, nullptr) << error;
        ASSERT_TRUE(waitUntil([&] { return broker.refusedLogins() >= 3; }, 5s));
        EXPECT_FALSE(publisher->connected());
    }
    const std::vector<std::string> lines = refusedLog.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused the connection of user agent: not authorised"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("retrying"), std::string::npos) << lines[0];
    for (const std::string& line : refusedLog.lines()) {
        EXPECT_EQ(line.find("wrong staple"), std::string::npos);
    }

    // The broker is verified: without its CA (the system's CAs do not know it) no connection.
    LogLines untrustedLog;
    MqttOptions untrusted = options;
    untrusted.caFile.clear();
    untrusted.log = untrustedLog.sink();
    {
        auto publisher = MqttPublisher::start(untrusted, error);
        ASSERT_NE(publisher, nullptr) << error;
        EXPECT_TRUE(waitUntil([&] { return untrustedLog.containing("cannot connect") > 0; }, 5s));
        EXPECT_FALSE(publisher->connected());
    }
}

TEST(MqttPublisher, AFailedConnectionSaysWhy) {
    MosquittoBroker tlsBroker({.user = {}, .password = {}, .tls = true});
    ASSERT_TRUE(tlsBroker.start());
    // A CA of its own, which never signed the broker's certificate.
    const TempDir other("mqtt-other-ca");
    ToolProcess openssl("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                             "-days", "1", "-subj", "/CN=other", "-keyout",
                                             other.file("key.pem"), "-out", other.file("ca.pem")});
    ASSERT_EQ(openssl.finish(), 0) << openssl.err();
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::uint16_t closedPort = freeLoopbackPort();

    struct Case {
        const char* what;
        bool tls;
        std::string caFile;
        std::uint16_t port;
        std::string says;
    };
    const Case cases[] = {
        {"another CA", true, other.file("ca.pem"), tlsBroker.port(),
         "over TLS: certificate verify failed (the broker's certificate is not signed by the CA "
         "given"},
        {"mqtt:// to TLS", false, "", tlsBroker.port(),
         "the connection was closed before it answered (a TLS port: mqtts:// then?)"},
        {"no answer", false, "", silent.port(),
         "took the connection but did not answer it within 0.3 s (is it an MQTT broker?)"},
        {"nothing there", false, "", closedPort,
         "cannot connect to the MQTT broker 127.0.0.1:" + std::to_string(closedPort) +
             ": Connection refused; retrying"},
        {"mqtts:// to a closed port", true, "", closedPort,
         "cannot connect to the MQTT broker 127.0.0.1:" + std::to_string(closedPort) +
             ": the connection was refused, or closed before any answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        MqttOptions options = optionsFor(tlsBroker, {"north"}, log);
        options.endpoint.port = c.port;
        options.endpoint.tls = c.tls;
        options.caFile = c.caFile;
        options.connectTimeout = 300ms;
        std::string error;
        auto publisher = MqttPublisher::start(options, error);
        ASSERT_NE(publisher, nullptr) << error;
        EXPECT_TRUE(waitUntil([&] { return log.containing(c.says) > 0; }, 5s));
        EXPECT_FALSE(publisher->connected());
        publisher.reset();
        for (const std::string& line : log.lines()) {
            EXPECT_NE(line.find(c.says), std::string::npos) << line;
        }
    }
}

TEST(MqttPublisher, AfterTheBrokerWasAwayPublishesTheLatestStateOnlyWithinTwoIntervals) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    LogLines log;
    MqttOptions options = optionsFor(broker, {"north"}, log);
    options.interval = 1s;
    options.discovery = false;
    std::string error;
    auto publisher = MqttPublisher::start(options, error);
    ASSERT_NE(publisher, nullptr) << error;
    ASSERT_TRUE(waitUntil([&] { return publisher->connected(); }, 5s));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !publisher->connected(); }, 5s));
    // Readouts go on while the broker is away; only the last one is state.
    std::vector<std::string> states;
    for (std::uint32_t readout = 0; readout < 3; ++readout) {
        const auto at = std::chrono::system_clock::now();
        const MeasurementImage image = sim::makeRealisticImage(6, readout);
        publisher->publishReadout("north", at, 920 + readout, image);
        states.push_back(stateJson(at, 920 + readout, image));
        std::this_thread::sleep_for(150ms);
    }

    ASSERT_TRUE(broker.start());
    const auto back = std::chrono::steady_clock::now();
    Subscriber subscriber(broker, {"kelvane/#"});
    ASSERT_TRUE(subscriber.ready());
    ASSERT_TRUE(subscriber.waitFor("kelvane/north/state", states.back(), 2s));
    EXPECT_LE(std::chrono::steady_clock::now() - back, 2 * options.interval);
    std::this_thread::sleep_for(200ms);
    for (const test::ReceivedMessage& message : subscriber.on("kelvane/north/state")) {
        EXPECT_EQ(message.payload, states.back()); // no backlog of the readouts before
    }
    EXPECT_EQ(log.containing("lost the connection to the MQTT broker"), 1u);
    EXPECT_EQ(log.containing("connected to the MQTT broker"), 2u);
}

} // namespace
} // namespace kelvane::test
