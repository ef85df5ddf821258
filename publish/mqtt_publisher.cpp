#include "publish/mqtt_publisher.h"

#include "recording/formats.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Reconnecting: first after this, doubling up to the longest wait.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(250);
constexpr auto kLongestRetryWait = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 20;
constexpr int kQos = 1;
// An analyzer is offline once its last whole readout is older than this many intervals.
constexpr int kFreshIntervals = 3;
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
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return "kelvane-" + std::string(host) + "-" + std::to_string(getpid());
}

struct AnalyzerState {
    std::string state; // the latest state payload; empty before the first whole readout
    bool statePending = false;
    std::optional<Clock::time_point> lastReadout;
    std::optional<bool> published; // the availability the broker holds from this connection
};

enum class Link : std::uint8_t { Idle, Connecting, Connected };

} // namespace

struct MqttPublisher::Impl {
    MqttOptions options;
    std::string where; // host:port, for messages
    mosquitto* client = nullptr;
    int wakeFd = -1;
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
    std::string problem;       // why the last attempt or connection failed
    std::string problemLogged; // the problem last told, so that retries do not repeat it

    ~Impl() {
        if (client != nullptr) {
            mosquitto_destroy(client);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    }

    void publish(const std::string& topic, std::string_view payload) {
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), kQos, true);
    }

    void publishDiscovery() {
        if (!options.discovery) {
            return;
        }
        for (const std::string& name : options.analyzers) {
            for (const MqttMessage& message :
                 homeAssistantDiscovery(options.prefix, name, options.version)) {
                publish(message.topic, message.payload);
            }
        }
    }

    // ---- libmosquitto's callbacks, on the publisher's thread ----

    void onConnect(int code) {
        if (code != 0) {
            problem = std::string("the MQTT broker ") + where + " refused the connection" +
                      (options.endpoint.user.empty() ? ""
                                                     : " of user " + options.endpoint.user) +
                      ": " + mosquitto_connack_string(code);
            return; // the broker closes the connection; the thread retries after its wait
        }
        link = Link::Connected;
        isConnected = true;
        retryWait = kFirstRetryWait;
        problem.clear();
        problemLogged.clear();
        log("connected to the MQTT broker " + where);
        publish(statusTopic(options.prefix), kOnline);
        if (options.discovery) {
            mosquitto_subscribe(client, nullptr, std::string(kHomeAssistantStatusTopic).c_str(),
                                kQos);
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
            problem = link == Link::Connected
                          ? "lost the connection to the MQTT broker " + where
                          : "cannot connect to the MQTT broker " + where + ": " +
                                (code == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                                        : mosquitto_strerror(code));
        }
    }

    void onMessage(const mosquitto_message& message) {
        const std::string_view payload(static_cast<const char*>(message.payload),
                                       static_cast<std::size_t>(message.payloadlen));
        if (kHomeAssistantStatusTopic == message.topic && payload == kOnline) {
            publishDiscovery(); // Home Assistant restarted and forgot what it was told
        }
    }

    // ---- the thread ----

    void attemptConnect() {
        problem.clear();
        linkEnded = false;
        const int rc = mosquitto_connect_async(client, options.endpoint.host.c_str(),
                                               options.endpoint.port, kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            problem = "cannot connect to the MQTT broker " + where + ": " +
                      (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            linkEnded = true;
        }
        link = Link::Connecting;
    }

    void connectionEnded() {
        const bool wasConnected = link == Link::Connected;
        link = Link::Idle;
        isConnected = false;
        linkEnded = false;
        if (problem.empty()) {
            problem = wasConnected ? "lost the connection to the MQTT broker " + where
                                   : "cannot connect to the MQTT broker " + where;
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
        const auto fresh = options.interval * kFreshIntervals;
        std::optional<Clock::time_point> next;
        const std::lock_guard lock(mutex);
        for (auto& [name, analyzer] : analyzers) {
            const bool online = analyzer.lastReadout && now - *analyzer.lastReadout <= fresh;
            if (online) {
                const auto goesStale = *analyzer.lastReadout + fresh + std::chrono::milliseconds(1);
                next = next ? std::min(*next, goesStale) : goesStale;
            }
            if (link != Link::Connected) {
                continue;
            }
            if (analyzer.statePending) {
                publish(stateTopic(options.prefix, name), analyzer.state);
                analyzer.statePending = false;
            }
            if (analyzer.published != online) {
                publish(availabilityTopic(options.prefix, name), online ? kOnline : kOffline);
                analyzer.published = online;
            }
        }
        return next;
    }

    void run() {
        pthread_setname_np(pthread_self(), kThreadName); // so that its CPU time can be told apart
        while (!stopping) {
            auto now = Clock::now();
            if (link == Link::Idle && now >= nextAttempt) {
                attemptConnect();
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
            if (link == Link::Idle) {
                until(nextAttempt);
            }
            const int socket = link == Link::Idle || linkEnded ? -1 : mosquitto_socket(client);
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {socket, POLLIN, 0}};
            if (socket >= 0 && mosquitto_want_write(client)) {
                fds[1].events |= POLLOUT;
            }
            ::poll(fds, socket >= 0 ? 2 : 1, linkEnded ? 0 : timeoutMs);
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &count, sizeof count);
            }
            if (socket >= 0) {
                if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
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
                pollfd out{mosquitto_socket(client), POLLOUT, 0};
                ::poll(&out, 1, 50);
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
    if (!options.endpoint.tls && !(options.caFile.empty() && options.certFile.empty() &&
                                   options.keyFile.empty())) {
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
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the MQTT password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        error = "the MQTT password file " + path + " holds no password on its first line";
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warning = "the MQTT password file " + path +
                  " may be read by other users; make it private (chmod 600)";
    }
    return password;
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
    }
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->client = mosquitto_new(clientId().c_str(), true, impl.get());
    if (impl->wakeFd < 0 || impl->client == nullptr) {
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
        rc = mosquitto_tls_set(client, file(o.caFile), o.caFile.empty() ? "/etc/ssl/certs" : nullptr,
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
    mosquitto_message_callback_set(client,
                                   [](mosquitto*, void* self, const mosquitto_message* message) {
                                       static_cast<Impl*>(self)->onMessage(*message);
                                   });
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<MqttPublisher>(new MqttPublisher(std::move(impl)));
}

MqttPublisher::~MqttPublisher() {
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
}

void MqttPublisher::publishReadout(const std::string& analyzer,
                                   std::chrono::system_clock::time_point readAt,
                                   std::uint32_t readoutMs, const MeasurementImage& image) {
    std::string state = recording::jsonLine({recording::isoTimestamp(readAt), readoutMs, &image});
    state.pop_back(); // the line feed
    {
        const std::lock_guard lock(impl_->mutex);
        const auto found = impl_->analyzers.find(analyzer);
        if (found == impl_->analyzers.end()) {
            return;
        }
        found->second.state = std::move(state);
        found->second.statePending = true;
        found->second.lastReadout = Clock::now();
    }
    impl_->wake();
}

bool MqttPublisher::connected() const {
    return impl_->isConnected;
}

} // namespace kelvane::publish
