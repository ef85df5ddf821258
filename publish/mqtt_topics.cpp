#include "publish/mqtt_topics.h"

#include "measurement/image_items.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace kelvane::publish {

namespace {

bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Home Assistant's device classes for the quantities that have one; its units are those of the
// items (W, VA, var, V, A, Hz; the power factor as a plain ratio).
std::string_view deviceClass(std::string_view quantity) {
    struct Entry {
        std::string_view quantity;
        std::string_view deviceClass;
    };
    constexpr Entry kClasses[] = {
        {"voltage", "voltage"},
        {"current", "current"},
        {"frequency", "frequency"},
        {"active_power", "power"},
        {"apparent_power", "apparent_power"},
        {"reactive_power", "reactive_power"},
        {"power_factor", "power_factor"},
    };
    for (const Entry& entry : kClasses) {
        if (entry.quantity == quantity) {
            return entry.deviceClass;
        }
    }
    return {};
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
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        if (user.find(':') != std::string_view::npos) {
            error = std::string("a password does not belong in the MQTT URL (anyone on the "
                                "machine can read a command line): set ") +
                    kMqttPasswordVariable + " or a password_file in the config";
            return std::nullopt;
        }
        if (user.empty()) {
            error = "the MQTT URL has an empty user name before '@'";
            return std::nullopt;
        }
        for (const char c : user) {
            if (std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == '/') {
                error = "the MQTT user name holds a character that cannot be part of it";
                return std::nullopt;
            }
        }
        endpoint.user = std::string(user);
        rest = rest.substr(at + 1);
    }
    std::string_view afterHost;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "the MQTT URL's IPv6 address lacks its closing ']'";
            return std::nullopt;
        }
        endpoint.host = std::string(rest.substr(1, close - 1));
        afterHost = rest.substr(close + 1);
        for (const char c : endpoint.host) {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
                error = "the MQTT URL's address in brackets is no IPv6 address";
                return std::nullopt;
            }
        }
    } else {
        const std::size_t colon = rest.find(':');
        endpoint.host = std::string(rest.substr(0, colon));
        afterHost = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        for (const char c : endpoint.host) {
            if (!hostCharacter(c)) {
                error = "the MQTT URL may hold only [USER@]HOST[:PORT], and '" + endpoint.host +
                        "' is no host name";
                return std::nullopt;
            }
        }
    }
    if (endpoint.host.empty()) {
        error = "the MQTT URL names no host";
        return std::nullopt;
    }
    if (!afterHost.empty()) {
        std::uint32_t port = 0;
        const std::string_view digits = afterHost.substr(1);
        for (const char c : digits) {
            if (c < '0' || c > '9' || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (afterHost.front() != ':' || port == 0 || port > 65535) {
            error = "the MQTT URL's port must be a number from 1 to 65535, after the host's ':'";
            return std::nullopt;
        }
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    return endpoint;
}

std::string endpointText(const MqttEndpoint& endpoint) {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::string mqttPrefixError(std::string_view prefix) {
    if (prefix.empty()) {
        return "the MQTT prefix is empty";
    }
    if (prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
        return "the MQTT prefix may not hold the wildcards + and # (nor NUL)";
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

std::vector<MqttMessage> homeAssistantDiscovery(std::string_view prefix, std::string_view analyzer,
                                                std::string_view version) {
    using Json = nlohmann::ordered_json;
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
        if (const std::string_view cls = deviceClass(item.quantity); !cls.empty()) {
            config["device_class"] = cls;
        }
        config["state_class"] = "measurement";
        config["device"] = device;
        config["availability"] = availability;
        config["availability_mode"] = "all";
        messages.push_back({std::string(kHomeAssistantPrefix) + "/sensor/" +
                                objectId(analyzer, item.name) + "/config",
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
            messages.push_back({std::string(kHomeAssistantPrefix) + "/sensor/" +
                                    objectId(analyzer, item) + "/config",
                                config.dump()});
        }
    }
    return messages;
}

} // namespace kelvane::publish
