#include "publish/mqtt_publisher.h"

#include "publish/mqtt_wait.h"
#include "publish/secret_file.h"
#include "recording/formats.h"
#include "recording/freshness.h"
#include "toolkit/stop_signals.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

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
// How long a clean stop may take to hand the last messages to the broker.
constexpr auto kStopPatience = std::chrono::seconds(1);
// The longest sleep of the thread when nothing is due: keep-alive and housekeeping.
constexpr int kIdlePollMs = 1000;
constexpr const char* kThreadName = "kelvane-mqtt";

std::once_flag libraryReady;

bool readable(const std::string& path) {
    return std::ifstream(path).good();
}

std::string clientId() {
    return "kelvane-" + machineName() + "-" + std::to_string(processId());
}

struct AnalyzerState {
    std::string state; // the latest state payload; empty before the first whole readout
    bool statePending = false;
    std::optional<Clock::time_point> lastReadoutEnd;
    std::chrono::milliseconds freshFor{0}; // after that end (recording::freshnessWindow)
    std::optional<bool> published;         // the availability the broker holds from this connection
};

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
    std::size_t straysCleared = 0;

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
    bool publish(const std::string& topic, std::string_view payload) {
        const int rc =
            mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), kQos, true);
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
                 homeAssistantDiscovery(options.prefix, name, options.version, options.interval)) {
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
        publish(statusTopic(options.prefix), kOnline);
        if (options.discovery) {
            // The configs of analyzers taken out of the configuration since an earlier run are
            // still retained: look for them and clear them.
            for (const std::string_view filter :
                 {kHomeAssistantStatusTopic, kDiscoveryConfigFilter}) {
                if (const int rc =
                        mosquitto_subscribe(client, nullptr, std::string(filter).c_str(), kQos);
                    rc != MOSQ_ERR_SUCCESS) {
                    log("cannot subscribe to " + std::string(filter) + " on the MQTT broker " +
                        where + ": " + libraryText(rc));
                }
            }
            strayScanEnds = Clock::now() + kStrayScanWindow;
            straysCleared = 0;
        }
        publishDiscovery();
        // A fresh connection: every analyzer's availability and latest state once more.
        const std::lock_guard lock(mutex);
        for (auto& [name, analyzer] : analyzers) {
            analyzer.published.reset();
            analyzer.statePending = !analyzer.state.empty();
        }
    }

    void onDisconnect(int code) {
        linkEnded = true;
        if (code != 0 && problem.empty()) {
            problem = link == Link::Connected ? "lost the connection to the MQTT broker " + where +
                                                    ": " + libraryText(code)
                                              : cannotConnect(code);
        }
    }

    void onLog(int level, const char* text) {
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
        if (kHomeAssistantStatusTopic == message.topic && payload == kOnline) {
            publishDiscovery(); // Home Assistant restarted and forgot what it was told
        } else if (strayScanEnds && message.retain &&
                   isStrayDiscoveryConfig(options.prefix, discoveryTopics, message.topic,
                                          payload)) {
            publish(message.topic, ""); // an empty retained message clears it
            ++straysCleared;
        }
    }

    void endStrayScan() {
        mosquitto_unsubscribe(client, nullptr, std::string(kDiscoveryConfigFilter).c_str());
        strayScanEnds.reset();
        if (straysCleared > 0) {
            log("cleared " + std::to_string(straysCleared) +
                " Home Assistant discovery configs of analyzers no longer configured");
        }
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
        isConnected = false;
        linkEnded = false;
        if (problem.empty()) {
            problem = wasConnected ? "lost the connection to the MQTT broker " + where
                                   : cannotConnect(MOSQ_ERR_SUCCESS);
        }
        if (problem != problemLogged) {
            log(problem + "; retrying");
            problemLogged = problem;
        }
        if (wasConnected) {
            retryWait = kFirstRetryWait;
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
            if (link != Link::Connected) {
                continue;
            }
            if (analyzer.statePending &&
                publish(stateTopic(options.prefix, name), analyzer.state)) {
                analyzer.statePending = false;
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
            if (link != Link::Idle && (linkEnded || mosquitto_socket(client) < 0)) {
                connectionEnded();
            }
        }
        if (link == Link::Connected) {
            // A clean end sends no last will: say offline ourselves.
            publish(statusTopic(options.prefix), kOffline);
            mosquitto_disconnect(client);
            const auto until = Clock::now() + kStopPatience;
            while (mosquitto_socket(client) >= 0 && mosquitto_want_write(client) &&
                   Clock::now() < until) {
                waiter->wait(mosquitto_socket(client), true, 50);
                mosquitto_loop_write(client, 1);
            }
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
    for (const std::string* file : {&options.caFile, &options.certFile, &options.keyFile}) {
        if (!file->empty() && !readable(*file)) {
            return "cannot read " + *file + ": " + std::strerror(errno);
        }
    }
    return {};
}

std::optional<std::string> readMqttPasswordFile(const std::string& path, std::string& warning,
                                                std::string& error) {
    return readSecretFile(path, "the MQTT password file", warning, error);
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
    for (const std::string& name : o.analyzers) {
        impl->analyzers[name];
        for (const MqttMessage& message :
             homeAssistantDiscovery(o.prefix, name, o.version, o.interval)) {
            impl->discoveryTopics.push_back(message.topic);
        }
    }
    impl->waiter = std::make_unique<MqttWait>(error);
    if (!impl->waiter->ready()) {
        return nullptr;
    }
    impl->client = mosquitto_new(clientId().c_str(), true, impl.get());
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

MqttPublisher::~MqttPublisher() {
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
}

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
        if (found == impl_->analyzers.end()) {
            return;
        }
        found->second.state = std::move(state);
        found->second.statePending = true;
        // Handed over as the readout ends.
        found->second.lastReadoutEnd = Clock::now();
        found->second.freshFor = recording::freshnessWindow(
            std::chrono::duration<double>(impl_->options.interval).count(), readoutMs);
    }
    impl_->wake();
}

bool MqttPublisher::connected() const {
    return impl_->isConnected;
}

} // namespace kelvane::publish
