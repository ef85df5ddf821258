// The InfluxDB writer's HTTP side: one keep-alive connection (TLS where the URL says https://), a
// POST per batch. Every step runs asynchronously on the connection's own I/O context, which the
// calling thread drives until the step is done, its time is up (the stream's expiry closes the
// socket) or the connection is aborted from another thread: no database, however silent, holds
// the writer's thread longer than a step's limit, nor a stop at all. The one source of the
// writer that includes Boost.Beast and Asio.
#include "publish/influx_writer.h"

#include <utility> // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if KELVANE_INFLUX_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509v3.h>
#endif

#include <atomic>
#include <charconv>

namespace kelvane::publish {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// An answer's body is a short error text; more is not read.
constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;

// The shortest decimal form goes out: 2500 ms reads "2.5 s" and 10000 ms reads "10 s". to_chars
// writes no closing null, so the string ends at the pointer it returns.
std::string secondsText(std::chrono::milliseconds limit) {
    char text[32];
    const auto written =
        std::to_chars(text, text + sizeof text, std::chrono::duration<double>(limit).count());
    return std::string(text, written.ptr) + " s";
}

#if KELVANE_INFLUX_TLS
// Why the handshake failed, in OpenSSL's words, with what it most likely means.
std::string tlsFailure(const beast::error_code& error, SSL* ssl) {
    std::string text = error.message();
    // The error's own message may say only that verification failed; the verify result adds the
    // reason. It is appended before the searches below, so they see its words too.
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    if (text.find("certificate") != std::string::npos ||
        text.find("mismatch") != std::string::npos) {
        text += " (the server's certificate is not signed by the CA given, or does not name the "
                "host)";
    } else if (text.find("wrong version number") != std::string::npos ||
               text.find("packet length too long") != std::string::npos) {
        text += " (the port speaks no TLS: http:// then?)";
    }
    return text;
}
#endif

} // namespace

// State of one connection. At most one of plain and secure holds a stream, and neither means not
// connected. The posting thread owns all of it; another thread may only set aborted and stop io.
// The streams are declared after io, so they are destroyed before the context they run on. Once
// aborted is set it stays set, and each later post() is refused.
struct InfluxConnection::Impl {
    InfluxConnectionOptions options;
    std::string where;
    std::string hostField;
    net::io_context io;
    std::atomic<bool> aborted{false};
    bool timedOut = false; // the last exchange's limit passed: the server is there but silent
    std::optional<beast::tcp_stream> plain;
#if KELVANE_INFLUX_TLS
    std::optional<net::ssl::context> tls;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
#endif

    bool connected() const {
#if KELVANE_INFLUX_TLS
        return plain.has_value() || secure.has_value();
#else
        return plain.has_value();
#endif
    }

    void close() {
        plain.reset();
#if KELVANE_INFLUX_TLS
        secure.reset();
#endif
    }

    // The TCP stream that carries the expiry and the socket, below TLS where there is TLS. Call it
    // only while a stream is held: after close() there is nothing to dereference.
    beast::tcp_stream& lowest() {
#if KELVANE_INFLUX_TLS
        if (secure) {
            return beast::get_lowest_layer(*secure);
        }
#endif
        return *plain;
    }

    // Drives the I/O context until done is set, or the connection is aborted: then the socket is
    // closed and the step's handler runs with operation_aborted. A step's own limit is the
    // stream's expiry (or the resolver's timer).
    void await(const bool& done, const std::function<void()>& cancel) {
        // A context that ran out of work or was stopped makes run_one() return at once until it is
        // restarted. An abort() just before this is not lost, since it sets the flag before it
        // stops the context and the loop tests the flag.
        io.restart();
        while (!done && !aborted.load()) {
            io.run_one();
        }
        if (!done) {
            cancel();
            // abort() left the context stopped, so without a restart the cancelled step's handler
            // could not run. That handler writes through references to the caller's locals, which
            // is why it is run here and not left queued.
            io.restart();
            while (!done && io.run_one() > 0) {
            }
        }
    }

    std::string connect() {
        beast::error_code error;
        tcp::resolver::results_type addresses;
        // A literal address needs no lookup. It is packed as a one-entry resolver result, so the
        // connect below handles both cases alike. The parse error that marks a name is overwritten
        // before the lookup.
        const auto address = net::ip::make_address(options.endpoint.host, error);
        const bool numeric = !error;
        if (numeric) {
            addresses = tcp::resolver::results_type::create(
                tcp::endpoint(address, options.endpoint.port), options.endpoint.host,
                std::to_string(options.endpoint.port));
        } else {
            tcp::resolver resolver(io);
            net::steady_timer timer(io);
            bool done = false;
            // Preset as a failure, so that a lookup whose handler never ran is not taken for a
            // success with no addresses.
            error = net::error::operation_aborted;
            timer.expires_after(options.connectTimeout);
            // The resolver has no expiry of its own, so this timer stands in for one. It also
            // fires with an error when the finished lookup cancels it, and then it must do
            // nothing.
            timer.async_wait([&](const beast::error_code& e) {
                if (!e) {
                    resolver.cancel();
                }
            });
            resolver.async_resolve(options.endpoint.host, std::to_string(options.endpoint.port),
                                   [&](const beast::error_code& e, tcp::resolver::results_type r) {
                                       error = e;
                                       addresses = std::move(r);
                                       done = true;
                                       timer.cancel();
                                   });
            await(done, [&] { resolver.cancel(); });
            // The timer's handler too, before the timer goes.
            io.restart();
            io.poll();
            // The timer and abort() both end the lookup with operation_aborted; the aborted flag
            // tells them apart, and only the timer's case is worded as a time limit.
            if (error) {
                return error == net::error::operation_aborted && !aborted.load()
                           ? "cannot find " + options.endpoint.host + " within " +
                                 secondsText(options.connectTimeout)
                           : "cannot find " + options.endpoint.host + ": " + error.message();
            }
        }
        // With a numeric host, or an abort right after the lookup, this is where the stop is
        // noticed before a socket is opened.
        if (aborted.load()) {
            return "stopped";
        }

        beast::tcp_stream stream(io);
        bool done = false;
        error = net::error::operation_aborted;
        // One limit covers the whole list of addresses: three addresses under a 5 s limit share
        // the 5 s.
        stream.expires_after(options.connectTimeout);
        stream.async_connect(addresses, [&](const beast::error_code& e, const tcp::endpoint&) {
            error = e;
            done = true;
        });
        await(done, [&] { stream.socket().close(); });
        if (error) {
            return error == beast::error::timeout
                       ? "no connection within " + secondsText(options.connectTimeout)
                       : error.message();
        }
        // A batch goes out in one piece; its tail never waits for an acknowledgement.
        stream.socket().set_option(tcp::no_delay(true), error);
        if (!options.endpoint.tls) {
            // The stream becomes a member only after it has connected, so connected() does not
            // report a failed attempt.
            plain.emplace(std::move(stream));
            return {};
        }
#if KELVANE_INFLUX_TLS
        // prepare() must have filled tls by now. The stream moves in before the handshake because
        // the handshake runs on it; a failure has to empty secure again, or connected() would
        // report a usable connection.
        secure.emplace(std::move(stream), *tls);
        SSL* ssl = secure->native_handle();
        // The name (or address) the URL gives must be the certificate's.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // An address is compared with the certificate's IP entries, a name with its DNS names.
        // Only a name is also sent to the server as SNI, which does not allow literal addresses.
        if (numeric) {
            X509_VERIFY_PARAM_set1_ip_asc(param, options.endpoint.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, options.endpoint.host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, options.endpoint.host.c_str());
        }
        done = false;
        error = net::error::operation_aborted;
        beast::get_lowest_layer(*secure).expires_after(options.connectTimeout);
        secure->async_handshake(net::ssl::stream_base::client, [&](const beast::error_code& e) {
            error = e;
            done = true;
        });
        await(done, [&] { beast::get_lowest_layer(*secure).socket().close(); });
        if (error) {
            // The text is made before secure is reset, as ssl belongs to that stream and is gone
            // with it.
            std::string text = error == beast::error::timeout
                                   ? "took the connection but did not begin TLS within " +
                                         secondsText(options.connectTimeout) +
                                         " (the port speaks no TLS?)"
                                   : "over TLS: " + tlsFailure(error, ssl);
            secure.reset();
            return text;
        }
        return {};
#else
        return "this build speaks no TLS";
#endif
    }

    // Sends one POST and reads its answer, over plain TCP or TLS alike. An answer received gives
    // its HTTP status, error statuses included; a failure on the way gives status 0 and a reason.
    // On failure, or when the server ends keep-alive, the connection is closed, and the stream
    // reference is dead from then on.
    template <class Stream>
    InfluxWriteAnswer exchange(Stream& stream, const InfluxWriteRequest& request,
                               const std::string& body) {
        InfluxWriteAnswer answer;
        // The 11 is HTTP/1.1, where a connection stays open unless one side says otherwise.
        bhttp::request<bhttp::string_body> post{bhttp::verb::post, request.target, 11};
        post.set(bhttp::field::host, hostField);
        post.set(bhttp::field::user_agent, "kelvane");
        post.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        post.set(bhttp::field::content_encoding, "gzip");
        if (!request.authorization.empty()) {
            post.set(bhttp::field::authorization, request.authorization);
        }
        post.body() = body;
        // Sets Content-Length from the body, so the body has to be in place first.
        post.prepare_payload();

        beast::error_code error = net::error::operation_aborted;
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(kAnswerBodyLimit);
        bool done = false;
        // Tells the two timeouts apart in the message: the batch was not taken, or it was taken
        // and not answered.
        bool sent = false;
        lowest().expires_after(options.answerTimeout);
        bhttp::async_write(stream, post, [&](const beast::error_code& e, std::size_t) {
            if (e) {
                error = e;
                done = true;
                return;
            }
            sent = true;
            // The read gets a fresh limit, so an exchange may last up to twice answerTimeout: 10 s
            // for the batch and 10 s for the answer.
            lowest().expires_after(options.answerTimeout);
            bhttp::async_read(stream, buffer, parser,
                              [&](const beast::error_code& e2, std::size_t) {
                                  error = e2;
                                  done = true;
                              });
        });
        await(done, [&] { lowest().socket().close(); });
        // Set anew by each exchange, so that post() judges only the latest one when it decides
        // about a second try.
        timedOut = error == beast::error::timeout;
        if (error) {
            close();
            if (aborted.load()) {
                answer.text = "stopped";
            } else if (error == beast::error::timeout) {
                answer.text = std::string(sent ? "took the connection but did not answer"
                                               : "took the connection but did not take the batch") +
                              " within " + secondsText(options.answerTimeout) +
                              " (is it InfluxDB?)";
            } else {
                answer.text = error.message();
                // A TLS server resets a plain request or closes it unanswered.
                if (!options.endpoint.tls &&
                    (error == net::error::connection_reset || error == net::error::eof ||
                     error == bhttp::error::end_of_stream)) {
                    answer.text += " before it answered (a TLS port: https:// then?)";
                }
            }
            return answer;
        }
        const auto& response = parser.get();
        answer.status = static_cast<int>(response.result_int());
        answer.text = response.body();
        while (!answer.text.empty() && (answer.text.back() == '\n' || answer.text.back() == '\r')) {
            answer.text.pop_back();
        }
        if (const auto field = response.find(bhttp::field::retry_after); field != response.end()) {
            const std::string value(field->value());
            // Only a plain count of seconds is taken: "120" gives 120 s, while the header's date
            // form is ignored. At most five digits, so 99999, keeps std::stoi from throwing on
            // overflow.
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
                value.size() < 6) {
                answer.retryAfter = std::chrono::seconds(std::stoi(value));
            }
        }
        // Closing now lets the next post() connect afresh, instead of failing first on a
        // connection the server has ended.
        if (!response.keep_alive()) {
            close();
        }
        return answer;
    }

    InfluxWriteAnswer exchange(const InfluxWriteRequest& request, const std::string& body) {
#if KELVANE_INFLUX_TLS
        if (secure) {
            return exchange(*secure, request, body);
        }
#endif
        return exchange(*plain, request, body);
    }
};

// Only stores the options; the first post() opens the connection.
InfluxConnection::InfluxConnection(const InfluxConnectionOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->where = influxEndpointText(options.endpoint);
    impl_->hostField = impl_->where;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
InfluxConnection::~InfluxConnection() = default;

std::string InfluxConnection::prepare() {
    if (!impl_->options.endpoint.tls) {
        return {};
    }
#if KELVANE_INFLUX_TLS
    beast::error_code error;
    auto& tls = impl_->tls.emplace(net::ssl::context::tls_client);
    tls.set_verify_mode(net::ssl::verify_peer);
    if (impl_->options.caFile.empty()) {
        tls.set_default_verify_paths(error);
        if (error) {
            return "cannot read the system's certificate authorities: " + error.message();
        }
    } else {
        tls.load_verify_file(impl_->options.caFile, error);
        if (error) {
            return "cannot read the InfluxDB CA file " + impl_->options.caFile + ": " +
                   error.message() + " (it must hold PEM certificates)";
        }
    }
    return {};
#else
    return influxTlsUnavailable();
#endif
}

// May be called from another thread. The flag is set before the context is stopped: the awaiting
// loop, woken by the stop, must find the flag set or it would go on waiting. Repeated calls do
// nothing.
void InfluxConnection::abort() {
    if (!impl_->aborted.exchange(true)) {
        impl_->io.stop();
    }
}

// Connects if needed, sends the batch and returns the answer; status 0 means that no HTTP answer
// came and the text says why.
InfluxWriteAnswer InfluxConnection::post(const InfluxWriteRequest& request,
                                         const std::string& gzippedBody) {
    if (impl_->aborted.load()) {
        return {0, "stopped", std::nullopt};
    }
    // A kept connection the server closed meanwhile fails at once: then one fresh try.
    const bool kept = impl_->connected();
    if (!kept) {
        if (std::string error = impl_->connect(); !error.empty()) {
            return {0, error, std::nullopt};
        }
    }
    InfluxWriteAnswer answer = impl_->exchange(request, gzippedBody);
    // The second try needs a kept connection and no answer at all: a 500 has a status and is
    // returned as it is. A timeout is left out, since a silent server would only double the wait.
    // If the first send did get through before the connection broke, the server receives the batch
    // twice.
    if (answer.status == 0 && kept && !impl_->aborted.load() && !impl_->timedOut) {
        if (std::string error = impl_->connect(); !error.empty()) {
            return {0, error, std::nullopt};
        }
        answer = impl_->exchange(request, gzippedBody);
    }
    return answer;
}

} // namespace kelvane::publish
