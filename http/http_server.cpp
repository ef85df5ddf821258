// The one source that includes Boost.Beast's HTTP and Asio (they cost about a minute of compile
// time).
#include "http/http_server.h"

#include "http/gzip.h"

#include <utility> // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <optional>
#include <thread>

namespace kelvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kServerName = "kelvane";
constexpr std::string_view kJsonType = "application/json";

// What the server answers itself, before any handler: fixed texts, nothing of the request.
Response plainError(unsigned status, std::string_view what) {
    Response response;
    response.status = status;
    response.contentType = std::string(kJsonType);
    response.body = "{\"error\":\"" + std::string(what) + "\"}\n";
    return response;
}

// After a failed accept (the descriptors used up, memory short) the next try waits this long:
// the pending connection stays queued, and an immediate retry would fail again at once, for ever.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// What a connection over the cap gets, written at once without waiting, before it is closed.
const std::string& busyAnswer() {
    static const std::string answer = [] {
        const std::string body = "{\"error\":\"too many connections\"}\n";
        return std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") + kServerName +
               "\r\nContent-Type: " + std::string(kJsonType) +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    }();
    return answer;
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, const Handler& handler, const Limits& limits,
            std::atomic<std::uint32_t>& open)
        : stream_(std::move(socket)), handler_(handler), limits_(limits), open_(open) {}
    ~Session() { --open_; }

    void start() { readRequest(); }

  private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(limits_.headerBytes);
        parser_->body_limit(limits_.bodyBytes);
        // One deadline for the whole head: a client that sends it byte by byte gets no more.
        stream_.expires_after(limits_.requestTimeout);
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) {
                self->onHeader(error);
            });
    }

    void onHeader(beast::error_code error) {
        if (error == bhttp::error::header_limit) {
            return send(plainError(431, "request header fields too large"), false, true);
        }
        // A declared body beyond the limit stops the parser at the end of the head, whose
        // method and target are in by then: it is still answered (405 or 413), the body never
        // read.
        const bool bodyRefused = error == bhttp::error::body_limit;
        if (error && !bodyRefused) {
            // A request the parser rejects gets a plain 400; a timeout or a closed connection
            // only ends the connection.
            const bool malformed =
                error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
            if (malformed) {
                return send(plainError(400, "bad request"), false, true);
            }
            return close();
        }
        const auto& request = parser_->get();
        const bool head = request.method() == bhttp::verb::head;
        const bool get = request.method() == bhttp::verb::get;
        // A body is never read: the connection ends after the answer instead.
        const bool bodyFollows = bodyRefused || !parser_->is_done();
        if (!get && !head) {
            Response response = plainError(405, "method not allowed");
            response.headers.push_back({"Allow", "GET, HEAD"});
            return send(response, false, true);
        }
        if (bodyFollows) {
            return send(plainError(413, "a GET or HEAD request carries no body"), head, true);
        }
        if (request.target().size() > limits_.targetBytes) {
            return send(plainError(414, "request target too long"), head, true);
        }
        Response response;
        try {
            response = handler_(Request{std::string_view(request.method_string().data(),
                                                         request.method_string().size()),
                                        std::string_view(request.target().data(),
                                                         request.target().size())});
        } catch (const std::exception&) {
            response = plainError(500, "internal error");
        }
        if (response.compressible && response.body.size() >= kMinCompressedBody) {
            response.headers.push_back({"Vary", "Accept-Encoding"});
            const auto acceptEncoding = request.find(bhttp::field::accept_encoding);
            if (acceptEncoding != request.end() &&
                acceptsGzip(std::string_view(acceptEncoding->value().data(),
                                             acceptEncoding->value().size()))) {
                response.body = gzipped(response.body, kGzipFastest);
                response.headers.push_back({"Content-Encoding", "gzip"});
            }
        }
        send(response, head, !request.keep_alive());
    }

    void send(const Response& response, bool head, bool closeAfter) {
        closeAfter_ = closeAfter;
        stream_.expires_after(limits_.writeTimeout);
        if (head) {
            // The headers of the GET answer, its length included, without its body.
            auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
            fillHeaders(*message, response, closeAfter);
            message->content_length(response.body.size());
            return write(message);
        }
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        fillHeaders(*message, response, closeAfter);
        message->body() = response.body;
        message->prepare_payload();
        write(message);
    }

    template <class Message>
    static void fillHeaders(Message& message, const Response& response, bool closeAfter) {
        message.version(11);
        message.result(response.status);
        message.set(bhttp::field::server, kServerName);
        message.set(bhttp::field::content_type, response.contentType);
        message.set(bhttp::field::cache_control, "no-store");
        message.set("X-Content-Type-Options", "nosniff");
        for (const Header& header : response.headers) {
            message.set(header.name, header.value);
        }
        message.keep_alive(!closeAfter);
    }

    template <class Message> void write(const std::shared_ptr<Message>& message) {
        bhttp::async_write(stream_, *message,
                           [self = shared_from_this(), message](beast::error_code error,
                                                                std::size_t) {
                               self->onWritten(error);
                           });
    }

    void onWritten(beast::error_code error) {
        if (error || closeAfter_) {
            return close();
        }
        readRequest();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
    const Handler& handler_;
    const Limits& limits_;
    std::atomic<std::uint32_t>& open_; // counted up by the acceptor for this session
    bool closeAfter_ = false;
};

} // namespace

struct Server::Impl {
    Handler handler;
    Limits limits;
    std::atomic<std::uint32_t> open{0}; // sessions alive; outlives them (declared before context)
    asio::io_context context;
    tcp::acceptor acceptor{context};
    asio::steady_timer retry{context};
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
        if (++open > limits.maxConnections) {
            --open;
            refuseBusy(socket);
            return;
        }
        std::make_shared<Session>(std::move(socket), handler, limits, open)->start();
    }

    // The answer goes into the empty send buffer of a new connection in one go; whatever does
    // not fit is dropped with the connection.
    static void refuseBusy(tcp::socket& socket) {
        beast::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(busyAnswer()), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }
};

ListenAddress parseListenAddress(std::string_view text, std::string& error) {
    ListenAddress address;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        error = "is not ADDRESS:PORT (such as 127.0.0.1:8750 or [::1]:8750)";
        return address;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        error = "an IPv6 address needs brackets, such as [::1]:8750";
        return address;
    }
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (portText.empty() || failure != std::errc() || end != portText.data() + portText.size() ||
        value > 65535) {
        error = "has no port number from 0 to 65535 after the last ':'";
        return address;
    }
    address.host = std::string(host);
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

std::unique_ptr<Server> Server::start(const ListenAddress& address, Handler handler,
                                      Limits limits, std::string& error) {
    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    impl.handler = std::move(handler);
    impl.limits = limits;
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
        impl.threads.emplace_back([&impl] { impl.context.run(); });
    }
    return server;
}

Server::~Server() {
    if (impl_ == nullptr) {
        return;
    }
    impl_->context.stop();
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
    return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

} // namespace kelvane::http
