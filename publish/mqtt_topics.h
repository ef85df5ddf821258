// What the agent publishes over MQTT and where: the broker's address as a URL, the topic names,
// the payloads of availability and status, and Home Assistant's discovery configs. Portable (no
// network code), so that every build reads the same options.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::publish {

inline constexpr std::string_view kDefaultMqttPrefix = "kelvane";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kHomeAssistantPrefix = "homeassistant";
inline constexpr std::string_view kHomeAssistantStatusTopic = "homeassistant/status";
// The only way a password reaches the agent besides a password file: never the command line,
// where every user of the machine could read it.
inline constexpr const char* kMqttPasswordVariable = "KELVANE_MQTT_PASSWORD";

// Whether this build's MQTT client speaks TLS: the Windows build's libmosquitto is built without
// it (cmake/mosquitto_windows.cmake), so mqtts:// is refused there.
#ifndef KELVANE_MQTT_TLS
#define KELVANE_MQTT_TLS 1
#endif
inline constexpr bool kMqttTlsBuilt = KELVANE_MQTT_TLS != 0;

inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr std::uint16_t kMqttTlsPort = 8883;

struct MqttEndpoint {
    bool tls = false;
    std::string user; // empty: no login
    std::string host;
    std::uint16_t port = kMqttPort;
};

// mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]; HOST a name, an IPv4 address or an
// IPv6 address in brackets. Nothing when malformed, or mqtts:// where the build has no TLS, with
// error saying why; a password in the URL is refused without repeating it.
std::optional<MqttEndpoint> parseMqttUrl(std::string_view text, std::string& error);
// The endpoint as people read it: host:port (with [] around an IPv6 address).
std::string endpointText(const MqttEndpoint& endpoint);

// A prefix leads every topic, and a topic is at most 65535 bytes: this leaves room for the
// analyzer's name and Home Assistant's topics with any prefix taken.
inline constexpr std::size_t kMaxMqttPrefixBytes = 256;
// Empty when prefix can lead every topic: 1 to kMaxMqttPrefixBytes bytes, no wildcard (+ #), no
// NUL nor other control character,
// no leading '$' (reserved for the broker), no leading or trailing '/', and neither the
// discovery prefix itself nor a topic under it.
std::string mqttPrefixError(std::string_view prefix);

std::string statusTopic(std::string_view prefix);
std::string stateTopic(std::string_view prefix, std::string_view analyzer);
std::string availabilityTopic(std::string_view prefix, std::string_view analyzer);
std::string diagnosticsTopic(std::string_view prefix, std::string_view analyzer);
// Where the agents connected under one prefix hear of each other (never retained).
std::string agentTopic(std::string_view prefix);

// An agent's word on the agent topic: who it is, since when it runs, and whether it publishes
// under the prefix already.
struct AgentClaim {
    std::string id;
    std::int64_t sinceMs = 0;
    bool publishing = false;
};
std::string agentClaimPayload(const AgentClaim& claim);
std::optional<AgentClaim> parseAgentClaim(std::string_view payload);
// Whether ours gives the prefix up to theirs: one prefix has one agent (its status topic and
// its stray configs are one agent's), and the one that publishes already keeps it; of two that
// do not yet (or both do), the one that started first.
bool yieldsTo(const AgentClaim& ours, const AgentClaim& theirs);

// The reading of an analyzer as its diagnostic entities show it.
struct ReadoutDiagnostics {
    std::optional<std::chrono::system_clock::time_point> lastReadout; // start of the last whole
    std::optional<std::uint32_t> readoutMs;                           // its duration
    std::uint64_t readoutsOk = 0;
    std::uint64_t readoutsFailed = 0;
};
// {"last_readout": ISO time or null, "readout_ms": n or null, "readouts_ok": n,
// "readouts_failed": n}
std::string diagnosticsPayload(const ReadoutDiagnostics& diagnostics);

struct MqttMessage {
    std::string topic;
    std::string payload;
};

// The agent's energy counters in Wh for kPhaseChannels, as a state payload carries them.
struct EnergyWattHours {
    std::array<double, 4> importWh{};
    std::array<double, 4> exportWh{};
};
// The state payload (a JSON object) with "energy": {"import_wh": {"l1": ..., "sum": ...},
// "export_wh": {...}} added at its end.
std::string withEnergy(std::string_view payload, const EnergyWattHours& energy);

// The measured items whose entities Home Assistant shows from the start: the phase voltages and
// currents, the instantaneous active power, the power factor of the sum and the frequency (with
// the energy counters of the sum and the three diagnostics, 18 an analyzer). The others are
// offered disabled.
inline constexpr std::array<std::string_view, 13> kEnabledByDefault = {
    "voltage_l1",
    "voltage_l2",
    "voltage_l3",
    "current_l1",
    "current_l2",
    "current_l3",
    "current_n",
    "active_power_inst_l1",
    "active_power_inst_l2",
    "active_power_inst_l3",
    "active_power_inst_sum",
    "power_factor_inst_sum",
    "frequency",
};
bool enabledByDefault(std::string_view item);

// homeassistant/sensor/kelvane_<analyzer>_<item>/config.
std::string discoveryConfigTopic(std::string_view analyzer, std::string_view item);

// One retained sensor config per measured item of the analyzer, on
// homeassistant/sensor/kelvane_<analyzer>_<item>/config, reading its value from the state topic;
// one per energy counter (active_energy_import_sum, ..._l1, active_energy_export_...) in kWh
// for Home Assistant's energy dashboard, those of the phases disabled until a user enables them;
// and three diagnostic ones (last_readout, readouts_failed, readout_duration) from the
// diagnostics topic. The measurements become unknown once the readouts at interval are no longer
// fresh and unavailable with the analyzer; the energy and the diagnostics keep their last value
// while the agent runs. The device links to dashboardUrl when one is given.
std::vector<MqttMessage> homeAssistantDiscovery(std::string_view prefix, std::string_view analyzer,
                                                std::string_view version,
                                                std::chrono::milliseconds interval,
                                                std::string_view dashboardUrl = {});

// The filter under which the retained discovery configs of earlier runs are found.
inline constexpr std::string_view kDiscoveryConfigFilter = "homeassistant/sensor/+/config";
// The analyzer of a retained config found there that this agent published once (a kelvane_
// object id, a state topic exactly PREFIX/NAME/state with NAME an analyzer name) for a sensor it
// no longer has (not among current), so that it is to be cleared; nothing for any other config
// (another prefix's, one below this prefix such as PREFIX/north/NAME/state, one cleared already).
std::optional<std::string> strayConfigAnalyzer(std::string_view prefix,
                                               std::span<const std::string> current,
                                               std::string_view topic, std::string_view payload);

} // namespace kelvane::publish
