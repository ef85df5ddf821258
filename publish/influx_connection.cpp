// The InfluxDB writer's HTTP side: one keep-alive connection, a POST per batch, each step under a
// time-out so that a database that hangs costs a retry, never a stuck thread. The one source of
// the writer that includes Boost.Beast and Asio.
#include "publish/influx_writer.h"

#include <utility> // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace kelvane::publish {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
// An answer's body is a short error text; more is not read.
constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;

} // namespace

struct InfluxConnection::Impl {
    InfluxEndpoint endpoint;
    std::string hostField;
    net::io_context io;
    std::optional<beast::tcp_stream> stream;

    std::string connect() {
        beast::error_code error;
        net::ip::tcp::resolver resolver(io);
        const auto addresses =
            resolver.resolve(endpoint.host, std::to_string(endpoint.port), error);
        if (error) {
            return "cannot find " + endpoint.host + ": " + error.message();
        }
        stream.emplace(io);
        stream->expires_after(kConnectTimeout);
        stream->connect(addresses, error);
        if (error) {
            stream.reset();
            return error.message();
        }
        return {};
    }

    InfluxWriteAnswer exchange(const InfluxWriteRequest& request, const std::string& body) {
        InfluxWriteAnswer answer;
        bhttp::request<bhttp::string_body> post{bhttp::verb::post, request.target, 11};
        post.set(bhttp::field::host, hostField);
        post.set(bhttp::field::user_agent, "kelvane");
        post.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        post.set(bhttp::field::content_encoding, "gzip");
        if (!request.authorization.empty()) {
            post.set(bhttp::field::authorization, request.authorization);
        }
        post.body() = body;
        post.prepare_payload();

        beast::error_code error;
        stream->expires_after(kExchangeTimeout);
        bhttp::write(*stream, post, error);
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(kAnswerBodyLimit);
        if (!error) {
            bhttp::read(*stream, buffer, parser, error);
        }
        if (error) {
            stream.reset();
            answer.text = error == beast::error::timeout ? "no answer in time" : error.message();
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
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
                value.size() < 6) {
                answer.retryAfter = std::chrono::seconds(std::stoi(value));
            }
        }
        if (!response.keep_alive()) {
            stream.reset();
        }
        return answer;
    }
};

InfluxConnection::InfluxConnection(const InfluxEndpoint& endpoint)
    : impl_(std::make_unique<Impl>()) {
    impl_->endpoint = endpoint;
    impl_->hostField = influxEndpointText(endpoint);
}

InfluxConnection::~InfluxConnection() = default;

InfluxWriteAnswer InfluxConnection::post(const InfluxWriteRequest& request,
                                         const std::string& gzippedBody) {
    // A kept connection the server closed meanwhile fails at once: then one fresh try.
    const bool kept = impl_->stream.has_value();
    if (!kept) {
        if (std::string error = impl_->connect(); !error.empty()) {
            return {0, error, std::nullopt};
        }
    }
    InfluxWriteAnswer answer = impl_->exchange(request, gzippedBody);
    if (answer.status == 0 && kept) {
        if (std::string error = impl_->connect(); !error.empty()) {
            return {0, error, std::nullopt};
        }
        answer = impl_->exchange(request, gzippedBody);
    }
    return answer;
}

} // namespace kelvane::publish
