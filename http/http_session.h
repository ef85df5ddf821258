// One connection of the HTTP server, over a plain TCP stream or a TLS stream: the server's own
// header, private to http/ (http_server.cpp and tls_session_openssl.cpp). What a request may
// hold and how long each step may take are the server's Limits; with a gate, a request it does
// not admit gets 401 (or 429) and never reaches the handler.
#pragma once

#include "http/connection_table.h"
#include "http/http_server.h"
#include "toolkit/gzip.h"

#include <utility> // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

namespace kelvane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr const char* kServerName = "kelvane";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr const char* kBasicChallenge = "Basic realm=\"kelvane\", charset=\"UTF-8\"";

// What every connection of one server shares; owned by the server, outliving its sessions.
struct SessionShared {
    Handler handler;
    Limits limits;
    std::shared_ptr<RequestGate> gate;
    // The gate's password checks run here, on threads of their own (none without a gate).
    asio::io_context* checks = nullptr;
    // Sessions alive: opened by the acceptor for each one, closed by its destructor.
    mutable std::unique_ptr<ConnectionTable> connections;
};

// Overwrites a copy of credentials once its check is done.
inline void scrub(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
}

// What the server answers itself, before any handler: fixed texts, nothing of the request.
inline Response plainError(unsigned status, std::string_view what) {
    Response response;
    response.status = status;
    response.contentType = std::string(kJsonType);
    response.body = "{\"error\":\"" + std::string(what) + "\"}\n";
    return response;
}

// The peer as RequestGate names it: an IPv4 address (an IPv4-mapped IPv6 one too), or the /64
// of an IPv6 address.
inline std::string clientName(const tcp::socket& socket) {
    beast::error_code failure;
    const tcp::endpoint peer = socket.remote_endpoint(failure);
    if (failure) {
        return "?";
    }
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        return address.to_string();
    }
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// What a kept-alive connection reads at most while waiting for its next request's first bytes.
inline constexpr std::size_t kIdleReadBytes = 1024;

// Whether Stream is TLS over TCP (beast::ssl_stream) rather than TCP itself.
template <class Stream> inline constexpr bool kTlsStream = requires(Stream& stream) {
    stream.next_layer();
};

template <class Stream>
class Session : public Evictable, public std::enable_shared_from_this<Session<Stream>> {
  public:
    // id: the session's entry in the shared connection table.
    template <class... StreamArgs>
    Session(const SessionShared& shared, ConnectionTable::Id id, tcp::socket socket,
            StreamArgs&&... streamArgs)
        : client_(clientName(socket)),
          stream_(beast::tcp_stream(std::move(socket)), std::forward<StreamArgs>(streamArgs)...),
          shared_(shared), id_(id) {}
    ~Session() override { shared_.connections->close(id_); }

    // Called by the acceptor once the session is in the table, waiting for its first request.
    void start() {
        // A new connection has the deadline of a request head for its first request whole (the
        // TLS handshake included): a client that connects and says nothing is dropped then.
        lowest().expires_after(shared_.limits.requestTimeout);
        if constexpr (kTlsStream<Stream>) {
            // Anything that is no TLS (plain HTTP on this port) fails the handshake and the
            // connection ends with nothing sent.
            stream_.async_handshake(Stream::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (error) {
                                            return self->lowest().close();
                                        }
                                        self->awaitBytes(false);
                                    });
        } else {
            awaitBytes(false);
        }
    }

    // Another connection needs the place: closed if it still waits for a request, else when
    // its answer is out.
    void evict() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->evicted_ = true;
            if (self->waiting_) {
                self->lowest().close();
            }
        });
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void setWaiting(bool waiting) {
        waiting_ = waiting;
        shared_.connections->setWaiting(id_, waiting, served_);
    }

    // A kept-alive connection may wait idle for its next request up to idleTimeout; once its
    // first bytes are in, the head has requestTimeout like any other.
    void awaitNextRequest() {
        if (evicted_) {
            return close();
        }
        if (buffer_.size() > 0) {
            return readRequest(true); // pipelined: the next request is in already
        }
        lowest().expires_after(shared_.limits.idleTimeout);
        awaitBytes(true);
    }

    // Waiting for a request's first bytes, the one time a connection may make room for another.
    void awaitBytes(bool newDeadline) {
        if (evicted_) {
            return close();
        }
        setWaiting(true);
        stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                                [self = this->shared_from_this(),
                                 newDeadline](beast::error_code error, std::size_t count) {
                                    self->setWaiting(false);
                                    if (error) {
                                        return self->close();
                                    }
                                    self->buffer_.commit(count);
                                    self->readRequest(newDeadline);
                                });
    }

    // newDeadline: the head has requestTimeout from now (a kept-alive connection's next
    // request); else the deadline set at the connection's start goes on.
    void readRequest(bool newDeadline) {
        parser_.emplace();
        parser_->header_limit(shared_.limits.headerBytes);
        parser_->body_limit(shared_.limits.bodyBytes);
        // One deadline for the whole head: a client that sends it byte by byte gets no more.
        if (newDeadline) {
            lowest().expires_after(shared_.limits.requestTimeout);
        }
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                self->onHeader(error);
            });
    }

    void onHeader(beast::error_code error) {
        served_ = true;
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
        bodyRefused_ = error == bhttp::error::body_limit;
        // Who may ask is settled before anything else is answered.
        if (shared_.gate == nullptr) {
            return answer({});
        }
        const auto field = parser_->get()[bhttp::field::authorization];
        const std::string_view authorization(field.data(), field.size());
        const Admission screened = shared_.gate->screen(authorization, client_);
        if (screened.verdict != Admission::Verdict::Check || shared_.checks == nullptr) {
            return answer(screened.verdict == Admission::Verdict::Check
                              ? shared_.gate->check(authorization, client_)
                              : screened);
        }
        // The password check on a thread for checks; the answer back on this connection's own.
        asio::post(*shared_.checks, [self = this->shared_from_this(),
                                     credentials = std::string(authorization)]() mutable {
            const Admission checked = self->shared_.gate->check(credentials, self->client_);
            scrub(credentials);
            asio::post(self->stream_.get_executor(), [self, checked] { self->answer(checked); });
        });
    }

    void answer(const Admission& admission) {
        const auto& request = parser_->get();
        const bool head = request.method() == bhttp::verb::head;
        const bool get = request.method() == bhttp::verb::get;
        // A body is never read: the connection ends after the answer instead.
        const bool bodyFollows = bodyRefused_ || !parser_->is_done();
        if (admission.verdict == Admission::Verdict::Unauthorized) {
            Response response = plainError(401, "unauthorized");
            response.headers.push_back({"WWW-Authenticate", kBasicChallenge});
            return send(std::move(response), head, bodyFollows || !request.keep_alive());
        }
        if (admission.verdict == Admission::Verdict::Throttled ||
            admission.verdict == Admission::Verdict::Busy) {
            const bool throttled = admission.verdict == Admission::Verdict::Throttled;
            Response response = throttled
                                    ? plainError(429, "too many failed logins, try again later")
                                    : plainError(503, "too many logins at once, try again later");
            response.headers.push_back(
                {"Retry-After", std::to_string(admission.retryAfter.count())});
            return send(std::move(response), head, true);
        }
        if (!get && !head) {
            Response response = plainError(405, "method not allowed");
            response.headers.push_back({"Allow", "GET, HEAD"});
            return send(std::move(response), false, true);
        }
        if (bodyFollows) {
            return send(plainError(413, "a GET or HEAD request carries no body"), head, true);
        }
        if (request.target().size() > shared_.limits.targetBytes) {
            return send(plainError(414, "request target too long"), head, true);
        }
        Response response;
        try {
            response = shared_.handler(Request{
                std::string_view(request.method_string().data(), request.method_string().size()),
                std::string_view(request.target().data(), request.target().size())});
        } catch (const std::exception&) {
            response = plainError(500, "internal error");
        }
        if (response.compressible && response.body.size() >= kMinCompressedBody) {
            response.headers.push_back({"Vary", "Accept-Encoding"});
            const auto acceptEncoding = request[bhttp::field::accept_encoding];
            if (toolkit::acceptsGzip(
                    std::string_view(acceptEncoding.data(), acceptEncoding.size()))) {
                response.body = toolkit::gzipped(response.body, toolkit::kGzipFastest);
                response.headers.push_back({"Content-Encoding", "gzip"});
            }
        }
        send(std::move(response), head, !request.keep_alive());
    }

    // Takes the response whole: its body moves into the message, a large answer is not copied.
    void send(Response response, bool head, bool closeAfter) {
        closeAfter_ = closeAfter;
        lowest().expires_after(shared_.limits.writeTimeout);
        if (head) {
            // The headers of the GET answer, its length included, without its body.
            auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
            fillHeaders(*message, response, closeAfter);
            message->content_length(response.body.size());
            return write(message);
        }
        if constexpr (kTlsStream<Stream>) {
            // Over TLS the head and the body go out as one buffer, so that the answer takes as
            // few records as its length needs (written apart, the head is a small record of its
            // own); the copy is cheap beside the encryption.
            bhttp::response<bhttp::empty_body> message;
            fillHeaders(message, response, closeAfter);
            message.content_length(response.body.size());
            auto text = std::make_shared<std::string>(headText(message));
            text->append(response.body);
            asio::async_write(
                stream_, asio::buffer(*text),
                [self = this->shared_from_this(), text](beast::error_code error, std::size_t) {
                    self->onWritten(error);
                });
            return;
        }
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        fillHeaders(*message, response, closeAfter);
        message->body() = std::move(response.body);
        message->prepare_payload();
        write(message);
    }

    // The head of message as it goes on the wire, the blank line included.
    static std::string headText(bhttp::response<bhttp::empty_body>& message) {
        bhttp::response_serializer<bhttp::empty_body> serializer(message);
        std::string text;
        beast::error_code error;
        while (!error && !serializer.is_done()) {
            serializer.next(error, [&](beast::error_code&, const auto& buffers) {
                for (const auto buffer : beast::buffers_range_ref(buffers)) {
                    text.append(static_cast<const char*>(buffer.data()), buffer.size());
                }
                serializer.consume(beast::buffer_bytes(buffers));
            });
        }
        return text;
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
                           [self = this->shared_from_this(), message](
                               beast::error_code error, std::size_t) { self->onWritten(error); });
    }

    void onWritten(beast::error_code error) {
        if (error || closeAfter_) {
            return close();
        }
        awaitNextRequest();
    }

    void close() {
        if constexpr (kTlsStream<Stream>) {
            // close_notify, then the socket, within the write deadline.
            lowest().expires_after(shared_.limits.writeTimeout);
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->lowest().close(); });
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.close();
        }
    }

    std::string client_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
    const SessionShared& shared_;
    ConnectionTable::Id id_;
    bool closeAfter_ = false;
    bool bodyRefused_ = false; // the head declared a body beyond the limit
    bool waiting_ = true;      // for a request's first bytes (or the TLS handshake before)
    bool served_ = false;      // a request came already
    bool evicted_ = false;     // its place was given to another connection
};

// Puts a new session into the shared table and starts it.
template <class Session>
void startSession(const std::shared_ptr<Session>& session, const SessionShared& shared,
                  ConnectionTable::Id id) {
    shared.connections->attach(id, session);
    session->start();
}

// Starts a TLS session on an accepted socket (tls_session_openssl.cpp; the build without
// OpenSSL has no TlsContext to give and closes the socket).
void startTlsSession(const SessionShared& shared, TlsContext& tls, ConnectionTable::Id id,
                     tcp::socket socket);

} // namespace kelvane::http::detail
