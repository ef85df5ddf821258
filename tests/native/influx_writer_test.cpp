// The InfluxDB writer: its URL, options and the two forms of the write request on their own;
// against a real influxd with a login, every readout arriving once, a wrong password retried
// with the readouts kept, a malformed batch rejected and not sent again, and a database
// stopped and started again mid-run: every readout that the buffer held arrives, once, and a
// full buffer drops its oldest and counts them.
#include "publish/influx_writer.h"
#include "recording/influx_line.h"
#include "sim/realistic_image.h"
#include "tests/support/influx_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/silent_listener.h"
#include "toolkit/gzip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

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
        {[](InfluxOptions& o) { o.bufferReadouts = 1; }, "at least two readouts"},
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
    o.bufferReadouts = 8;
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
    EXPECT_EQ(status.bufferCapacity, 8u);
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
