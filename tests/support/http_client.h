// A plain HTTP/1.1 client on loopback sockets for the tests of serve: it sends exactly the bytes
// a test gives (hostile requests included) and reads the answer until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvane::test {

struct HttpReply {
    int status = 0;   // 0 when no status line arrived
    std::string head; // status line and header fields
    std::string body;
    bool closed = false; // the server closed the connection (rather than the wait ending)
};

// Sends request as it stands to 127.0.0.1:port and reads until the server closes or wait ends;
// from, a loopback address such as 127.0.0.2, is the client's own (another client machine).
HttpReply sendRaw(std::uint16_t port, const std::string& request,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
                  const std::string& from = {});

// GET target with Connection: close.
HttpReply httpGet(std::uint16_t port, const std::string& target);
// POST body to target with Connection: close.
HttpReply httpPost(std::uint16_t port, const std::string& target, const std::string& body);
// Percent-encoding of a query parameter's value.
std::string urlEncoded(const std::string& text);
// Whether something accepts connections on 127.0.0.1:port within patience.
bool waitForListener(std::uint16_t port,
                     std::chrono::milliseconds patience = std::chrono::seconds(20));

// A connected socket to 127.0.0.1:port (from the loopback address from, when given), or -1.
int connectLoopback(std::uint16_t port, const std::string& from = {});

// A TCP port on loopback that was free a moment ago, for a server the test starts.
std::uint16_t freeLoopbackPort();

} // namespace kelvane::test
