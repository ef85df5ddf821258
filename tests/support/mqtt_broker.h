// A real Mosquitto broker for the tests, on a loopback port of its own with its configuration in
// a temporary folder, optionally with a password file and TLS (a CA and a server certificate
// made with openssl); and mosquitto_sub as the subscriber that sees what arrived.
#pragma once

#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test {

struct BrokerOptions {
    std::string user; // with password: the only login, anonymous clients refused
    std::string password;
    bool tls = false;
    // Sessions and queued messages kept across a stop (SIGTERM) and start, as a broker that
    // holds its subscribers' messages would.
    bool persistent = false;
    std::string extraConfig; // lines added to the configuration (a bridge)
};

class MosquittoBroker {
  public:
    explicit MosquittoBroker(BrokerOptions options = {});
    // Starts the broker (again, on the same port and with the same files); false if it does not
    // listen within the patience.
    bool start();
    void stop(); // by its pid; retained messages and sessions kept only when persistent
    std::uint16_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    // What the broker logged so far.
    std::string log() const;
    // How many logins it refused so far.
    std::size_t refusedLogins() const;
    // mosquitto_sub's options to reach this broker (host, port, login and TLS).
    std::vector<std::string> clientArguments() const;
    const TempDir& dir() const { return dir_; }

  private:
    BrokerOptions options_;
    TempDir dir_;
    std::uint16_t port_;
    std::string caFile_;
    std::unique_ptr<ToolProcess> process_;
};

struct ReceivedMessage {
    bool retained;
    std::string topic;
    std::string payload;
};

// mosquitto_sub on topic filters, with every message it received. Made once it receives: it
// subscribes to a probe topic of its own as well and publishes there until the probe arrives.
class Subscriber {
  public:
    Subscriber(const MosquittoBroker& broker, const std::vector<std::string>& filters);
    bool ready() const { return ready_; }
    std::vector<ReceivedMessage> messages();
    // The messages on topic, oldest first.
    std::vector<ReceivedMessage> on(const std::string& topic);
    // Waits until a message on topic satisfies condition (any payload when none is given).
    bool waitFor(const std::string& topic, const std::string& payload = {},
                 std::chrono::milliseconds patience = kToolPatience);
    bool waitForCount(const std::string& topic, std::size_t count,
                      std::chrono::milliseconds patience = kToolPatience);
    ToolProcess& process() { return process_; }

  private:
    std::string probe_; // declared before the process that subscribes to it
    ToolProcess process_;
    bool ready_ = false;
};

// How often what occurs in text.
std::size_t occurrences(const std::string& text, const std::string& what);

// Publishes one message with mosquitto_pub (retained when asked).
bool publishWithClient(const MosquittoBroker& broker, const std::string& topic,
                       const std::string& payload, bool retained = false);

} // namespace kelvane::test
