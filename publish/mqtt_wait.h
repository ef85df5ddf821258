// What the MQTT publisher needs of the system: its thread's one blocking wait (on the broker's
// socket and on a wake-up from the agent's threads), and the few facts of the machine and the
// process it names itself with. One file per platform implements it (mqtt_wait_posix.cpp: an
// eventfd and poll; mqtt_wait_win32.cpp: a loopback UDP socket that writes to itself and
// WSAPoll); the publisher's policy stays in mqtt_publisher.cpp.
#pragma once

#include <string>

namespace kelvane::publish {

struct SocketReady {
    bool input = false;  // readable, or closed or failed: read to learn which
    bool output = false; // room to write
    bool hungUp = false; // closed or failed (a connection refused among them)
};

class MqttWait {
  public:
    // Sets up the wake-up; error set (and ready() false) when the system refused.
    explicit MqttWait(std::string& error);
    ~MqttWait();
    MqttWait(const MqttWait&) = delete;
    MqttWait& operator=(const MqttWait&) = delete;
    bool ready() const;

    // From any thread: ends the current or next wait at once.
    void wake();
    // Waits at most timeoutMs (0: only looks) until socket (libmosquitto's, or -1: none) has
    // input, or room when wantOutput, or wake() was called.
    SocketReady wait(int socket, bool wantOutput, int timeoutMs);

  private:
    struct Handles;
    Handles* handles_;
};

// For a socket that hung up: why, when nothing is left to read on it (the system's words for a
// connection refused, or that it was closed before any answer); empty while an answer waits
// to be read (a broker's refusal of the login before it closed, say).
std::string closedUnanswered(int socket);

// The words for error (errno as libmosquitto leaves it after a connect that failed at once) when
// it means that the broker's host refused the connection, as the POSIX build's C library gives
// them ("Connection refused"); empty for any other error. Windows reports a refusal that comes
// while the first packet is sent as a reset.
std::string refusedConnectText(int error);

// The machine's name (empty when unknown) and this process's id, for the client id.
std::string machineName();
long processId();
// Names the calling thread where the system lets one (so its CPU time can be told apart).
void nameThisThread(const char* name);

} // namespace kelvane::publish
