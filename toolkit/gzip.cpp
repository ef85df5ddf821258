/*
 * Compresses a text into one gzip member with a single deflate call, and decides from an
 * Accept-Encoding value whether a client takes such a body. The two public functions share no
 * state. The header value is cut at commas into entries, and each entry at its first semicolon
 * into a coding and its parameters, which zeroWeight searches for a weight. The pieces are views
 * into the caller's text, so nothing is copied.
 */
#include "toolkit/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

namespace kelvane::toolkit {

namespace {

constexpr int kGzipWindowBits = 15 + 16; // deflate's largest window, in a gzip wrapper
constexpr int kMemoryLevel = 8;          // zlib's default

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // ASCII letters only, whatever the locale: 'G' (71) becomes 'g' (103), other bytes compare
        // as they are.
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
            // "0.00" refuses; "0.001" is taken because of its 1, and so is an empty weight.
            return !weight.empty() && weight[0] == '0' &&
                   weight.find_first_not_of("0.") == std::string_view::npos;
        }
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
    }
    return false;
}

} // namespace

std::string gzipped(std::string_view text, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    // deflateBound needs the initialised stream, because the bound depends on its settings. With
    // that much room one call with Z_FINISH can complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    // zlib declares its input pointer non-const by default, but deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Before the result is judged, so that zlib's state is freed on the throwing path too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) { // deflateBound is enough by its contract
        throw std::runtime_error("gzip: the output did not fit its bound");
    }
    return out;
}

bool acceptsGzip(std::string_view acceptEncoding) {
    // A gzip entry of its own decides; else "*" does.
    std::optional<bool> gzip;
    std::optional<bool> any;
    while (!acceptEncoding.empty()) {
        const std::size_t comma = acceptEncoding.find(',');
        const std::string_view entry = acceptEncoding.substr(0, comma);
        const std::size_t semicolon = entry.find(';');
        const std::string_view coding = trimmed(entry.substr(0, semicolon));
        const bool taken =
            semicolon == std::string_view::npos || !zeroWeight(entry.substr(semicolon + 1));
        if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
            // Either name taking gzip is enough: "gzip;q=0, x-gzip" gives true.
            gzip = gzip.value_or(false) || taken;
        } else if (coding == "*") {
            any = taken;
        }
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    }
    // "gzip;q=0, *" is false, since the named entry outranks the wildcard; "br, *;q=0.5" is true;
    // an empty value is false.
    return gzip ? *gzip : any.value_or(false);
}

} // namespace kelvane::toolkit
