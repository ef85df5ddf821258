// gzip (RFC 1952) for HTTP bodies, both ways serve speaks HTTP: its answers to clients that take
// gzip and its batches to InfluxDB. zlib, linked statically into the Windows build.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::toolkit {

// The fastest level, for answers: a 24 h history at 10 s goes in about a third of its size in a
// fraction of the default level's time (which saves another fifth of the size), made while
// other requests wait for the server's threads.
inline constexpr int kGzipFastest = 1;
inline constexpr int kGzipDefault = 6; // zlib's default

// text as one gzip member.
std::string gzipped(std::string_view text, int level);

// Whether an Accept-Encoding field value takes gzip: "gzip", "x-gzip" or "*" with a weight
// above 0 ("gzip;q=0" refuses it).
bool acceptsGzip(std::string_view acceptEncoding);

} // namespace kelvane::toolkit
