#include "http/gzip.h"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <cstdint>
#include <optional>

namespace kelvane::http {

namespace {

namespace zlib = boost::beast::zlib;

// The fastest level: a 24 h history at 10 s goes in about a third of its size and a fifth of the
// time of zlib's default level 6 (which saves another fifth), and an answer is made while other
// requests wait for the server's threads.
constexpr int kLevel = 1;
constexpr int kWindowBits = 15; // the largest window, as gzip itself uses
constexpr int kMemoryLevel = 8;

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Only ASCII letters are folded, whatever the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A weight of "0", "0.", "0.0" ... "0.000" is a refusal; any other is taken.
bool zeroWeight(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=') {
            const std::string_view weight = parameter.substr(2);
            return !weight.empty() && weight[0] == '0' &&
                   weight.find_first_not_of("0.") == std::string_view::npos;
        }
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
    }
    return false;
}

} // namespace

std::string gzipped(std::string_view body) {
    // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    zlib::deflate_stream stream;
    stream.reset(kLevel, kWindowBits, kMemoryLevel, zlib::Strategy::normal);
    const std::size_t headerSize = out.size();
    out.resize(headerSize + stream.upper_bound(body.size()));
    zlib::z_params params;
    params.next_in = body.data();
    params.avail_in = body.size();
    params.next_out = out.data() + headerSize;
    params.avail_out = out.size() - headerSize;
    boost::beast::error_code error;
    // The upper bound leaves room for the whole stream, so one finishing call ends it.
    stream.write(params, zlib::Flush::finish, error);
    out.resize(headerSize + params.total_out);
    boost::crc_32_type crc;
    crc.process_bytes(body.data(), body.size());
    appendLittleEndian(out, crc.checksum());
    appendLittleEndian(out, static_cast<std::uint32_t>(body.size()));
    return out;
}

bool acceptsGzip(std::string_view acceptEncoding) {
    // A gzip entry of its own decides; else "*" does.
    std::optional<bool> gzip;
    // Kept apart from gzip because the order of entries must not matter: "*, gzip;q=0" and
    // "gzip;q=0, *" both refuse.
    std::optional<bool> any;
    while (!acceptEncoding.empty()) {
        const std::size_t comma = acceptEncoding.find(',');
        const std::string_view entry = acceptEncoding.substr(0, comma);
        const std::size_t semicolon = entry.find(';');
        const std::string_view coding = trimmed(entry.substr(0, semicolon));
        const bool taken =
            semicolon == std::string_view::npos || !zeroWeight(entry.substr(semicolon + 1));
        if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
            // One accepted spelling is enough: "x-gzip;q=0, gzip" takes gzip.
            gzip = gzip.value_or(false) || taken;
        } else if (coding == "*") {
            any = taken;
        }
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    }
    // An empty field, or one naming neither gzip nor "*", gives false and the answer goes
    // uncompressed.
    return gzip ? *gzip : any.value_or(false);
}

} // namespace kelvane::http
