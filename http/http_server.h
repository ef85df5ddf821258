// A small read-only HTTP/1.1 server for the agent's API, metrics and dashboard. The header holds
// no network library; the sources that include Boost.Beast and Asio are http_server.cpp and, for
// TLS, tls_session_openssl.cpp. Answers marked compressible go gzipped (gzip.h) to a client that
// takes gzip.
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
    std::uint32_t headerBytes = 8 * 1024;            // request line and header fields together
    std::uint32_t targetBytes = 2048;                // the request target alone
    std::uint32_t bodyBytes = 0;                     // a GET or HEAD carries no body
    std::chrono::milliseconds requestTimeout{10000}; // for a whole request head
    std::chrono::milliseconds writeTimeout{10000};   // for a whole response
    std::chrono::milliseconds idleTimeout{30000};    // kept-alive, waiting for the next request
    std::uint32_t threads = 2;
    // Connections open at once, a quarter of them at most from one address (connection_table.h).
    // At the cap, a connection waiting for a request makes room for a new one; with none waiting
    // the new one is answered 503 and closed at once, so that idle clients can never take every
    // descriptor, nor shut out a client from another address.
    std::uint32_t maxConnections = kDefaultMaxConnections;
};

// Whether a request may be answered, decided before any handler sees it (basic authentication).
// Busy: too many password checks are under way already (503, nothing checked); Check: only a
// password check can tell (RequestGate::check).
struct Admission {
    enum class Verdict { Allowed, Unauthorized, Throttled, Busy, Check };
    Verdict verdict = Verdict::Allowed;
    std::chrono::seconds retryAfter{0}; // for Throttled and Busy
};

// Called from the server's threads, possibly at the same time. authorization is the request's
// Authorization field ("" when it has none); client names the peer: its IPv4 address, or the /64
// of its IPv6 address (one machine holds a whole /64).
class RequestGate {
  public:
    virtual ~RequestGate() = default;
    // At once, without the slow work: a verdict, or Check. The server's I/O threads call it.
    virtual Admission screen(std::string_view authorization, std::string_view client) = 0;
    // The slow work (a password check) for a request screen() gave Check to, exactly once for
    // each such request; the server calls it on a thread of its own for checks, never on one
    // that serves connections.
    virtual Admission check(std::string_view authorization, std::string_view client) = 0;
    // How many checks the gate lets run at once: the server's threads for checks.
    virtual unsigned concurrentChecks() const { return 1; }
    // Both steps in the calling thread.
    Admission admit(std::string_view authorization, std::string_view client) {
        const Admission screened = screen(authorization, client);
        return screened.verdict == Admission::Verdict::Check ? check(authorization, client)
                                                             : screened;
    }
};

class TlsContext; // http/tls_context.h

// What a web config asks of the server: TLS on the port (and nothing else there), a gate for
// every request. Both empty: plain HTTP, every request answered.
struct Protection {
    std::shared_ptr<TlsContext> tls;
    std::shared_ptr<RequestGate> gate;
};

struct ListenAddress {
    std::string host; // a numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
};

// "127.0.0.1:8750", "[::1]:8750", "0.0.0.0:80"; port 0 lets the system choose. False and error
// set (to follow the quoted text) when the text has not that form, address untouched then;
// whether the host is an address is checked by Server::start.
bool parseListenAddress(std::string_view text, ListenAddress& address, std::string& error);

// Whether host, a numeric address, is a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(const std::string& host);

class Server {
  public:
    // Binds, listens and starts serving; nullptr and error set when it cannot (an address that
    // is no numeric address, a port in use).
    static std::unique_ptr<Server> start(const ListenAddress& address, Handler handler,
                                         Limits limits, std::string& error);
    static std::unique_ptr<Server> start(const ListenAddress& address, Handler handler,
                                         Limits limits, Protection protection, std::string& error);
    ~Server(); // stops accepting, closes every connection, joins the threads
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const; // the bound port (the chosen one for port 0)
    bool loopback() const;      // bound to a loopback address only
    std::string url() const;    // http://HOST:PORT/, https://... with TLS

  private:
    Server() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::http
