// The InfluxDB writer: its URL, options and the two forms of the write request on their own;
// against a real influxd with a login, every readout arriving once, a wrong password retried
// with the readouts kept, a malformed batch rejected and not sent again, and a database
// stopped and started again mid-run: every readout that the buffer held arrives, once, and a
// full buffer drops its oldest and counts them.
#include "publish/influx_spool.h"
#include "publish/influx_writer.h"
#include "recording/influx_line.h"
#include "sim/realistic_image.h"
#include "tests/support/influx_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "toolkit/gzip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::publish;
using kelvane::recording::influxLines;
using namespace std::chrono_literals;

TEST(InfluxUrl, TakesHostPortUserAndPathAndRefusesTheRest) {
    struct Good {
        const char* url;
        const char* user;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    const Good good[] = {
        {"http://db", "", "db", 8086, ""},
        {"http://agent@127.0.0.1:8087/", "agent", "127.0.0.1", 8087, ""},
        {"http://[::1]:9000/influx//", "", "::1", 9000, "/influx"},
        {"https://db.example.org/", "", "db.example.org", 8086, ""},
    };
    for (const Good& c : good) {
        std::string error;
        const auto endpoint = parseInfluxUrl(c.url, error);
        ASSERT_TRUE(endpoint) << c.url << ": " << error;
        EXPECT_EQ(endpoint->user, c.user) << c.url;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
        EXPECT_EQ(endpoint->path, c.path) << c.url;
        EXPECT_EQ(endpoint->tls, std::string_view(c.url).rfind("https", 0) == 0) << c.url;
    }
    struct Bad {
        const char* url;
        const char* says;
    };
    const Bad bad[] = {
        {"db:8086", "http[s]://[USER@]HOST[:PORT][/PATH]"},
        {"ftp://db", "http[s]://[USER@]HOST[:PORT][/PATH]"},
        {"http://agent:s3cret@db", "KELVANE_INFLUX_PASSWORD"},
        {"http://db:0", "1 to 65535"},
        {"http://", "no host"},
        {"http://db/write?db=x", "no blank, control character, ?"},
    };
    for (const Bad& c : bad) {
        std::string error;
        EXPECT_FALSE(parseInfluxUrl(c.url, error)) << c.url;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.url << ": " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

TEST(InfluxOptions, OneFormWithItsCredentialsAndTheRequestOfEach) {
    InfluxOptions v1;
    v1.endpoint.user = "agent";
    v1.endpoint.path = "/influx";
    v1.database = "site one";
    v1.password = "right horse";
    EXPECT_EQ(influxOptionsError(v1), "");
    const InfluxWriteRequest first = influxWriteRequest(v1);
    EXPECT_EQ(first.target, "/influx/write?db=site%20one&precision=ns");
    EXPECT_EQ(first.authorization, "Basic YWdlbnQ6cmlnaHQgaG9yc2U="); // agent:right horse

    InfluxOptions v2;
    v2.org = "home";
    v2.bucket = "energy/raw";
    v2.token = "t0k3n";
    EXPECT_EQ(influxOptionsError(v2), "");
    const InfluxWriteRequest second = influxWriteRequest(v2);
    EXPECT_EQ(second.target, "/api/v2/write?org=home&bucket=energy%2Fraw&precision=ns");
    EXPECT_EQ(second.authorization, "Token t0k3n");

    struct Bad {
        std::function<void(InfluxOptions&)> change;
        const char* says;
    };
    const Bad bad[] = {
        {[](InfluxOptions& o) { o = {}; }, "either a database"},
        {[](InfluxOptions& o) { o.database = "x"; }, "not both"},
        {[](InfluxOptions& o) { o.bucket.clear(); }, "both an org"},
        {[](InfluxOptions& o) { o.token.reset(); }, "KELVANE_INFLUX_TOKEN"},
        {[](InfluxOptions& o) { o.endpoint.user = "agent"; }, "not a user and password"},
        {[](InfluxOptions& o) { o.bufferBytes = 1000; }, "at least 16 KiB"},
    };
    for (const Bad& c : bad) {
        InfluxOptions options = v2;
        c.change(options);
        EXPECT_NE(influxOptionsError(options).find(c.says), std::string::npos)
            << influxOptionsError(options);
    }
    InfluxOptions passwordOnly = v1;
    passwordOnly.endpoint.user.clear();
    EXPECT_NE(influxOptionsError(passwordOnly).find("names no user"), std::string::npos);
    InfluxOptions tokenFor1 = v1;
    tokenFor1.token = "t";
    EXPECT_NE(influxOptionsError(tokenFor1).find("1.x takes a user"), std::string::npos);
}

constexpr const char* kUser = "agent";
constexpr const char* kPassword = "right horse";

class InfluxWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kInfluxd, X_OK) != 0) {
            GTEST_SKIP() << kInfluxd << " is not installed (Debian package influxdb, which "
                         << "scripts/install-deps.sh installs)";
        }
        ASSERT_TRUE(influx_.start());
        ASSERT_EQ(influx_.query("CREATE DATABASE kelvane").status, 200);
    }

    InfluxOptions options(const char* password = kPassword) {
        InfluxOptions o;
        o.endpoint.host = "127.0.0.1";
        o.endpoint.port = influx_.port();
        o.endpoint.user = kUser;
        o.password = password;
        o.database = "kelvane";
        o.linger = 50ms;
        o.log = log_.sink();
        return o;
    }

    // Readout number n of analyzer, one second apart.
    static std::string readout(const std::string& analyzer, int n) {
        const std::int64_t ns = 1'766'000'000'000'000'000 + std::int64_t{n} * 1'000'000'000;
        return influxLines(analyzer, ns, sim::makeRealisticImage(static_cast<std::uint32_t>(n), 0));
    }
    static std::size_t points(const std::string& lines) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }

    // How many points the database holds per readout time of the analyzer.
    std::map<std::int64_t, std::size_t> stored(const std::string& analyzer) {
        return stored(influx_, analyzer);
    }
    static std::map<std::int64_t, std::size_t> stored(InfluxServer& influx,
                                                      const std::string& analyzer) {
        const HttpReply reply =
            influx.query("SELECT count(value) FROM /^kelvane_/ WHERE analyzer = '" + analyzer +
                             "' GROUP BY time(1s), phase, stat fill(none)",
                         "kelvane");
        std::map<std::int64_t, std::size_t> counts;
        const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
        if (!answer.is_object()) {
            return counts;
        }
        for (const auto& series : answer["results"][0].value("series", nlohmann::json::array())) {
            for (const auto& point : series["values"]) {
                counts[point[0].get<std::int64_t>()] += point[1].get<std::size_t>();
            }
        }
        return counts;
    }

    static std::int64_t timeOf(int n) {
        return 1'766'000'000'000'000'000 + std::int64_t{n} * 1'000'000'000;
    }

    InfluxServer influx_{{.user = kUser, .password = kPassword}};
    LogLines log_;
};

TEST_F(InfluxWriterTest, EveryReadoutArrivesOnceInGzippedBatches) {
    std::string error;
    auto writer = InfluxWriter::start(options(), error);
    ASSERT_NE(writer, nullptr) << error;
    std::size_t total = 0;
    for (int n = 0; n < 30; ++n) {
        for (const char* analyzer : {"north", "south"}) {
            const std::string lines = readout(analyzer, n);
            total += points(lines);
            writer->write(lines);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == total; }, 20s))
        << log_.all();
    const InfluxStatus status = writer->status();
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(status.bufferedReadouts, 0u);
    EXPECT_EQ(status.pointsDropped + status.pointsRejected, 0u);
    EXPECT_EQ(status.lastError, "");
    for (const char* analyzer : {"north", "south"}) {
        const auto counts = stored(analyzer);
        ASSERT_EQ(counts.size(), 30u) << analyzer;
        for (int n = 0; n < 30; ++n) {
            EXPECT_EQ(counts.at(timeOf(n)), points(readout(analyzer, n))) << analyzer << " " << n;
        }
    }
}

TEST_F(InfluxWriterTest, AWrongPasswordIsRetriedWithTheReadoutsKeptAndAMalformedBatchIsNot) {
    std::string error;
    const std::string first = readout("north", 0);
    {
        auto writer = InfluxWriter::start(options("wrong horse"), error);
        ASSERT_NE(writer, nullptr) << error;
        writer->write(first);
        ASSERT_TRUE(waitUntil([&] { return !writer->status().lastError.empty(); }, 20s));
        const InfluxStatus status = writer->status();
        EXPECT_NE(status.lastError.find("answered 401"), std::string::npos) << status.lastError;
        EXPECT_EQ(status.lastError.find("wrong horse"), std::string::npos);
        EXPECT_EQ(status.bufferedReadouts, 1u);
        EXPECT_EQ(status.pointsWritten, 0u);
    }
    EXPECT_NE(log_.all().find("1 readouts (" + std::to_string(points(first)) +
                              " points) were not written"),
              std::string::npos)
        << log_.all();

    auto writer = InfluxWriter::start(options(), error);
    ASSERT_NE(writer, nullptr) << error;
    writer->write("kelvane_voltage,analyzer=bad value= 5\n");
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsRejected == 1; }, 20s)) << log_.all();
    const std::string good = readout("north", 1);
    writer->write(good);
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == points(good); }, 20s))
        << log_.all();
    EXPECT_EQ(writer->status().pointsRejected, 1u);
    EXPECT_NE(log_.all().find("refused 1 points as malformed"), std::string::npos);
}

TEST_F(InfluxWriterTest, AcrossAnOutageTheBufferedReadoutsArriveOnceAndAFullBufferDropsTheOldest) {
    InfluxOptions o = options();
    // Room for readouts 9-16 exactly.
    o.bufferBytes = 0;
    for (int n = 9; n < 17; ++n) {
        o.bufferBytes += readout("hall", n).size();
    }
    std::string error;
    auto writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    const std::size_t perReadout = points(readout("hall", 0));

    // Before the outage: 0-4 arrive.
    for (int n = 0; n < 5; ++n) {
        writer->write(readout("hall", n));
    }
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == 5 * perReadout; }, 20s));

    // The database goes away: 5-16 wait, the buffer holds 8 of them, 5-8 are dropped.
    influx_.stop();
    for (int n = 5; n < 17; ++n) {
        writer->write(readout("hall", n));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(waitUntil([&] { return !writer->status().reachable; }, 20s));
    InfluxStatus status = writer->status();
    EXPECT_EQ(status.bufferedReadouts, 8u);
    EXPECT_EQ(status.bufferedPoints, 8 * perReadout);
    EXPECT_EQ(status.bufferCapacity, o.bufferBytes);
    EXPECT_EQ(status.bufferedBytes, o.bufferBytes);
    EXPECT_EQ(status.pointsDropped, 4 * perReadout);
    EXPECT_NE(status.lastError.find("cannot write to InfluxDB 127.0.0.1:"), std::string::npos)
        << status.lastError;

    // It returns: 9-16 arrive, then 17-19 written afterwards.
    ASSERT_TRUE(influx_.start());
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == 13 * perReadout; }, 40s))
        << log_.all();
    for (int n = 17; n < 20; ++n) {
        writer->write(readout("hall", n));
    }
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == 16 * perReadout; }, 40s))
        << log_.all();
    status = writer->status();
    EXPECT_EQ(status.bufferedReadouts, 0u);
    EXPECT_EQ(status.lastError, "");
    EXPECT_NE(log_.all().find("takes the readouts again"), std::string::npos) << log_.all();

    const auto counts = stored("hall");
    for (int n = 0; n < 20; ++n) {
        const bool dropped = n >= 5 && n < 9;
        EXPECT_EQ(counts.count(timeOf(n)), dropped ? 0u : 1u) << n;
        if (!dropped && counts.count(timeOf(n)) == 1) {
            EXPECT_EQ(counts.at(timeOf(n)), perReadout) << n;
        }
    }
}

} // namespace
} // namespace kelvane::test

namespace kelvane::test {
namespace {

// A database that takes the connection and never answers: each write ends at its limit with
// words that say so, and a stop ends a write under way at once rather than after its limit.
TEST_F(InfluxWriterTest, ASilentDatabaseIsToldAndAStopEndsAWriteUnderWay) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    InfluxOptions o = options();
    o.endpoint.port = silent.port();
    o.answerTimeout = 300ms;
    std::string error;
    auto writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    writer->write(readout("north", 0));
    const std::string says =
        "took the connection but did not answer within 0.3 s (is it InfluxDB?)";
    ASSERT_TRUE(waitUntil([&] { return !writer->status().lastError.empty(); }, 20s));
    EXPECT_NE(writer->status().lastError.find(says), std::string::npos)
        << writer->status().lastError;
    EXPECT_EQ(writer->status().bufferedReadouts, 1u);
    EXPECT_GE(log_.containing(says), 1u) << log_.all();

    // With the documented limits a write waits up to 10 s for its answer; a stop does not.
    o.answerTimeout = kInfluxAnswerTimeout;
    writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    writer->write(readout("north", 1));
    std::this_thread::sleep_for(300ms);
    const auto stopped = std::chrono::steady_clock::now();
    writer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4s);
    EXPECT_NE(log_.all().find("1 readouts"), std::string::npos) << log_.all();
}

// A server whose body-size limit a batch exceeds (413) gets the same readouts again in halves,
// down to one readout; only a readout refused alone is dropped, and counted.
TEST_F(InfluxWriterTest, ABatchTooLargeIsHalvedAndOnlyAReadoutRefusedAloneIsDropped) {
    std::string fourReadouts, huge;
    for (int n = 0; n < 4; ++n) {
        fourReadouts += readout("hall", 100 + n);
    }
    for (int n = 0; n < 24; ++n) {
        huge += readout("huge", n);
    }
    const std::size_t limit = toolkit::gzipped(fourReadouts, toolkit::kGzipDefault).size();
    ASSERT_GT(toolkit::gzipped(huge, toolkit::kGzipDefault).size(), limit);
    InfluxServer small({.user = kUser, .password = kPassword, .maxBodyBytes = limit});
    ASSERT_TRUE(small.start());
    ASSERT_EQ(small.query("CREATE DATABASE kelvane").status, 200);

    InfluxOptions o = options();
    o.endpoint.port = small.port();
    o.linger = 300ms;
    std::string error;
    auto writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    std::size_t total = 0;
    for (int n = 0; n < 16; ++n) {
        const std::string lines = readout("hall", n);
        total += points(lines);
        writer->write(lines);
        if (n == 7) {
            writer->write(huge);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == total; }, 30s))
        << log_.all();
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsRejected == points(huge); }, 30s))
        << log_.all();
    EXPECT_EQ(writer->status().bufferedReadouts, 0u);
    EXPECT_GE(log_.containing("as too large (413); batches now take at most"), 1u) << log_.all();
    EXPECT_EQ(log_.containing("refused one readout of " + std::to_string(points(huge)) +
                              " points as too large (413)"),
              1u)
        << log_.all();
    const auto counts = stored(small, "hall");
    ASSERT_EQ(counts.size(), 16u);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(counts.count(timeOf(n)), 1u) << n;
    }
    EXPECT_TRUE(stored(small, "huge").empty());
}

} // namespace
} // namespace kelvane::test

namespace kelvane::test {
namespace {

// With a spool in a state folder: across an outage, a stop and start of the writer and a kill -9
// of a process writing, every readout arrives once, in order of time; a torn record at a
// segment's end (the crash while it was written) is left out with a word and the rest is sent.
TEST_F(InfluxWriterTest, WithASpoolEveryReadoutArrivesAcrossAStopAndAKill) {
    const TempDir state("influx-spool");
    InfluxOptions o = options();
    o.spoolDir = state.path();
    o.memoryBytes = 64 * 1024; // some ten readouts
    o.bufferBytes = 16 * 1024 * 1024;
    influx_.stop();

    // A process that spools readouts 0-9 and is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto writer = InfluxWriter::start(o, error);
        for (int n = 0; n < 10 && writer != nullptr; ++n) {
            writer->write(readout("hall", n));
            std::this_thread::sleep_for(20ms);
        }
        waitUntil([&] { return writer->status().spooledReadouts == 10; }, 20s);
        ::kill(::getpid(), SIGKILL);
    }
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(childStatus));

    // A writer that spools 10-19 during the outage and stops.
    std::string error;
    {
        auto writer = InfluxWriter::start(o, error);
        ASSERT_NE(writer, nullptr) << error;
        for (int n = 10; n < 20; ++n) {
            writer->write(readout("hall", n));
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(log_.containing("10 readouts (" + std::to_string(10 * points(readout("hall", 0))) +
                              " points) wait in the InfluxDB spool from before"),
              1u)
        << log_.all();
    EXPECT_EQ(log_.containing("wait in the InfluxDB spool for the next start"), 1u) << log_.all();

    // A torn record after them, as a crash halfway through an append leaves.
    std::vector<std::string> names;
    ASSERT_TRUE(spoolFileNames(state.path(), kInfluxSpoolPrefix, names, error)) << error;
    ASSERT_FALSE(names.empty());
    std::sort(names.begin(), names.end());
    {
        std::ofstream torn(state.file(names.back()), std::ios::app | std::ios::binary);
        torn << "KVS1\0\0\0\0\xff\xff";
    }

    // The database returns; readouts 20-24 come after what waited.
    ASSERT_TRUE(influx_.start());
    auto writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    for (int n = 20; n < 25; ++n) {
        writer->write(readout("hall", n));
    }
    const std::size_t perReadout = points(readout("hall", 0));
    ASSERT_TRUE(waitUntil([&] { return writer->status().pointsWritten == 25 * perReadout; }, 30s))
        << log_.all();
    EXPECT_EQ(writer->status().bufferedReadouts, 0u);
    EXPECT_EQ(writer->status().pointsDropped, 0u);
    EXPECT_EQ(log_.containing("ends in a torn record"), 1u) << log_.all();
    const auto counts = stored("hall");
    ASSERT_EQ(counts.size(), 25u);
    for (int n = 0; n < 25; ++n) {
        EXPECT_EQ(counts.count(timeOf(n)) == 1 ? counts.at(timeOf(n)) : 0, perReadout) << n;
    }
    // Sent segments are gone.
    writer.reset();
    names.clear();
    ASSERT_TRUE(spoolFileNames(state.path(), kInfluxSpoolPrefix, names, error)) << error;
    EXPECT_TRUE(names.empty()) << names.front();
}

// A spool that fills drops its oldest readouts and counts them; the newest arrive. A link
// planted under a segment's name is never followed.
TEST_F(InfluxWriterTest, AFullSpoolDropsItsOldestAndALinkInItIsLeftAlone) {
    const TempDir state("influx-spool");
    const TempDir elsewhere("influx-target");
    elsewhere.write("precious", "keep me\n");
    const std::string planted = state.file(std::string(kInfluxSpoolPrefix) + "0000000001");
    ASSERT_EQ(::symlink(elsewhere.file("precious").c_str(), planted.c_str()), 0);

    InfluxOptions o = options();
    o.spoolDir = state.path();
    o.bufferBytes = 128 * 1024; // memory some 18 readouts, the spool some 150
    influx_.stop();
    std::string error;
    auto writer = InfluxWriter::start(o, error);
    ASSERT_NE(writer, nullptr) << error;
    constexpr int kReadouts = 240;
    for (int n = 0; n < kReadouts; ++n) {
        writer->write(readout("hall", n));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return writer->status().spooledReadouts > 0 &&
                   writer->status().bufferedReadouts == writer->status().spooledReadouts;
        },
        20s));
    EXPECT_EQ(log_.containing("is a link, which the spool never follows"), 1u) << log_.all();
    const InfluxStatus full = writer->status();
    EXPECT_GT(full.pointsDropped, 0u);
    EXPECT_LE(full.bufferedBytes, o.bufferBytes);
    EXPECT_GE(log_.containing("the InfluxDB spool is full"), 1u);

    ASSERT_TRUE(influx_.start());
    const std::size_t perReadout = points(readout("hall", 0));
    ASSERT_TRUE(waitUntil([&] { return writer->status().bufferedReadouts == 0; }, 30s))
        << log_.all();
    const InfluxStatus done = writer->status();
    EXPECT_EQ(done.pointsWritten + done.pointsDropped, kReadouts * perReadout);
    // What arrived is the newest: from some readout on, every one.
    const auto counts = stored("hall");
    ASSERT_FALSE(counts.empty());
    const std::size_t arrived = done.pointsWritten / perReadout;
    EXPECT_EQ(counts.size(), arrived);
    for (int n = kReadouts - static_cast<int>(arrived); n < kReadouts; ++n) {
        EXPECT_EQ(counts.count(timeOf(n)), 1u) << n;
    }
    std::ifstream precious(elsewhere.file("precious"));
    std::string kept;
    std::getline(precious, kept);
    EXPECT_EQ(kept, "keep me");
}

} // namespace
} // namespace kelvane::test

namespace kelvane::test {
namespace {

// TLS to InfluxDB: the certificate checked against the CA given and the host named, and each
// failure in words that say what to change.
TEST_F(InfluxWriterTest, OverTlsTheServerIsCheckedAndEachFailureSaysWhy) {
    InfluxServer secure({.user = kUser, .password = kPassword, .maxBodyBytes = 0, .tls = true});
    ASSERT_TRUE(secure.start());
    ASSERT_EQ(secure.query("CREATE DATABASE kelvane").status, 200);
    const TempDir other("influx-other-ca");
    ASSERT_TRUE(makeTestCertificate(other, "other"));

    struct Case {
        const char* what;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string caFile;
        std::string says; // empty: written
    };
    const Case cases[] = {
        {"its CA", true, "127.0.0.1", secure.port(), secure.certificate(), ""},
        {"another CA", true, "127.0.0.1", secure.port(), other.file("other.crt"),
         "over TLS: certificate verify failed"},
        {"another name", true, "localhost", secure.port(), secure.certificate(),
         "(the server's certificate is not signed by the CA given, or does not name the host)"},
        {"the system's CAs", true, "127.0.0.1", secure.port(), "", "certificate verify failed"},
        {"http:// to TLS", false, "127.0.0.1", secure.port(), "", "(a TLS port: https:// then?)"},
        {"https:// to plain", true, "127.0.0.1", influx_.port(), "",
         "(the port speaks no TLS: http:// then?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        InfluxOptions o = options();
        o.log = log.sink();
        o.endpoint.tls = c.tls;
        o.endpoint.host = c.host;
        o.endpoint.port = c.port;
        o.caFile = c.caFile;
        std::string error;
        auto writer = InfluxWriter::start(o, error);
        ASSERT_NE(writer, nullptr) << error;
        const std::string lines = readout("tls", 0);
        writer->write(lines);
        if (c.says.empty()) {
            EXPECT_TRUE(
                waitUntil([&] { return writer->status().pointsWritten == points(lines); }, 20s))
                << log.all();
            continue;
        }
        EXPECT_TRUE(waitUntil([&] { return log.containing(c.says) > 0; }, 20s)) << log.all();
        EXPECT_EQ(writer->status().pointsWritten + writer->status().pointsRejected, 0u);
        EXPECT_EQ(writer->status().bufferedReadouts, 1u);
    }
    EXPECT_EQ(stored(secure, "tls").size(), 1u);

    InfluxOptions unreadable = options();
    unreadable.endpoint.tls = true;
    unreadable.caFile = other.file("missing.crt");
    std::string error;
    EXPECT_EQ(InfluxWriter::start(unreadable, error), nullptr);
    EXPECT_NE(error.find("cannot read the InfluxDB CA file " + other.file("missing.crt")),
              std::string::npos)
        << error;
}

} // namespace
} // namespace kelvane::test
