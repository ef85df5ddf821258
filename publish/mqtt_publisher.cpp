#include "publish/mqtt_publisher.h"

#include "publish/mqtt_wait.h"
#include "publish/secret_file.h"
#include "recording/formats.h"
#include "recording/freshness.h"
#include "toolkit/small_file.h"
#include "toolkit/stop_signals.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvane::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Reconnecting: first after this, doubling up to the longest wait.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(250);
constexpr auto kLongestRetryWait = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 20;
constexpr int kQos = 1;
// How long after connecting the retained discovery configs of earlier runs are looked through:
// the broker sends them at once after the subscription.
constexpr auto kStrayScanWindow = std::chrono::seconds(3);
// How long after connecting another agent under the prefix has to answer before this one
// publishes; within the stray scan, so that no config is cleared before it is known to be ours.
constexpr auto kClaimWindow = std::chrono::seconds(1);
static_assert(kClaimWindow < kStrayScanWindow);
// How often an agent that gave way to another under its prefix asks again.
constexpr auto kRivalRetryWait = std::chrono::seconds(30);
// How long a clean stop may take to hand the last messages to the broker.
constexpr auto kStopPatience = std::chrono::seconds(1);
// The longest sleep of the thread when nothing is due: keep-alive and housekeeping.
constexpr int kIdlePollMs = 1000;
constexpr const char* kThreadName = "kelvane-mqtt";

// Shared by all calls of start(), so that several publishers in one process initialise
// libmosquitto once.
std::once_flag libraryReady;

// The TLS files are opened by libmosquitto by their paths: judged first as every file a user
// names is read, so that a FIFO or a device there is refused at once.
constexpr std::size_t kMaxTlsFileBytes = 1 << 20;

// One per publisher: a second one in the process (as in tests) would otherwise take the first's
// session over at the broker, and be taken for the same agent.
std::string clientId() {
    static std::atomic<unsigned> publishers{0};
    const unsigned number = ++publishers;
    return "kelvane-" + machineName() + "-" + std::to_string(processId()) +
           (number == 1 ? "" : "-" + std::to_string(number));
}

struct AnalyzerState {
    std::string state; // the latest state payload; empty before the first whole readout
    bool statePending = false;
    std::string diagnostics; // likewise, after the first readout
    bool diagnosticsPending = false;
    std::optional<Clock::time_point> lastReadoutEnd;
    std::chrono::milliseconds freshFor{0}; // after that end (recording::freshnessWindow)
    std::optional<bool> published;         // the availability the broker holds from this connection
};

// Idle: no attempt is running and nextAttempt says when one is due. Connecting: from
// attemptConnect until the broker accepts. Connected: from the accepting answer until
// connectionEnded, which leads back to Idle from either.
enum class Link : std::uint8_t { Idle, Connecting, Connected };

// The library's result codes as people read them.
std::string libraryText(int code) {
    struct Text {
        int code;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {MOSQ_ERR_NOMEM, "out of memory"},
        {MOSQ_ERR_PROTOCOL, "the broker broke the MQTT protocol"},
        {MOSQ_ERR_NO_CONN, "there is no connection"},
        {MOSQ_ERR_CONN_REFUSED, "the broker refused the connection"},
        {MOSQ_ERR_CONN_LOST, "the connection was closed"},
        {MOSQ_ERR_TLS, "the TLS handshake failed"},
        {MOSQ_ERR_TLS_HANDSHAKE, "the TLS handshake failed"},
        {MOSQ_ERR_KEEPALIVE, "the broker stopped answering"},
        {MOSQ_ERR_EAI, "the host name cannot be resolved"},
        {MOSQ_ERR_LOOKUP, "the host name cannot be resolved"},
        {MOSQ_ERR_MALFORMED_PACKET, "the broker sent a malformed packet"},
        {MOSQ_ERR_OVERSIZE_PACKET, "a packet was too large for the broker"},
        {MOSQ_ERR_TIMEOUT, "no answer in time"},
    };
    // For this code the cause is in errno, so the text has to be made before another call
    // overwrites it.
    if (code == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    for (const Text& entry : kTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "error " + std::to_string(code) + " of the MQTT library (" + mosquitto_strerror(code) +
           ")";
}

// The reasons of an MQTT 3.1.1 CONNACK that refuses.
std::string refusalText(int code) {
    // The codes are those of the CONNACK packet, not libmosquitto's own result codes, so they must
    // not be passed to libraryText.
    switch (code) {
    case 1:
        return "it does not take MQTT 3.1.1";
    case 2:
        return "it does not take the client id";
    case 3:
        return "the broker is unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorised (a wrong password, or a user it does not let in)";
    default:
        return "refusal code " + std::to_string(code);
    }
}

// The reason OpenSSL gave, from the library's log line "OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed"; empty for any other line.
std::string tlsReason(std::string_view line) {
    if (!line.starts_with("OpenSSL Error")) {
        return {};
    }
    // The text after the last colon is the reason: the line above yields "certificate verify
    // failed". cannotConnect searches this text for its hints.
    const std::size_t colon = line.rfind(':');
    return colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
}

} // namespace

struct MqttPublisher::Impl {
    MqttOptions options;
    std::string where; // host:port, for messages
    mosquitto* client = nullptr;
    std::unique_ptr<MqttWait> waiter;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // A copy of link == Connected for connected(), which other threads may call while link itself
    // belongs to the publisher's thread.
    std::atomic<bool> isConnected{false};

    std::mutex mutex; // guards analyzers, which the agent's threads update
    std::map<std::string, AnalyzerState, std::less<>> analyzers;

    // The rest belongs to the publisher's thread (libmosquitto's callbacks run on it as well).
    Link link = Link::Idle;
    bool linkEnded = false;
    Clock::time_point nextAttempt{};
    std::chrono::milliseconds retryWait = kFirstRetryWait;
    Clock::time_point connectStarted{};
    std::string tlsFailure;           // what OpenSSL said in the current attempt
    std::string problem;              // why the last attempt or connection failed
    std::string problemLogged;        // the problem last told, so that retries do not repeat it
    std::string publishProblemLogged; // likewise for a message libmosquitto refused
    std::vector<std::string> discoveryTopics; // of the configured analyzers
    std::optional<Clock::time_point> strayScanEnds;
    std::vector<std::pair<std::string, std::string>> strays; // config topic, its analyzer

    // Telling apart the agents connected under one prefix (see AgentClaim).
    std::string agentId;
    std::int64_t sinceMs = 0;
    bool claimed = false; // publishing under the prefix on this connection
    std::optional<Clock::time_point> claimEnds;
    std::vector<std::string> answered; // the other agents answered on this connection
    bool gaveWay = false;
    std::string rivalLogged;

    // Runs once ~MqttPublisher has joined the thread, or when start() gives up before creating
    // one, so nothing else uses the client. It is null if start() failed before the client was
    // made.
    ~Impl() {
        if (client != nullptr) {
            mosquitto_destroy(client);
        }
    }

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    void wake() const { waiter->wake(); }

    // Hands a retained message to libmosquitto; false when it refused it (told once per kind
    // of failure), so that the caller keeps it pending and tries again on the next pass.
    bool publish(const std::string& topic, std::string_view payload, bool retain = true) {
        const int rc =
            mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), kQos, retain);
        if (rc == MOSQ_ERR_SUCCESS) {
            return true;
        }
        const std::string text =
            "cannot publish to " + topic + " on the MQTT broker " + where + ": " + libraryText(rc);
        if (text != publishProblemLogged) {
            log(text);
            publishProblemLogged = text;
        }
        return false;
    }

    void publishDiscovery() {
        if (!options.discovery) {
            return;
        }
        for (const std::string& name : options.analyzers) {
            for (const MqttMessage& message :
                 homeAssistantDiscovery(options.prefix, name, options.version, options.interval,
                                        options.dashboardUrl)) {
                publish(message.topic, message.payload);
            }
        }
    }

    // ---- libmosquitto's callbacks, on the publisher's thread ----

    void onConnect(int code) {
        if (code != 0) {
            problem = std::string("the MQTT broker ") + where + " refused the connection" +
                      (options.endpoint.user.empty() ? "" : " of user " + options.endpoint.user) +
                      ": " + refusalText(code);
            return; // the broker closes the connection; the thread retries after its wait
        }
        link = Link::Connected;
        isConnected = true;
        retryWait = kFirstRetryWait;
        problem.clear();
        problemLogged.clear();
        publishProblemLogged.clear();
        log("connected to the MQTT broker " + where);
        // The status too: another agent's last will (one that gave way, or died) must not leave
        // this one's offline.
        std::vector<std::string> filters = {agentTopic(options.prefix),
                                            statusTopic(options.prefix)};
        if (options.discovery) {
            // The configs of analyzers taken out of the configuration since an earlier run are
            // still retained: look for them, to clear them once the prefix is known to be ours.
            filters.emplace_back(kHomeAssistantStatusTopic);
            filters.emplace_back(kDiscoveryConfigFilter);
            strayScanEnds = Clock::now() + kStrayScanWindow;
            strays.clear();
        }
        for (const std::string& filter : filters) {
            if (const int rc = mosquitto_subscribe(client, nullptr, filter.c_str(), kQos);
                rc != MOSQ_ERR_SUCCESS) {
                log("cannot subscribe to " + filter + " on the MQTT broker " + where + ": " +
                    libraryText(rc));
            }
        }
        claimed = false;
        answered.clear();
        publish(agentTopic(options.prefix), agentClaimPayload(ownClaim()), false);
        claimEnds = Clock::now() + kClaimWindow;
    }

    AgentClaim ownClaim() const { return {agentId, sinceMs, claimed}; }

    // No other agent answered: the prefix is ours on this connection.
    void beginPublishing() {
        claimEnds.reset();
        claimed = true;
        publish(statusTopic(options.prefix), kOnline);
        publishDiscovery();
        // A fresh connection: every analyzer's availability and latest state once more.
        const std::lock_guard lock(mutex);
        for (auto& [name, analyzer] : analyzers) {
            analyzer.published.reset();
            analyzer.statePending = !analyzer.state.empty();
            analyzer.diagnosticsPending = !analyzer.diagnostics.empty();
        }
    }

    // Another agent spoke on the agent topic: answer it once, and give way when it keeps the
    // prefix. Giving way ends the connection cleanly, so that no last will sets the other
    // agent's status offline.
    void onClaim(std::string_view payload) {
        const std::optional<AgentClaim> theirs = parseAgentClaim(payload);
        if (!theirs || theirs->id == agentId) {
            return;
        }
        const AgentClaim ours = ownClaim();
        if (std::find(answered.begin(), answered.end(), theirs->id) == answered.end()) {
            answered.push_back(theirs->id);
            publish(agentTopic(options.prefix), agentClaimPayload(ours), false);
        }
        if (!yieldsTo(ours, *theirs)) {
            if (rivalLogged != theirs->id) {
                log("another agent (" + theirs->id + ") connected to the MQTT broker " + where +
                    " under the prefix '" + options.prefix +
                    "' and gives way to this one: give each agent a prefix of its own");
                rivalLogged = theirs->id;
            }
            return;
        }
        problem = "another agent (" + theirs->id + ") publishes under the MQTT prefix '" +
                  options.prefix + "' on the broker " + where +
                  ": this agent publishes nothing there while it does (give each agent a prefix " +
                  "of its own, --mqtt-prefix); asking again every " +
                  std::to_string(kRivalRetryWait.count()) + " s";
        gaveWay = true; // the thread disconnects, outside libmosquitto's callback
        claimed = false;
        claimEnds.reset();
        strayScanEnds.reset();
    }

    // DISCONNECT, written before the socket closes: the broker then sends no last will.
    void disconnectCleanly() {
        mosquitto_disconnect(client);
        const auto until = Clock::now() + kStopPatience;
        while (mosquitto_socket(client) >= 0 && mosquitto_want_write(client) &&
               Clock::now() < until) {
            waiter->wait(mosquitto_socket(client), true, 50);
            mosquitto_loop_write(client, 1);
        }
    }

    // link still has its old value here, which tells a lost connection from an attempt that never
    // succeeded. Code 0 is an end that this side asked for and gives no reason.
    void onDisconnect(int code) {
        linkEnded = true;
        if (code != 0 && problem.empty()) {
            problem = link == Link::Connected ? "lost the connection to the MQTT broker " + where +
                                                    ": " + libraryText(code)
                                              : cannotConnect(code);
        }
    }

    void onLog(int level, const char* text) {
        // The first OpenSSL reason of an attempt is kept. Other error lines give an empty text and
        // so leave room for a later one.
        if ((level & MOSQ_LOG_ERR) != 0 && tlsFailure.empty()) {
            tlsFailure = tlsReason(text);
        }
    }

    // Why an attempt failed: what TLS said where it failed there, with a hint for a port that
    // speaks no TLS; a plain connection closed before any answer may be to a TLS port.
    std::string cannotConnect(int code) const {
        std::string text = "cannot connect to the MQTT broker " + where;
        if (!tlsFailure.empty()) {
            text += " over TLS: " + tlsFailure;
            if (tlsFailure.find("certificate") != std::string::npos) {
                text += " (the broker's certificate is not signed by the CA given, or does not "
                        "name the host)";
            } else if (tlsFailure.find("wrong version number") != std::string::npos ||
                       tlsFailure.find("packet length too long") != std::string::npos) {
                text += " (the port speaks no TLS: mqtt:// then?)";
            }
            return text;
        }
        if (code == MOSQ_ERR_SUCCESS) {
            return text; // ended without a reason
        }
        text += ": " + libraryText(code);
        if (code == MOSQ_ERR_CONN_LOST && !options.endpoint.tls && kMqttTlsBuilt) {
            text += " before it answered (a TLS port: mqtts:// then?)";
        }
        return text;
    }

    void onMessage(const mosquitto_message& message) {
        const std::string_view payload(static_cast<const char*>(message.payload),
                                       static_cast<std::size_t>(message.payloadlen));
        if (agentTopic(options.prefix) == message.topic) {
            onClaim(payload);
        } else if (statusTopic(options.prefix) == message.topic) {
            if (claimed && payload == kOffline) {
                publish(statusTopic(options.prefix), kOnline);
            }
        } else if (kHomeAssistantStatusTopic == message.topic && payload == kOnline) {
            if (claimed) {
                publishDiscovery(); // Home Assistant restarted and forgot what it was told
            }
        } else if (strayScanEnds && message.retain) {
            if (auto analyzer =
                    strayConfigAnalyzer(options.prefix, discoveryTopics, message.topic, payload)) {
                strays.emplace_back(message.topic, std::move(*analyzer));
            }
        }
    }

    // Clears the stray configs found (an empty retained message clears one), and what an
    // analyzer no longer configured left retained under the prefix: its state, availability and
    // diagnostics, which would otherwise stay on the broker for good.
    void endStrayScan() {
        mosquitto_unsubscribe(client, nullptr, std::string(kDiscoveryConfigFilter).c_str());
        strayScanEnds.reset();
        if (!claimed) {
            return;
        }
        std::vector<std::string> gone;
        for (const auto& [topic, analyzer] : strays) {
            publish(topic, "");
            const bool configured = std::find(options.analyzers.begin(), options.analyzers.end(),
                                              analyzer) != options.analyzers.end();
            if (!configured && std::find(gone.begin(), gone.end(), analyzer) == gone.end()) {
                gone.push_back(analyzer);
                for (const std::string& left : {stateTopic(options.prefix, analyzer),
                                                availabilityTopic(options.prefix, analyzer),
                                                diagnosticsTopic(options.prefix, analyzer)}) {
                    publish(left, "");
                }
            }
        }
        if (!strays.empty()) {
            log("cleared " + std::to_string(strays.size()) +
                " Home Assistant discovery configs of analyzers no longer configured" +
                (gone.empty() ? std::string()
                              : ", and the retained topics of " + std::to_string(gone.size()) +
                                    (gone.size() == 1 ? " analyzer" : " analyzers")));
        }
        strays.clear();
    }

    // ---- the thread ----

    void attemptConnect() {
        problem.clear();
        tlsFailure.clear();
        linkEnded = false;
        connectStarted = Clock::now();
        const int rc = mosquitto_connect_async(client, options.endpoint.host.c_str(),
                                               options.endpoint.port, kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The library sends CONNECT with the connect; where the refusal arrives meanwhile
            // (Windows) it ends the call, and only errno tells that it was one.
            const std::string refused = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO
                                            ? refusedConnectText(errno)
                                            : std::string();
            problem = refused.empty()
                          ? cannotConnect(rc)
                          : "cannot connect to the MQTT broker " + where + ": " + refused;
            linkEnded = true;
        }
        link = Link::Connecting;
    }

    void connectionEnded() {
        const bool wasConnected = link == Link::Connected;
        link = Link::Idle;
        strayScanEnds.reset(); // the next connection looks again
        claimEnds.reset();
        claimed = false;
        isConnected = false;
        linkEnded = false;
        if (problem.empty()) {
            problem = wasConnected ? "lost the connection to the MQTT broker " + where
                                   : cannotConnect(MOSQ_ERR_SUCCESS);
        }
        if (problem != problemLogged) {
            log(gaveWay ? problem : problem + "; retrying");
            problemLogged = problem;
        }
        if (wasConnected) {
            retryWait = kFirstRetryWait;
        }
        if (gaveWay) {
            gaveWay = false;
            nextAttempt = Clock::now() + kRivalRetryWait;
            return;
        }
        nextAttempt = Clock::now() + retryWait;
        retryWait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(retryWait * 2),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::milliseconds(kLongestRetryWait)));
    }

    // Publishes what changed since the last pass; returns when availability next changes.
    std::optional<Clock::time_point> flush(Clock::time_point now) {
        std::optional<Clock::time_point> next;
        const std::lock_guard lock(mutex);
        for (auto& [name, analyzer] : analyzers) {
            const bool online =
                analyzer.lastReadoutEnd && now - *analyzer.lastReadoutEnd <= analyzer.freshFor;
            if (online) {
                const auto goesStale =
                    *analyzer.lastReadoutEnd + analyzer.freshFor + std::chrono::milliseconds(1);
                next = next ? std::min(*next, goesStale) : goesStale;
            }
            if (link != Link::Connected || !claimed) {
                continue;
            }
            if (analyzer.statePending &&
                publish(stateTopic(options.prefix, name), analyzer.state)) {
                analyzer.statePending = false;
            }
            if (analyzer.diagnosticsPending &&
                publish(diagnosticsTopic(options.prefix, name), analyzer.diagnostics)) {
                analyzer.diagnosticsPending = false;
            }
            if (analyzer.published != online &&
                publish(availabilityTopic(options.prefix, name), online ? kOnline : kOffline)) {
                analyzer.published = online;
            }
        }
        return next;
    }

    void run() {
        nameThisThread(kThreadName);
        while (!stopping) {
            auto now = Clock::now();
            if (link == Link::Idle && now >= nextAttempt) {
                attemptConnect();
            }
            if (claimEnds && link == Link::Connected && now >= *claimEnds) {
                beginPublishing();
            }
            if (strayScanEnds && link == Link::Connected && now >= *strayScanEnds) {
                endStrayScan();
            }
            const std::optional<Clock::time_point> due = flush(now);

            int timeoutMs = kIdlePollMs;
            const auto until = [&](Clock::time_point when) {
                const auto ms =
                    std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
                timeoutMs = std::clamp(static_cast<int>(ms), 0, timeoutMs);
            };
            if (due) {
                until(*due);
            }
            if (strayScanEnds) {
                until(*strayScanEnds);
            }
            if (claimEnds) {
                until(*claimEnds);
            }
            if (link == Link::Idle) {
                until(nextAttempt);
            }
            if (link == Link::Connecting && !linkEnded) {
                // A listener that takes the connection and never answers CONNECT.
                if (now - connectStarted >= options.connectTimeout) {
                    char seconds[32];
                    const auto written = std::to_chars(
                        seconds, seconds + sizeof seconds,
                        std::chrono::duration<double>(options.connectTimeout).count());
                    problem = "the MQTT broker " + where + " took the connection but did not " +
                              "answer it within " + std::string(seconds, written.ptr) +
                              " s (is it an MQTT broker?)";
                    linkEnded = true;
                } else {
                    until(connectStarted + options.connectTimeout);
                }
            }
            const int socket = link == Link::Idle || linkEnded ? -1 : mosquitto_socket(client);
            const SocketReady ready = waiter->wait(
                socket, socket >= 0 && mosquitto_want_write(client), linkEnded ? 0 : timeoutMs);
            // A connection refused: over TLS the library would only see it as a read that
            // fails, and wait for the answer to CONNECT until the time limit (a plain
            // connection's end it sees itself).
            if (socket >= 0 && options.endpoint.tls && link == Link::Connecting && !linkEnded &&
                ready.hungUp) {
                if (const std::string failure = closedUnanswered(socket); !failure.empty()) {
                    problem = "cannot connect to the MQTT broker " + where + ": " + failure;
                    linkEnded = true;
                }
            }
            if (socket >= 0 && !linkEnded) {
                if (ready.input) {
                    mosquitto_loop_read(client, 1);
                }
                if (!linkEnded && mosquitto_socket(client) >= 0 && mosquitto_want_write(client)) {
                    mosquitto_loop_write(client, 1);
                }
                if (!linkEnded) {
                    mosquitto_loop_misc(client);
                }
            }
            if (gaveWay && link == Link::Connected && !linkEnded) {
                disconnectCleanly();
                linkEnded = true;
            }
            if (link != Link::Idle && (linkEnded || mosquitto_socket(client) < 0)) {
                connectionEnded();
            }
        }
        if (link == Link::Connected) {
            // A clean end sends no last will: say offline ourselves, where this agent said
            // online (not while it asks or gives way to another agent under the prefix).
            if (claimed) {
                publish(statusTopic(options.prefix), kOffline);
            }
            disconnectCleanly();
        }
    }
};

std::string mqttOptionsError(const MqttOptions& options) {
    if (std::string error = mqttPrefixError(options.prefix); !error.empty()) {
        return error;
    }
    if (options.password && options.endpoint.user.empty()) {
        return "an MQTT password is given (KELVANE_MQTT_PASSWORD or password_file) but the URL "
               "names no user (mqtt://USER@HOST)";
    }
    if (!options.endpoint.tls &&
        !(options.caFile.empty() && options.certFile.empty() && options.keyFile.empty())) {
        return "a CA file, client certificate or key is given but the MQTT URL is not mqtts://";
    }
    if (options.certFile.empty() != options.keyFile.empty()) {
        return "a client certificate needs its key and a key its certificate";
    }
    const std::pair<const std::string*, std::string_view> files[] = {
        {&options.caFile, "the MQTT CA file"},
        {&options.certFile, "the MQTT client certificate"},
        {&options.keyFile, "the MQTT client key"}};
    for (const auto& [file, what] : files) {
        if (std::string error;
            !file->empty() && !toolkit::judgeSmallFile(*file, {what, kMaxTlsFileBytes}, error)) {
            return error;
        }
    }
    return {};
}

bool readMqttPasswordFile(const std::string& path, std::string& out, std::string& warning,
                          std::string& error) {
    return readSecretFile(path, "the MQTT password file", out, warning, error);
}

MqttPublisher::MqttPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MqttPublisher> MqttPublisher::start(MqttOptions options, std::string& error) {
    error = mqttOptionsError(options);
    if (!error.empty()) {
        return nullptr;
    }
    std::call_once(libraryReady, [] {
        // Stays initialised until the process ends.
        mosquitto_lib_init();
    });
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const MqttOptions& o = impl->options;
    impl->where = endpointText(o.endpoint);
    impl->agentId = clientId();
    impl->sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    for (const std::string& name : o.analyzers) {
        impl->analyzers[name];
        for (const MqttMessage& message :
             homeAssistantDiscovery(o.prefix, name, o.version, o.interval, o.dashboardUrl)) {
            impl->discoveryTopics.push_back(message.topic);
        }
    }
    impl->waiter = std::make_unique<MqttWait>(error);
    if (!impl->waiter->ready()) {
        return nullptr;
    }
    impl->client = mosquitto_new(impl->agentId.c_str(), true, impl.get());
    if (impl->client == nullptr) {
        error = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
        return nullptr;
    }
    mosquitto* client = impl->client;
    int rc = MOSQ_ERR_SUCCESS;
    if (!o.endpoint.user.empty()) {
        rc = mosquitto_username_pw_set(client, o.endpoint.user.c_str(),
                                       o.password ? o.password->c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && o.endpoint.tls) {
        // Without a CA file the system's CAs vouch for the broker; the broker is always verified,
        // its certificate and its host name.
        const auto file = [](const std::string& path) {
            return path.empty() ? nullptr : path.c_str();
        };
        rc =
            mosquitto_tls_set(client, file(o.caFile), o.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                              file(o.certFile), file(o.keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot use the MQTT TLS files: ") + mosquitto_strerror(rc);
            return nullptr;
        }
    }
    const std::string will = statusTopic(o.prefix);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set(client, will.c_str(), static_cast<int>(kOffline.size()),
                                kOffline.data(), kQos, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return nullptr;
    }
    mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int code) {
        static_cast<Impl*>(self)->onConnect(code);
    });
    mosquitto_disconnect_callback_set(client, [](mosquitto*, void* self, int code) {
        static_cast<Impl*>(self)->onDisconnect(code);
    });
    mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
        static_cast<Impl*>(self)->onLog(level, text);
    });
    mosquitto_message_callback_set(client,
                                   [](mosquitto*, void* self, const mosquitto_message* message) {
                                       static_cast<Impl*>(self)->onMessage(*message);
                                   });
    Impl* running = impl.get();
    impl->thread = toolkit::startWorkerThread([running] { running->run(); });
    return std::unique_ptr<MqttPublisher>(new MqttPublisher(std::move(impl)));
}

// The flag is set before the wake, or the thread could wake, see nothing to do and sleep again.
// The join comes before impl_ is destroyed, since the thread uses it to the end and destroying a
// joinable std::thread terminates the process.
MqttPublisher::~MqttPublisher() {
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
}

// Called from the agent's threads and does no network work: the text is built before the lock is
// taken, so the mutex is held only to store it.
void MqttPublisher::publishReadout(const std::string& analyzer,
                                   std::chrono::system_clock::time_point readAt,
                                   std::uint32_t readoutMs, const MeasurementImage& image,
                                   const std::optional<EnergyWattHours>& energy) {
    std::string state = recording::jsonLine({recording::isoTimestamp(readAt), readoutMs, &image});
    state.pop_back(); // the line feed
    if (energy) {
        state = withEnergy(state, *energy);
    }
    {
        const std::lock_guard lock(impl_->mutex);
        const auto found = impl_->analyzers.find(analyzer);
        // A name that was not configured at the start is ignored without a message.
        if (found == impl_->analyzers.end()) {
            return;
        }
        found->second.state = std::move(state);
        found->second.statePending = true;
        // Handed over as the readout ends.
        found->second.lastReadoutEnd = Clock::now();
        // The window depends on the configured interval and on how long this readout took. It is
        // counted on the steady clock from the hand-over, not from readAt, so setting the system
        // time does not make an analyzer stale.
        found->second.freshFor = recording::freshnessWindow(
            std::chrono::duration<double>(impl_->options.interval).count(), readoutMs);
    }
    // After the lock is released, so that the woken thread does not run straight into a mutex
    // still held here.
    impl_->wake();
}

void MqttPublisher::publishDiagnostics(const std::string& analyzer,
                                       const ReadoutDiagnostics& diagnostics) {
    std::string payload = diagnosticsPayload(diagnostics);
    {
        const std::lock_guard lock(impl_->mutex);
        const auto found = impl_->analyzers.find(analyzer);
        if (found == impl_->analyzers.end()) {
            return;
        }
        found->second.diagnostics = std::move(payload);
        found->second.diagnosticsPending = true;
    }
    impl_->wake();
}

// A snapshot that can be read from any thread; the link may change right after.
bool MqttPublisher::connected() const {
    return impl_->isConnected;
}

} // namespace kelvane::publish
