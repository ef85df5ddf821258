/*
 * Builds and reads the topic names and payloads that the publisher exchanges with the broker, and
 * checks the broker URL and topic prefix; nothing here connects, sends or keeps state between
 * calls. A prefix that passed mqttPrefixError is joined with an analyzer's name into topics, and
 * homeAssistantDiscovery writes those topics into the configs that tell Home Assistant where to
 * read. The value templates in those configs name JSON keys that the payload builders must write,
 * so key and template change together. Agent claims travel as JSON between agents and are compared
 * by yieldsTo, while strayConfigAnalyzer takes a received config apart again to find the analyzer
 * it was made for.
 */
#include "publish/mqtt_topics.h"

#include "agent/whole_readout.h"
#include "measurement/image_items.h"
#include "publish/url_authority.h"
#include "recording/formats.h"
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
    // Decimals for display only; the published value keeps its own precision.
    int displayPrecision;
};

// Looked up by the quantity of an image item. One that is not listed still gets its discovery
// config, but without device class and precision; an empty class, as for tan_phi, leaves out the
// class alone.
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

// kWh to the watt-hour.
constexpr int kEnergyDisplayPrecision = 3;

// A row becomes one discovery config. The item names the entity in its topic and unique_id and
// need not be a payload key: readout_duration reads readout_ms. The key is named in valueTemplate
// and must be one that diagnosticsPayload writes.
struct DiagnosticEntity {
    std::string_view item;
    std::string_view name;
    std::string_view valueTemplate; // "None" is Home Assistant's word for unknown
    std::string_view deviceClass;   // empty: none
    std::string_view unit;
    std::string_view stateClass;
    int displayPrecision; // -1: none
};

// Before the first whole readout last_readout and readout_ms are null in the payload, so their
// templates have to yield None; dividing null would fail in the template. A readout_ms of 2350
// shows as 2.35 s.
constexpr DiagnosticEntity kDiagnosticEntities[] = {
    {"last_readout", "Last whole readout", "{{ value_json['last_readout'] or None }}", "timestamp",
     "", "", -1},
    {"readouts_failed", "Failed readouts", "{{ value_json['readouts_failed'] }}", "", "",
     "total_increasing", 0},
    {"readout_duration", "Readout duration",
     "{{ value_json['readout_ms'] / 1000 if value_json['readout_ms'] is number else None }}",
     "duration", "s", "measurement", 2},
};

// The pointer leads into the constant table, so it stays valid; nullptr means that the quantity
// has no row, which callers must check.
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
    // The quantity active_power with the statistic mean and the phase l1 becomes "active power",
    // then "Active power", "Active power mean" and "Active power mean L1". An empty statistic or
    // phase adds nothing, not even a space.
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
        // The sum channel is a word and stays in lower case; the other phase names are labels and
        // are put in capitals.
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
    // The item active_power_l1 of an analyzer named hall-2 gives kelvane_hall-2_active_power_l1.
    // Only topics use this form; the unique_id in the configs keeps the analyzer's name unchanged.
    std::string id = "kelvane_" + std::string(analyzer) + "_" + std::string(item);
    for (char& c : id) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') {
            c = '_';
        }
    }
    return id;
}

} // namespace

// The scheme decides on TLS and the default port, then parseUrlAuthority splits what follows it.
// Schemes match in lower case only. Nothing is returned when the scheme is unknown, TLS is not
// built in or the authority does not parse.
std::optional<MqttEndpoint> parseMqttUrl(std::string_view text, std::string& error) {
    MqttEndpoint endpoint;
    std::string_view rest;
    // rfind with position 0 tests only the start of the text. The two schemes differ at their
    // fifth character, so neither test can take the other's URL.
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
        // Set before the authority is read, because the port already in endpoint is the fallback
        // when the URL names none.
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

// Takes only host and port, so the user name does not reach the text.
std::string endpointText(const MqttEndpoint& endpoint) {
    return authorityText(endpoint.host, endpoint.port);
}

// Returns the message for the first rule broken, or an empty string when the prefix is fine. The
// test for emptiness has to stay first: front() and back() further down need at least one
// character.
std::string mqttPrefixError(std::string_view prefix) {
    if (prefix.empty()) {
        return "the MQTT prefix is empty";
    }
    if (prefix.size() > kMaxMqttPrefixBytes) {
        return "the MQTT prefix is longer than " + std::to_string(kMaxMqttPrefixBytes) + " bytes";
    }
    // The length 3 is given because the NUL would otherwise end the literal and drop out of the
    // search.
    if (prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
        return "the MQTT prefix may not hold the wildcards + and # (nor NUL)";
    }
    // The cast keeps the bytes of UTF-8 letters, 0x80 and above, from counting as negative and so
    // as control characters.
    if (std::any_of(prefix.begin(), prefix.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return "the MQTT prefix may not hold control characters";
    }
    if (prefix.front() == '$') {
        return "the MQTT prefix may not begin with '$', which the broker keeps for itself";
    }
    // The topic builders add their own '/', so a prefix "site/" would give "site//status", with an
    // empty level in it.
    if (prefix.front() == '/' || prefix.back() == '/') {
        return "the MQTT prefix may not begin or end with '/'";
    }
    // Home Assistant's own status and the discovery configs live under its prefix; retained
    // online/offline there would speak for Home Assistant itself.
    if (prefix == kHomeAssistantPrefix ||
        (prefix.starts_with(kHomeAssistantPrefix) && prefix[kHomeAssistantPrefix.size()] == '/')) {
        // The character after the prefix decides, so a name that merely begins with the same
        // letters is allowed. Reading it is in range: a prefix that starts with Home Assistant's
        // but is not equal to it is at least one character longer.
        return "the MQTT prefix may not be or lie inside Home Assistant's discovery prefix '" +
               std::string(kHomeAssistantPrefix) + "'";
    }
    return {};
}

std::string statusTopic(std::string_view prefix) {
    return std::string(prefix) + "/status";
}

// strayConfigAnalyzer takes this exact shape apart to recover the analyzer's name, so a change
// here must be made there too.
std::string stateTopic(std::string_view prefix, std::string_view analyzer) {
    return std::string(prefix) + "/" + std::string(analyzer) + "/state";
}

std::string availabilityTopic(std::string_view prefix, std::string_view analyzer) {
    return std::string(prefix) + "/" + std::string(analyzer) + "/availability";
}

std::string diagnosticsTopic(std::string_view prefix, std::string_view analyzer) {
    return std::string(prefix) + "/" + std::string(analyzer) + "/diagnostics";
}

std::string agentTopic(std::string_view prefix) {
    return std::string(prefix) + "/agent";
}

// Bytes in the id that are not valid UTF-8 are replaced; by default dump would throw on them.
// parseAgentClaim expects these three keys with these types.
std::string agentClaimPayload(const AgentClaim& claim) {
    return nlohmann::json{
        {"id", claim.id}, {"since_ms", claim.sinceMs}, {"publishing", claim.publishing}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing without exceptions turns malformed or empty text into a value that is no object, which
// returns nothing like a missing key or a wrong type. Each contains must come before its
// subscript, since a const JSON object may not be subscripted with an absent key. Further keys are
// ignored.
std::optional<AgentClaim> parseAgentClaim(std::string_view payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object() || !json.contains("id") || !json["id"].is_string() ||
        !json.contains("since_ms") || !json["since_ms"].is_number_integer() ||
        !json.contains("publishing") || !json["publishing"].is_boolean()) {
        return std::nullopt;
    }
    return AgentClaim{json["id"], json["since_ms"], json["publishing"]};
}

// Both agents run this with the arguments swapped, and as long as their ids differ exactly one of
// them yields. An agent already publishing wins even over an older one; between equals the smaller
// since_ms wins, so 2000 yields to 1000; the id settles a tie. Identical claims yield to nobody.
bool yieldsTo(const AgentClaim& ours, const AgentClaim& theirs) {
    if (ours.publishing != theirs.publishing) {
        return theirs.publishing;
    }
    if (ours.sinceMs != theirs.sinceMs) {
        return theirs.sinceMs < ours.sinceMs;
    }
    return theirs.id < ours.id;
}

// A time or duration not yet known is written as null, not left out, so the keys are present in
// every payload and the templates can test them.
std::string diagnosticsPayload(const ReadoutDiagnostics& diagnostics) {
    nlohmann::ordered_json json;
    json["last_readout"] =
        diagnostics.lastReadout
            ? nlohmann::ordered_json(recording::isoTimestamp(*diagnostics.lastReadout))
            : nlohmann::ordered_json();
    json["readout_ms"] = diagnostics.readoutMs ? nlohmann::ordered_json(*diagnostics.readoutMs)
                                               : nlohmann::ordered_json();
    json["readouts_ok"] = diagnostics.readoutsOk;
    json["readouts_failed"] = diagnostics.readoutsFailed;
    return json.dump();
}

// Splices the counters into the finished text without parsing it again: {"a":1} becomes
// {"a":1,"energy":{...}}. The payload must be a JSON object with at least one member, because a
// comma is put before the new key.
std::string withEnergy(std::string_view payload, const EnergyWattHours& energy) {
    using Json = nlohmann::ordered_json;
    Json importWh = Json::object();
    Json exportWh = Json::object();
    // The index ties a channel's name to its counter, so the energy arrays must follow the order
    // of kPhaseChannels.
    for (std::size_t i = 0; i < kPhaseChannels.size(); ++i) {
        importWh[std::string(kPhaseChannels[i])] = energy.importWh[i];
        exportWh[std::string(kPhaseChannels[i])] = energy.exportWh[i];
    }
    // The last brace closes the outer object; it is cut off here together with anything after it,
    // and put back behind the energy.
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

// Returns the name of the analyzer a received config was published for, when that config is ours
// by its state_topic but its topic is not among the current ones. An empty payload is a config
// already cleared and is passed over.
std::optional<std::string> strayConfigAnalyzer(std::string_view prefix,
                                               std::span<const std::string> current,
                                               std::string_view topic, std::string_view payload) {
    // Must equal the start of what discoveryConfigTopic builds from kHomeAssistantPrefix and
    // objectId; otherwise no stray config would be recognised.
    const std::string_view head = "homeassistant/sensor/kelvane_";
    if (payload.empty() || topic.substr(0, head.size()) != head ||
        std::find(current.begin(), current.end(), topic) != current.end()) {
        return std::nullopt;
    }
    const auto config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object() || !config.contains("state_topic") ||
        !config["state_topic"].is_string()) {
        return std::nullopt;
    }
    // Ours when it reads exactly PREFIX/NAME/state: an agent whose prefix lies below ours
    // (PREFIX/north) keeps its configs, as does one with a prefix elsewhere.
    const std::string stateTopic = config["state_topic"];
    const std::string ours = std::string(prefix) + "/";
    const std::string_view tail = "/state";
    // The length test must come first, and with <=. With the prefix "kelvane", the topic
    // "kelvane/state" (13 characters) passes both other tests by sharing its slash, and 13 - 8 - 6
    // would wrap around below. At exactly 14, "kelvane//state", the name would be empty.
    if (stateTopic.size() <= ours.size() + tail.size() || !stateTopic.starts_with(ours) ||
        !stateTopic.ends_with(tail)) {
        return std::nullopt;
    }
    std::string name =
        stateTopic.substr(ours.size(), stateTopic.size() - ours.size() - tail.size());
    // For PREFIX/north/hall/state the name cut out is "north/hall", which has passed the tests so
    // far; keeping another agent's config rests on this check.
    if (!agent::isAnalyzerName(name)) {
        return std::nullopt;
    }
    return name;
}

// Returns one config message for each measured item, then the energy counters, then the
// diagnostics. It depends on its arguments and the fixed tables alone, so the same options give
// the same topics each time.
std::vector<MqttMessage> homeAssistantDiscovery(std::string_view prefix, std::string_view analyzer,
                                                std::string_view version,
                                                std::chrono::milliseconds interval,
                                                std::string_view dashboardUrl) {
    using Json = nlohmann::ordered_json;
    // The freshness window of readouts no longer than the interval (their duration is not
    // known before the first).
    const auto expireAfter = static_cast<std::int64_t>(std::ceil(
        static_cast<double>(
            recording::freshnessWindow(static_cast<double>(interval.count()) / 1000.0, 0).count()) /
        1000.0));
    // Repeated in each config of the analyzer: Home Assistant groups entities into one device by
    // the shared identifier.
    Json device = {
        {"identifiers", Json::array({"kelvane_" + std::string(analyzer)})},
        {"name", analyzer},
        {"model", "three-phase energy analyzer"},
        {"sw_version", version},
    };
    if (!dashboardUrl.empty()) {
        device["configuration_url"] = dashboardUrl;
    }
    // Who published the config, as Home Assistant's MQTT info shows it.
    const Json origin = {{"name", "Kelvane"}, {"sw_version", version}};
    const Json availability = Json::array({
        {{"topic", statusTopic(prefix)}},
        {{"topic", availabilityTopic(prefix, analyzer)}},
    });
    // What stays meaningful while the analyzer is away (the energy counted, when it was last
    // read): available while the agent runs, with its last value.
    const Json agentAvailability = Json::array({{{"topic", statusTopic(prefix)}}});
    std::vector<MqttMessage> messages;
    for (const ImageItem& item : imageItems()) {
        if (!item.measured) {
            continue;
        }
        // Home Assistant recognises an entity by its unique_id, so a changed form would make it a
        // new entity and leave the old one behind.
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
            // Written only when false, since Home Assistant enables an entity by default.
            config["enabled_by_default"] = false;
        }
        // Unknown once the readouts are no longer fresh, as the agent's own rule says.
        config["expire_after"] = expireAfter;
        config["device"] = device;
        config["origin"] = origin;
        config["availability"] = availability;
        // Both the agent and the analyzer must be online. Without this, Home Assistant goes by
        // whichever of the two topics spoke last.
        config["availability_mode"] = "all";
        messages.push_back({discoveryConfigTopic(analyzer, item.name),
                            config.dump(-1, ' ', false, Json::error_handler_t::replace)});
    }
    // The estimated energy, for Home Assistant's energy dashboard: a counter that only grows
    // (total_increasing), in kWh; the sum channel's on by default, the phases' offered.
    for (const bool imported : {true, false}) {
        // The direction also forms the payload key, import_wh or export_wh, which withEnergy
        // writes.
        const std::string direction = imported ? "import" : "export";
        for (const std::string_view phase : kPhaseChannels) {
            const std::string item = "active_energy_" + direction + "_" + std::string(phase);
            std::string phaseName(phase);
            if (phase != "sum") {
                for (char& c : phaseName) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
            }
            // There is no expire_after here, unlike for the measured items, so the last count
            // stays while readouts fail. The payload counts watt-hours: 12345 shows as 12.345 kWh.
            Json config = {
                {"name", "Active energy " + direction + " " + phaseName},
                {"unique_id", "kelvane_" + std::string(analyzer) + "_" + item},
                {"state_topic", stateTopic(prefix, analyzer)},
                {"value_template", "{{ value_json['energy']['" + direction + "_wh']['" +
                                       std::string(phase) + "'] / 1000 }}"},
                {"unit_of_measurement", "kWh"},
                {"device_class", "energy"},
                {"state_class", "total_increasing"},
                {"suggested_display_precision", kEnergyDisplayPrecision},
                {"enabled_by_default", phase == "sum"},
                {"device", device},
                {"origin", origin},
                {"availability", agentAvailability},
            };
            messages.push_back({discoveryConfigTopic(analyzer, item), config.dump()});
        }
    }
    // The reading itself, on the device's page among its diagnostics: when the last whole
    // readout began (shown as its age), the failed readouts since the agent started, and how
    // long the last whole readout took.
    for (const DiagnosticEntity& entity : kDiagnosticEntities) {
        // These entities read the diagnostics topic, not the state topic, so failed readouts can
        // show there too.
        Json config = {
            {"name", entity.name},
            {"unique_id", "kelvane_" + std::string(analyzer) + "_" + std::string(entity.item)},
            {"state_topic", diagnosticsTopic(prefix, analyzer)},
            {"value_template", entity.valueTemplate},
            {"entity_category", "diagnostic"},
        };
        if (!entity.deviceClass.empty()) {
            config["device_class"] = entity.deviceClass;
        }
        if (!entity.unit.empty()) {
            config["unit_of_measurement"] = entity.unit;
        }
        if (!entity.stateClass.empty()) {
            config["state_class"] = entity.stateClass;
        }
        // Zero is a real precision, for whole counts; only a negative value leaves the key out, as
        // for the timestamp.
        if (entity.displayPrecision >= 0) {
            config["suggested_display_precision"] = entity.displayPrecision;
        }
        config["device"] = device;
        config["origin"] = origin;
        config["availability"] = agentAvailability;
        messages.push_back({discoveryConfigTopic(analyzer, entity.item), config.dump()});
    }
    return messages;
}

} // namespace kelvane::publish
