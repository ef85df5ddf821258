// gzip (RFC 1952) for HTTP answers: the deflate of Boost.Beast (its port of zlib's), so both
// platforms compress alike without a library the Windows zip would have to carry.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::http {

// body as one gzip member, at deflate's fastest level.
std::string gzipped(std::string_view body);

// Whether an Accept-Encoding field value takes gzip: "gzip", "x-gzip" or "*" with a weight
// above 0 ("gzip;q=0" refuses it).
bool acceptsGzip(std::string_view acceptEncoding);

} // namespace kelvane::http
