// Listening and accepting; each connection is a Session (http_session.h). The plain sessions
// are made here, the TLS ones in tls_session_openssl.cpp.
#include "http/http_server.h"

#include "http/http_session.h"
#include "toolkit/stop_signals.h"

#include <charconv>
#include <limits>
#include <optional>
#include <thread>

namespace kelvane::http {

using namespace detail;

namespace {

// After a failed accept (the descriptors used up, memory short) the next try waits this long:
// the pending connection stays queued, and an immediate retry would fail again at once, for ever.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// What a connection over the cap gets, written at once without waiting, before it is closed.
const std::string& busyAnswer() {
    // Built on first use and kept for the life of the program, so refusing a connection costs no
    // formatting.
    static const std::string answer = [] {
        const std::string body = "{\"error\":\"too many connections\"}\n";
        return std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") + kServerName +
               "\r\nContent-Type: " + std::string(kJsonType) +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    }();
    return answer;
}

} // namespace

struct Server::Impl {
    SessionShared shared; // its table of open sessions outlives them (declared before context)
    std::shared_ptr<TlsContext> tls;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    asio::steady_timer retry{context};
    // The gate's password checks (declared after context: a check still queued holds a session,
    // whose socket is context's).
    asio::io_context checks;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> checksKept;
    std::vector<std::thread> threads;
    asio::ip::address address;
    std::uint16_t port = 0;

    void accept() {
        acceptor.async_accept(asio::make_strand(context),
                              [this](beast::error_code error, tcp::socket socket) {
                                  if (error == asio::error::operation_aborted) {
                                      return;
                                  }
                                  if (error) {
                                      retry.expires_after(kAcceptRetry);
                                      retry.async_wait([this](beast::error_code waited) {
                                          if (!waited) {
                                              accept();
                                          }
                                      });
                                      return;
                                  }
                                  serve(std::move(socket));
                                  accept();
                              });
    }

    void serve(tcp::socket socket) {
        ConnectionTable::Opened opened = shared.connections->open(clientName(socket));
        if (opened.id == 0) {
            refuseBusy(socket);
            return;
        }
        // An answer goes out at once: over TLS it is several records, and Nagle would hold each
        // after the first until the client's delayed ACK (some 40 ms per answer).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (opened.evicted != nullptr) {
            opened.evicted->evict();
        }
        if (tls != nullptr) {
            startTlsSession(shared, *tls, opened.id, std::move(socket));
        } else {
            startSession(
                std::make_shared<Session<beast::tcp_stream>>(shared, opened.id, std::move(socket)),
                shared, opened.id);
        }
    }

    // The answer goes into the empty send buffer of a new connection in one go; whatever does
    // not fit is dropped with the connection. A TLS port gets no plain answer: the connection
    // is only closed.
    void refuseBusy(tcp::socket& socket) const {
        beast::error_code ignored;
        if (tls == nullptr) {
            // A blocking write could hold one of the server's threads on a slow client. Errors are
            // ignored throughout, as the connection is closed either way.
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(busyAnswer()), ignored);
        }
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }
};

// address is written only when the whole text is valid. The host is not checked to be an IP
// address here; Server::start() does that.
bool parseListenAddress(std::string_view text, ListenAddress& address, std::string& error) {
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8750"
    // splits into "[::1]" and "8750".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        error = "is not ADDRESS:PORT (such as 127.0.0.1:8750 or [::1]:8750)";
        return false;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        error = "an IPv6 address needs brackets, such as [::1]:8750";
        return false;
    }
    constexpr unsigned kMaxPort = std::numeric_limits<std::uint16_t>::max();
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is
    // caught by the end check. A sign or a leading space fails at once, and 65536 is stopped by
    // the maximum.
    if (portText.empty() || failure != std::errc() || end != portText.data() + portText.size() ||
        value > kMaxPort) {
        error = "has no port number from 0 to " + std::to_string(kMaxPort) + " after the last ':'";
        return false;
    }
    address.host = std::string(host);
    address.port = static_cast<std::uint16_t>(value);
    return true;
}

// Only numeric addresses are looked at: "localhost" does not parse and gives false, with no name
// lookup.
bool isLoopbackHost(const std::string& host) {
    beast::error_code failure;
    const asio::ip::address address = asio::ip::make_address(host, failure);
    return !failure && address.is_loopback();
}

std::unique_ptr<Server> Server::start(const ListenAddress& address, Handler handler, Limits limits,
                                      std::string& error) {
    // An empty Protection has neither gate nor TLS context, so this serves plain HTTP.
    return start(address, std::move(handler), limits, Protection{}, error);
}

std::unique_ptr<Server> Server::start(const ListenAddress& address, Handler handler, Limits limits,
                                      Protection protection, std::string& error) {
    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    impl.shared.handler = std::move(handler);
    impl.shared.limits = limits;
    impl.shared.gate = std::move(protection.gate);
    impl.shared.connections = std::make_unique<ConnectionTable>(
        limits.maxConnections, addressShare(limits.maxConnections));
    impl.tls = std::move(protection.tls);
    beast::error_code failure;
    impl.address = asio::ip::make_address(address.host, failure);
    if (failure) {
        error = "'" + address.host + "' is not a numeric IP address (such as 127.0.0.1 or ::1)";
        return nullptr;
    }
    const tcp::endpoint endpoint(impl.address, address.port);
    impl.acceptor.open(endpoint.protocol(), failure);
    if (!failure) {
        impl.acceptor.set_option(asio::socket_base::reuse_address(true), failure);
    }
    if (!failure) {
        impl.acceptor.bind(endpoint, failure);
    }
    if (!failure) {
        impl.acceptor.listen(asio::socket_base::max_listen_connections, failure);
    }
    if (failure) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                failure.message();
        return nullptr;
    }
    impl.port = impl.acceptor.local_endpoint().port();
    impl.accept();
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(limits.threads, 1); ++i) {
        impl.threads.push_back(toolkit::startWorkerThread([&impl] { impl.context.run(); }));
    }
    if (impl.shared.gate != nullptr) {
        impl.checksKept.emplace(impl.checks.get_executor());
        impl.shared.checks = &impl.checks;
        for (unsigned i = 0; i < std::max(impl.shared.gate->concurrentChecks(), 1u); ++i) {
            impl.threads.push_back(toolkit::startWorkerThread([&impl] { impl.checks.run(); }));
        }
    }
    return server;
}

Server::~Server() {
    if (impl_ == nullptr) {
        return;
    }
    impl_->context.stop();
    impl_->checks.stop();
    for (std::thread& thread : impl_->threads) {
        thread.join();
    }
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::uint16_t Server::port() const {
    return impl_->port;
}

bool Server::loopback() const {
    return impl_->address.is_loopback();
}

std::string Server::url() const {
    if (impl_ == nullptr) {
        return {};
    }
    const std::string host = impl_->address.is_v6() ? "[" + impl_->address.to_string() + "]"
                                                    : impl_->address.to_string();
    return (impl_->tls != nullptr ? "https://" : "http://") + host + ":" +
           std::to_string(impl_->port) + "/";
}

} // namespace kelvane::http
