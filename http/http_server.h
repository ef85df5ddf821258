// A small read-only HTTP/1.1 server for the agent's API, metrics and dashboard. The header holds
// no network library; the one source that includes Boost.Beast's HTTP and Asio is
// http_server.cpp. Answers marked compressible go gzipped (gzip.h) to a client that takes gzip.
//
// Every connection has deadlines of its own (the whole request head, each response write, the
// wait for a next request), so a slow or stuck client is dropped and never holds up another:
// connections are served asynchronously by a small pool of threads, and a handler must answer
// from memory at once (it never waits for a readout).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

struct Request {
    std::string_view method; // as sent, such as "GET"
    std::string_view target; // the request target as sent: path and query, not decoded
};

struct Header {
    std::string name;
    std::string value;
};

struct Response {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::vector<Header> headers; // further headers, such as Allow
    // Sent gzipped to a client that accepts it (when long enough to gain from it).
    bool compressible = false;
};

// Bodies shorter than this go out as they are: a few packets either way.
inline constexpr std::size_t kMinCompressedBody = 1024;

// Called from the server's threads, possibly at the same time.
using Handler = std::function<Response(const Request&)>;

inline constexpr std::uint32_t kDefaultMaxConnections = 256;

struct Limits {
    std::uint32_t headerBytes = 8 * 1024; // request line and header fields together
    std::uint32_t targetBytes = 2048;     // the request target alone
    std::uint32_t bodyBytes = 0;          // a GET or HEAD carries no body
    std::chrono::milliseconds requestTimeout{10000}; // for a whole request head
    std::chrono::milliseconds writeTimeout{10000};   // for a whole response
    std::chrono::milliseconds idleTimeout{30000};    // kept-alive, waiting for the next request
    std::uint32_t threads = 2;
    // Connections open at once; one more is answered 503 and closed at once, so that idle
    // clients can never take every descriptor and stall the server.
    std::uint32_t maxConnections = kDefaultMaxConnections;
};

struct ListenAddress {
    std::string host; // a numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
};

// "127.0.0.1:8750", "[::1]:8750", "0.0.0.0:80"; port 0 lets the system choose. Empty error when
// the text has that form; whether the host is an address is checked by Server::start.
ListenAddress parseListenAddress(std::string_view text, std::string& error);

class Server {
  public:
    // Binds, listens and starts serving; nullptr and error set when it cannot (an address that
    // is no numeric address, a port in use).
    static std::unique_ptr<Server> start(const ListenAddress& address, Handler handler,
                                         Limits limits, std::string& error);
    ~Server(); // stops accepting, closes every connection, joins the threads
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;   // the bound port (the chosen one for port 0)
    bool loopback() const;        // bound to a loopback address only
    std::string url() const;      // http://HOST:PORT/

  private:
    Server() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::http
