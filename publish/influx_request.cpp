// The parts of the InfluxDB writer that every build has: its URL, its options' check and the
// request a write makes. Portable.
#include "publish/influx_writer.h"

#include "publish/url_authority.h"

#include <algorithm>
#include <cctype>

namespace kelvane::publish {

namespace {

// Base64 of the basic authentication's "user:password".
std::string base64(std::string_view bytes) {
    constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each three bytes make a 24-bit group, read out as four 6-bit digits. A short last group is
    // filled with zero bits and padded: "ab" has n = 2, so three digits and one '=' give "YWI=".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

// Percent-encoding of a query parameter's value.
std::string queryValue(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The unreserved characters of a URL stay as they are and each other byte becomes %XX: "my
        // db" gives "my%20db", and a UTF-8 letter of two bytes gives two such groups. The cast to
        // unsigned char matters, as isalnum is undefined for negative values.
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

} // namespace

// An empty text means that this build has TLS; parseInfluxUrl uses it as the test as well as the
// message.
std::string influxTlsUnavailable() {
#if KELVANE_INFLUX_TLS
    return {};
#else
    return "this build speaks no TLS to InfluxDB: https:// is refused (put the database behind a "
           "local proxy, or reach it over a VPN)";
#endif
}

std::optional<InfluxEndpoint> parseInfluxUrl(std::string_view text, std::string& error) {
    const bool tls = text.rfind("https://", 0) == 0;
    if (!tls && text.rfind("http://", 0) != 0) {
        error = "InfluxDB must be given as http[s]://[USER@]HOST[:PORT][/PATH]";
        return std::nullopt;
    }
    if (tls && !influxTlsUnavailable().empty()) {
        error = influxTlsUnavailable();
        return std::nullopt;
    }
    text.remove_prefix(tls ? 8 : 7);
    const UrlForm form{
        "InfluxDB", "[USER@]HOST[:PORT][/PATH]",
        std::string("set ") + kInfluxPasswordVariable + " or a password_file in the config", true};
    const std::optional<UrlAuthority> authority = parseUrlAuthority(text, form, error);
    if (!authority) {
        return std::nullopt;
    }
    InfluxEndpoint endpoint;
    endpoint.tls = tls;
    endpoint.user = authority->user;
    endpoint.host = authority->host;
    endpoint.port = authority->port.value_or(kInfluxPort);
    std::string_view path = authority->rest;
    // influxWriteRequest appends "/write" or "/api/v2/write", so closing slashes would double up:
    // "/influx/" becomes "/influx", and a lone "/" becomes empty.
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    // The path goes into the request target unencoded, where a ? would begin the query early and a
    // blank would end the target.
    for (const char c : path) {
        if (std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '?' || c == '#' ||
            c == '%') {
            error = "the InfluxDB URL's path may hold no blank, control character, ?, # or %";
            return std::nullopt;
        }
    }
    endpoint.path = std::string(path);
    return endpoint;
}

std::string influxEndpointText(const InfluxEndpoint& endpoint) {
    return authorityText(endpoint.host, endpoint.port);
}

std::optional<std::pair<std::string, std::string>> parseInfluxTag(std::string_view text,
                                                                  std::string& error) {
    // The first '=' splits, so "site=a=b" gives the key "site" and the value "a=b". Neither side
    // may be empty, which also makes key.front() below valid.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
        error = "takes a tag as KEY=VALUE, such as site=north";
        return std::nullopt;
    }
    std::string key(text.substr(0, equals));
    for (const char* own : {"analyzer", "phase", "stat"}) {
        if (key == own) {
            error = "cannot set the tag " + key + ": every point has its own";
            return std::nullopt;
        }
    }
    if (key.front() == '_') {
        error = "a tag key may not begin with _ (InfluxDB keeps those for itself)";
        return std::nullopt;
    }
    // Key and value are checked together. A newline, for one, would end the point's line in the
    // line protocol.
    for (const char c : text) {
        if (std::iscntrl(static_cast<unsigned char>(c)) != 0) {
            error = "a tag may hold no control character";
            return std::nullopt;
        }
    }
    return std::pair{std::move(key), std::string(text.substr(equals + 1))};
}

// Returns the first problem found, or an empty text. The order matters: after the first test
// exactly one of v1 and v2 holds, and the later tests build on that.
std::string influxOptionsError(const InfluxOptions& options) {
    const bool v1 = !options.database.empty();
    const bool v2 = !options.org.empty() || !options.bucket.empty();
    // Equal means both versions are named or neither is. An org without a bucket already counts as
    // 2.x and is caught by the next test.
    if (v1 == v2) {
        return "InfluxDB needs either a database (1.x: --influx-db) or an org and a bucket "
               "(2.x: --influx-org and --influx-bucket), not both";
    }
    if (v2 && (options.org.empty() || options.bucket.empty())) {
        return "InfluxDB 2.x needs both an org (--influx-org) and a bucket (--influx-bucket)";
    }
    if (v2 && !options.token) {
        return std::string("InfluxDB 2.x needs a token: set ") + kInfluxTokenVariable +
               " or a token_file in the config";
    }
    if (v2 && (!options.endpoint.user.empty() || options.password)) {
        return "InfluxDB 2.x logs in with its token, not a user and password";
    }
    if (v1 && options.token) {
        return "an InfluxDB token is given, but a database (1.x) is named: 1.x takes a user "
               "(http://USER@HOST) and a password";
    }
    if (options.password && options.endpoint.user.empty()) {
        return std::string("an InfluxDB password is given (") + kInfluxPasswordVariable +
               " or password_file) but the URL names no user (http://USER@HOST)";
    }
    // A bufferBytes of 0 passes without the lower bound.
    if (options.bufferBytes != 0 && options.bufferBytes < kInfluxLeastBufferBytes) {
        return "the InfluxDB buffer must hold at least " +
               std::to_string(kInfluxLeastBufferBytes / 1024) + " KiB";
    }
    return {};
}

// Expects options that influxOptionsError accepted; a database then selects 1.x and its absence
// 2.x. The result depends on the options alone, so it can serve each batch. Both targets say
// precision=ns, so the batches' timestamps must be in nanoseconds.
InfluxWriteRequest influxWriteRequest(const InfluxOptions& options) {
    InfluxWriteRequest request;
    if (!options.database.empty()) {
        request.target =
            options.endpoint.path + "/write?db=" + queryValue(options.database) + "&precision=ns";
        // Without a user, authorization stays empty and the connection sends no such header. A
        // user without a password logs in with an empty one, as "user:".
        if (!options.endpoint.user.empty()) {
            request.authorization =
                "Basic " + base64(options.endpoint.user + ":" + options.password.value_or(""));
        }
    } else {
        request.target = options.endpoint.path + "/api/v2/write?org=" + queryValue(options.org) +
                         "&bucket=" + queryValue(options.bucket) + "&precision=ns";
        request.authorization = "Token " + options.token.value_or("");
    }
    return request;
}

} // namespace kelvane::publish
