// Writes whole readouts straight to InfluxDB's HTTP write API, from a thread of its own: the agent
// hands over each readout's lines and goes on at once, whether the database is there, slow or
// away.
//
// Readouts wait in a bounded buffer, oldest first. The thread sends them in batches (gzipped, at
// most kInfluxBatchPoints lines, a short wait for more readouts before a batch leaves) and
// removes a batch from the buffer only once InfluxDB has accepted it, so across an outage they
// are sent once, in order, when it returns; a failed attempt is retried with a growing wait.
// With a state folder the buffer goes on in a spool there (influx_spool.h): once a write failed,
// or memory is full, what waits goes to the spool and every new readout after it, until the
// spool is sent; a stop puts what memory holds there too, so a restart or a kill -9 loses
// nothing. A full buffer (memory without a spool, else the spool) drops its oldest readouts and
// counts their points. A batch that InfluxDB refuses as malformed (400, or 422 for points it will
// not store) would be refused again: it is dropped and counted as rejected; one refused as too
// large (413) is sent again in halves, and only a readout refused alone is dropped. A retry
// after an answer that was lost on the way sends the same points again, which InfluxDB stores
// once (the same series and timestamp).
//
// Both forms of the API: 1.x (/write?db=DB, a user and password as HTTP basic authentication) and
// 2.x (/api/v2/write?org=ORG&bucket=BUCKET, a token). Credentials never come from the command
// line: the environment or a file.
#pragma once

#include "recording/influx_status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::publish {

inline constexpr std::uint16_t kInfluxPort = 8086;
// InfluxDB's own advice for the lines of one write.
inline constexpr std::size_t kInfluxBatchPoints = 5000;
// The buffer of readouts waiting for InfluxDB: at least a couple of readouts' room; by default,
// with a spool, about two days of 8 analyzers every second (a readout some 830 bytes gzipped in
// the spool, docs/fleet.md), without one a part of memory (some 7 kB a readout).
inline constexpr std::uint64_t kInfluxLeastBufferBytes = 16 * 1024;
inline constexpr std::uint64_t kInfluxBufferBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kInfluxMemoryBufferBytes = 64 * 1024 * 1024;
// In memory at most this much with a spool beside it (a state folder): more goes to the spool.
inline constexpr std::uint64_t kInfluxMemoryBytes = 8 * 1024 * 1024;
inline constexpr const char* kInfluxPasswordVariable = "KELVANE_INFLUX_PASSWORD";
inline constexpr const char* kInfluxTokenVariable = "KELVANE_INFLUX_TOKEN";

struct InfluxEndpoint {
    bool tls = false; // https://
    std::string user; // 1.x: empty for no login
    std::string host;
    std::uint16_t port = kInfluxPort;
    std::string path; // a prefix before /write, such as "/influx" behind a proxy; no trailing '/'
};

// http[s]://[USER@]HOST[:PORT][/PATH]; HOST a name, an IPv4 address or an IPv6 address in
// brackets. Nothing when malformed, with error saying why; a password in the URL is refused
// without repeating it; https:// refused by a build without TLS (influxTlsUnavailable).
std::optional<InfluxEndpoint> parseInfluxUrl(std::string_view text, std::string& error);
// host:port as people read it.
std::string influxEndpointText(const InfluxEndpoint& endpoint);
// Why a build without TLS refuses https://; empty where TLS is there.
std::string influxTlsUnavailable();

// The limits of each network step: a connection (with its TLS handshake) within the first, the
// batch taken and then answered each within the second.
inline constexpr std::chrono::milliseconds kInfluxConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kInfluxAnswerTimeout{10000};

struct InfluxOptions {
    InfluxEndpoint endpoint;
    std::string database;                // 1.x
    std::optional<std::string> password; // 1.x, only with endpoint.user; never printed
    std::string org, bucket;             // 2.x
    std::optional<std::string> token;    // 2.x; never printed
    std::string caFile; // https://: PEM certificates to trust instead of the system's
    // The most the readouts waiting may take, in bytes of their lines in memory and of the
    // spool's files (gzipped) on disk; 0: kInfluxBufferBytes with a spool, else
    // kInfluxMemoryBufferBytes.
    std::uint64_t bufferBytes = 0;
    // Where the spool goes; empty: memory only.
    std::string spoolDir;
    // With a spool, memory's part (0: kInfluxMemoryBytes, at most bufferBytes).
    std::uint64_t memoryBytes = 0;
    std::chrono::milliseconds connectTimeout = kInfluxConnectTimeout;
    std::chrono::milliseconds answerTimeout = kInfluxAnswerTimeout;
    // How long a batch waits for more readouts once the first is there.
    std::chrono::milliseconds linger{200};
    // Where the writer tells people what happens to the database: one line per call, without a
    // line feed; called from the writer's thread.
    std::function<void(const std::string&)> log;
};

// KEY=VALUE, a tag added to every point; neither empty, the key none of the points' own
// (analyzer, phase, stat) nor beginning with '_' (InfluxDB's own). Nothing when wrong, with
// error saying why.
std::optional<std::pair<std::string, std::string>> parseInfluxTag(std::string_view text,
                                                                  std::string& error);

// One form and its parts: a database (1.x) or an org and a bucket with a token (2.x), a password
// only with a user. Empty when fine.
std::string influxOptionsError(const InfluxOptions& options);

// What a write sends besides its body.
struct InfluxWriteRequest {
    std::string target;        // path and query
    std::string authorization; // the Authorization field's value; empty for none
};
InfluxWriteRequest influxWriteRequest(const InfluxOptions& options);

// The answer to one write: the status code (0 when none came: no connection, a time-out), the
// start of the body, and how long the server asked us to wait (Retry-After) if it did.
struct InfluxWriteAnswer {
    int status = 0;
    std::string text; // the server's words, or why nothing came
    std::optional<std::chrono::seconds> retryAfter;
};

struct InfluxConnectionOptions {
    InfluxEndpoint endpoint;
    std::string caFile;
    std::chrono::milliseconds connectTimeout = kInfluxConnectTimeout;
    std::chrono::milliseconds answerTimeout = kInfluxAnswerTimeout;
};

// Posts one gzipped batch. A connection kept between calls; portable (Boost.Beast on Asio, TLS
// by OpenSSL where the build has it).
class InfluxConnection {
  public:
    explicit InfluxConnection(const InfluxConnectionOptions& options);
    ~InfluxConnection();
    InfluxConnection(const InfluxConnection&) = delete;
    InfluxConnection& operator=(const InfluxConnection&) = delete;
    // Reads what TLS needs (the CA file or the system's); empty when fine, else why not.
    std::string prepare();
    // From one thread at a time. Never waits longer than the limits of its steps.
    InfluxWriteAnswer post(const InfluxWriteRequest& request, const std::string& gzipped);
    // From any thread: a post under way ends at once (status 0), and every later one too.
    void abort();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

using InfluxStatus = recording::InfluxStatus;

class InfluxWriter {
  public:
    // Starts the thread; nullptr and error set when the options are unusable.
    static std::unique_ptr<InfluxWriter> start(InfluxOptions options, std::string& error);
    // Gives the thread a moment to send what waits, then joins it; what is left is told.
    ~InfluxWriter();
    InfluxWriter(const InfluxWriter&) = delete;
    InfluxWriter& operator=(const InfluxWriter&) = delete;

    // The lines of one whole readout (influxLines), each ending in "\n". Never waits.
    void write(std::string lines);
    InfluxStatus status() const;

    struct Impl;

  private:
    explicit InfluxWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::publish
