#include "publish/mqtt_topics.h"

#include "measurement/image_items.h"
#include "publish/url_authority.h"
#include "recording/freshness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kelvane::publish {

namespace {

// How Home Assistant shows each quantity: its device class where it has one (its units are those
// of the items: W, VA, var, V, A, Hz; the power factor as a plain ratio) and the decimals worth
// showing of the analyzer's values.
struct QuantityPresentation {
    std::string_view quantity;
    std::string_view deviceClass; // empty: none
    int displayPrecision;
};

constexpr QuantityPresentation kPresentations[] = {
    {"voltage", "voltage", 1},
    {"current", "current", 2},
    {"frequency", "frequency", 2},
    {"active_power", "power", 0},
    {"apparent_power", "apparent_power", 0},
    {"reactive_power", "reactive_power", 0},
    {"power_factor", "power_factor", 2},
    {"tan_phi", "", 2},
    {"distortion", "", 1},
};

const QuantityPresentation* presentation(std::string_view quantity) {
    for (const QuantityPresentation& entry : kPresentations) {
        if (entry.quantity == quantity) {
            return &entry;
        }
    }
    return nullptr;
}

// "Active power mean L1", "Current N", "Frequency".
std::string entityName(const ImageItem& item) {
    std::string name(item.quantity);
    for (char& c : name) {
        c = c == '_' ? ' ' : c;
    }
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (!item.stat.empty()) {
        name += " " + std::string(item.stat);
    }
    if (!item.phase.empty()) {
        std::string phase(item.phase);
        if (phase != "sum") {
            for (char& c : phase) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        name += " " + phase;
    }
    return name;
}

// Home Assistant takes only letters, digits, '_' and '-' in a discovery topic's object id.
std::string objectId(std::string_view analyzer, std::string_view item) {
    std::string id = "kelvane_" + std::string(analyzer) + "_" + std::string(item);
    for (char& c : id) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') {
            c = '_';
        }
    }
    return id;
}

} // namespace

std::optional<MqttEndpoint> parseMqttUrl(std::string_view text, std::string& error) {
    MqttEndpoint endpoint;
    std::string_view rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        if (!kMqttTlsBuilt) {
            error = "mqtts:// is not available in the Windows build: its MQTT client library is "
                    "built without TLS (plain mqtt:// works; for TLS publish from the Linux "
                    "build or through a TLS tunnel to the broker)";
            return std::nullopt;
        }
        rest = text.substr(8);
        endpoint.tls = true;
        endpoint.port = kMqttTlsPort;
    } else {
        error = "the MQTT broker must be given as mqtt://[USER@]HOST[:PORT] or mqtts://...";
        return std::nullopt;
    }
    const UrlForm form{"MQTT", "[USER@]HOST[:PORT]",
                       std::string("set ") + kMqttPasswordVariable +
                           " or a password_file in the config"};
    const std::optional<UrlAuthority> authority = parseUrlAuthority(rest, form, error);
    if (!authority) {
        return std::nullopt;
    }
    endpoint.user = authority->user;
    endpoint.host = authority->host;
    endpoint.port = authority->port.value_or(endpoint.port);
    return endpoint;
}

std::string endpointText(const MqttEndpoint& endpoint) {
    return authorityText(endpoint.host, endpoint.port);
}

std::string mqttPrefixError(std::string_view prefix) {
    if (prefix.empty()) {
        return "the MQTT prefix is empty";
    }
    if (prefix.size() > kMaxMqttPrefixBytes) {
        return "the MQTT prefix is longer than " + std::to_string(kMaxMqttPrefixBytes) + " bytes";
    }
    if (prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
        return "the MQTT prefix may not hold the wildcards + and # (nor NUL)";
    }
    if (std::any_of(prefix.begin(), prefix.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return "the MQTT prefix may not hold control characters";
    }
    if (prefix.front() == '$') {
        return "the MQTT prefix may not begin with '$', which the broker keeps for itself";
    }
    if (prefix.front() == '/' || prefix.back() == '/') {
        return "the MQTT prefix may not begin or end with '/'";
    }
    // Home Assistant's own status and the discovery configs live under its prefix; retained
    // online/offline there would speak for Home Assistant itself.
    if (prefix == kHomeAssistantPrefix ||
        (prefix.starts_with(kHomeAssistantPrefix) && prefix[kHomeAssistantPrefix.size()] == '/')) {
        return "the MQTT prefix may not be or lie inside Home Assistant's discovery prefix '" +
               std::string(kHomeAssistantPrefix) + "'";
    }
    return {};
}

std::string statusTopic(std::string_view prefix) {
    return std::string(prefix) + "/status";
}

std::string stateTopic(std::string_view prefix, std::string_view analyzer) {
    return std::string(prefix) + "/" + std::string(analyzer) + "/state";
}

std::string availabilityTopic(std::string_view prefix, std::string_view analyzer) {
    return std::string(prefix) + "/" + std::string(analyzer) + "/availability";
}

std::string withEnergy(std::string_view payload, const EnergyWattHours& energy) {
    using Json = nlohmann::ordered_json;
    Json importWh = Json::object();
    Json exportWh = Json::object();
    for (std::size_t i = 0; i < kPhaseChannels.size(); ++i) {
        importWh[std::string(kPhaseChannels[i])] = energy.importWh[i];
        exportWh[std::string(kPhaseChannels[i])] = energy.exportWh[i];
    }
    std::string text(payload.substr(0, payload.rfind('}')));
    return text + ",\"energy\":" + Json{{"import_wh", importWh}, {"export_wh", exportWh}}.dump() +
           "}";
}

bool enabledByDefault(std::string_view item) {
    return std::find(kEnabledByDefault.begin(), kEnabledByDefault.end(), item) !=
           kEnabledByDefault.end();
}

std::string discoveryConfigTopic(std::string_view analyzer, std::string_view item) {
    return std::string(kHomeAssistantPrefix) + "/sensor/" + objectId(analyzer, item) + "/config";
}

bool isStrayDiscoveryConfig(std::string_view prefix, std::span<const std::string> current,
                            std::string_view topic, std::string_view payload) {
    const std::string_view head = "homeassistant/sensor/kelvane_";
    if (payload.empty() || topic.substr(0, head.size()) != head ||
        std::find(current.begin(), current.end(), topic) != current.end()) {
        return false;
    }
    const auto config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object() || !config.contains("state_topic") ||
        !config["state_topic"].is_string()) {
        return false;
    }
    // Ours when it reads a state topic under our prefix: another agent with a prefix of its own
    // keeps its configs.
    const std::string stateTopic = config["state_topic"];
    const std::string ours = std::string(prefix) + "/";
    const std::string_view tail = "/state";
    return stateTopic.size() > ours.size() + tail.size() && stateTopic.rfind(ours, 0) == 0 &&
           stateTopic.compare(stateTopic.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<MqttMessage> homeAssistantDiscovery(std::string_view prefix, std::string_view analyzer,
                                                std::string_view version,
                                                std::chrono::milliseconds interval) {
    using Json = nlohmann::ordered_json;
    // The freshness window of readouts no longer than the interval (their duration is not
    // known before the first).
    const auto expireAfter = static_cast<std::int64_t>(std::ceil(
        static_cast<double>(
            recording::freshnessWindow(static_cast<double>(interval.count()) / 1000.0, 0).count()) /
        1000.0));
    const Json device = {
        {"identifiers", Json::array({"kelvane_" + std::string(analyzer)})},
        {"name", analyzer},
        {"model", "three-phase energy analyzer"},
        {"sw_version", version},
    };
    const Json availability = Json::array({
        {{"topic", statusTopic(prefix)}},
        {{"topic", availabilityTopic(prefix, analyzer)}},
    });
    std::vector<MqttMessage> messages;
    for (const ImageItem& item : imageItems()) {
        if (!item.measured) {
            continue;
        }
        Json config = {
            {"name", entityName(item)},
            {"unique_id", "kelvane_" + std::string(analyzer) + "_" + item.name},
            {"state_topic", stateTopic(prefix, analyzer)},
            // Subscripts, not dots: value_json.items would be the mapping's items method.
            {"value_template", "{{ value_json['items']['" + item.name + "']['value'] }}"},
        };
        if (!item.unit.empty()) {
            config["unit_of_measurement"] = item.unit;
        }
        const QuantityPresentation* shown = presentation(item.quantity);
        if (shown != nullptr && !shown->deviceClass.empty()) {
            config["device_class"] = shown->deviceClass;
        }
        if (shown != nullptr) {
            config["suggested_display_precision"] = shown->displayPrecision;
        }
        config["state_class"] = "measurement";
        // The rest is offered, not shown: 70 entities per analyzer would bury the few that
        // people watch.
        if (!enabledByDefault(item.name)) {
            config["enabled_by_default"] = false;
        }
        // Unknown once the readouts are no longer fresh, as the agent's own rule says.
        config["expire_after"] = expireAfter;
        config["device"] = device;
        config["availability"] = availability;
        config["availability_mode"] = "all";
        messages.push_back({discoveryConfigTopic(analyzer, item.name),
                            config.dump(-1, ' ', false, Json::error_handler_t::replace)});
    }
    // The estimated energy, for Home Assistant's energy dashboard: a counter that only grows
    // (total_increasing), in kWh; the sum channel's on by default, the phases' offered.
    for (const bool imported : {true, false}) {
        const std::string direction = imported ? "import" : "export";
        for (const std::string_view phase : kPhaseChannels) {
            const std::string item = "active_energy_" + direction + "_" + std::string(phase);
            std::string phaseName(phase);
            if (phase != "sum") {
                for (char& c : phaseName) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
            }
            Json config = {
                {"name", "Active energy " + direction + " " + phaseName},
                {"unique_id", "kelvane_" + std::string(analyzer) + "_" + item},
                {"state_topic", stateTopic(prefix, analyzer)},
                {"value_template", "{{ value_json['energy']['" + direction + "_wh']['" +
                                       std::string(phase) + "'] / 1000 }}"},
                {"unit_of_measurement", "kWh"},
                {"device_class", "energy"},
                {"state_class", "total_increasing"},
                {"enabled_by_default", phase == "sum"},
                {"device", device},
                {"availability", availability},
                {"availability_mode", "all"},
            };
            messages.push_back({discoveryConfigTopic(analyzer, item), config.dump()});
        }
    }
    return messages;
}

} // namespace kelvane::publish
