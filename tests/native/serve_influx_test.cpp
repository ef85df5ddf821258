// kelvane-cli serve writing to a real InfluxDB (Debian's influxd 1.6) with a login, the password
// from a file named in the config file: the database is stopped and started again mid-run, and
// every whole readout serve reports arrives, once, with the values the simulator served; the
// outage shows in /api/v1/outputs and the metrics while it lasts. A database that takes the
// connection and never answers is told, and a stop ends serve at once all the same.
#include "measurement/image_items.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/influx_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The loop that builds the config and the loop that checks the database both count from 1 to this
// number, so the names a1 and a2 mean the same analyzers in both.
constexpr int kAnalyzers = 2;

// Reads the port out of the address serve prints on stderr. The tests ask for port 0, so the
// system picks one and this text is where they learn it. Returns 0 while no address is there,
// which callers have to rule out before they use it.
std::uint16_t servePort(const ToolProcess& serve) {
    std::smatch match;
    // The match keeps iterators into the searched string, so the text needs a name that lives as
    // long as the match.
    const std::string err = serve.err();
    return std::regex_search(err, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))
               ? static_cast<std::uint16_t>(std::stoi(match[1]))
               : 0;
}

// The last argument turns exceptions off: a body that is no JSON gives a discarded value, for
// which is_object() is false, so a polling caller can simply look again.
json getJson(std::uint16_t port, const std::string& target) {
    return json::parse(httpGet(port, target).body, nullptr, false);
}

TEST(ServeInflux, EveryWholeReadoutArrivesOnceAcrossARestartOfTheDatabase) {
    if (::access(kInfluxd, X_OK) != 0) {
        GTEST_SKIP() << kInfluxd << " is not installed (Debian package influxdb, which "
                     << "scripts/install-deps.sh installs)";
    }
    InfluxServer influx({.user = "agent", .password = "right horse"});
    ASSERT_TRUE(influx.start());
    ASSERT_EQ(influx.query("CREATE DATABASE site").status, 200);

    // The simulators have to live to the end of the test, since their served images are compared
    // with the database after serve has ended.
    std::vector<std::unique_ptr<sim::PtyServer>> sims;
    TempDir dir("serve-influx");
    // The database's port is written into the config once, so the restart further down works only
    // if the database comes back on the same port. The user stands in the URL, the password only
    // in its file.
    std::string config = "interval = 0.2\nlisten = \"127.0.0.1:0\"\n"
                         "[influx]\nurl = \"http://agent@127.0.0.1:" +
                         std::to_string(influx.port()) +
                         "\"\ndatabase = \"site\"\npassword_file = \"" + dir.file("password") +
                         "\"\n";
    for (int i = 1; i <= kAnalyzers; ++i) {
        sim::PtyServerOptions options;
        // Seeds 41 and 42, one for each analyzer.
        options.analyzer.seed = static_cast<std::uint32_t>(40 + i);
        std::string error;
        sims.push_back(sim::PtyServer::start(options, error));
        ASSERT_NE(sims.back(), nullptr) << error;
        config += "[[analyzer]]\nname = \"a" + std::to_string(i) + "\"\nport = \"" +
                  sims.back()->slavePath() + "\"\n";
    }
    // The file ends in a newline that the password given to the database lacks, so the login works
    // only if serve leaves the line end off and keeps the space within.
    dir.write("password", "right horse\n");
    ::chmod(dir.file("password").c_str(), 0600);
    dir.write("serve.toml", config);

    ToolProcess serve({"serve", "--config", dir.file("serve.toml")});
    // The slash and line end close the address, so servePort finds the whole port number and not
    // its first digits.
    ASSERT_TRUE(serve.waitForError("/\n")) << serve.err();
    const std::uint16_t port = servePort(serve);
    ASSERT_NE(port, 0);
    const auto written = [&] {
        const json outputs = getJson(port, "/api/v1/outputs");
        return outputs.is_object() && outputs["influx"].is_object()
                   ? outputs["influx"]["points_written"].get<std::uint64_t>()
                   : 0;
    };
    // The outage has to interrupt writes that already worked; a stop before the first point would
    // only test a failed first connection.
    ASSERT_TRUE(serve.waitUntil([&] { return written() > 0; })) << serve.err();

    // The database goes away for a while: the readouts wait, and both say so.
    influx.stop();
    // Both conditions must hold in one reply, so the metrics read next come from within the
    // outage, with readouts waiting.
    ASSERT_TRUE(serve.waitUntil([&] {
        const json outputs = getJson(port, "/api/v1/outputs");
        return outputs.is_object() && outputs["influx"].is_object() &&
               !outputs["influx"]["reachable"].get<bool>() &&
               outputs["influx"]["buffered_readouts"].get<std::size_t>() >= 4;
    })) << serve.err();
    const std::string metrics = httpGet(port, "/metrics").body;
    EXPECT_NE(metrics.find("kelvane_influx_up 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kelvane_influx_points_total{result=\"dropped\"} 0\n"),
              std::string::npos);
    // 67108864 bytes are 64 * 1024 * 1024, or 64 MiB. The config names no size, so this is what
    // serve takes by itself.
    EXPECT_NE(metrics.find("kelvane_influx_buffer_capacity_bytes 67108864\n"), std::string::npos);
    // The first digit must be 1 to 9, so a count of 0 fails while 4 or 12 passes.
    EXPECT_TRUE(std::regex_search(metrics, std::regex("kelvane_influx_buffer_readouts [1-9]")));

    // It returns; what waited arrives and the readouts go on.
    ASSERT_TRUE(influx.start());
    // Up to two may still wait because both analyzers go on reading every 0.2 s; asking for
    // exactly none would depend on the moment of the look.
    ASSERT_TRUE(serve.waitUntil([&] {
        const json outputs = getJson(port, "/api/v1/outputs");
        return outputs["influx"]["reachable"].get<bool>() &&
               outputs["influx"]["buffered_readouts"].get<std::size_t>() <= 2;
    })) << serve.err();
    // Readouts may still be in the buffer at this moment. The counts compared below come out equal
    // only if serve writes them before it exits.
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_NE(serve.err().find("cannot write to InfluxDB 127.0.0.1:"), std::string::npos)
        << serve.err();
    EXPECT_NE(serve.err().find("takes the readouts again"), std::string::npos);

    for (int i = 1; i <= kAnalyzers; ++i) {
        const std::string name = "a" + std::to_string(i);
        SCOPED_TRACE(name);
        // A line such as "a1: 57 readouts done, 0 failed" gives 57. The zero is part of the
        // pattern, so a single failed readout fails the test here.
        std::smatch match;
        const std::string err = serve.err();
        ASSERT_TRUE(
            std::regex_search(err, match, std::regex(name + ": ([0-9]+) readouts? done, 0 failed")))
            << err;
        const std::size_t done = std::stoul(match[1]);

        // One point per measured item and readout, each a value of an image the simulator
        // served, the image's items together at one time.
        const HttpReply reply = influx.query(
            "SELECT value FROM kelvane_voltage WHERE analyzer = '" + name + "' AND phase = 'l1'",
            "site");
        const json answer = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        const json& series = answer["results"][0]["series"];
        // The query groups by nothing, so all rows belong in one series, and the loop below may
        // look at series[0] alone.
        ASSERT_EQ(series.size(), 1u) << reply.body;
        // Times go into a set, where equal ones collapse, and values into a multiset, because two
        // readouts may well carry the same voltage.
        std::set<std::int64_t> times;
        std::multiset<double> stored;
        for (const json& point : series[0]["values"]) {
            times.insert(point[0].get<std::int64_t>());
            stored.insert(point[1].get<double>());
        }
        // The two sizes together give "once": with 30 readouts done, 29 rows mean a lost one, and
        // 31 rows at 30 times mean two rows share a time. InfluxDB replaces a point of the same
        // series and time, so a batch sent again under its old times adds no row.
        EXPECT_EQ(times.size(), done);
        EXPECT_EQ(series[0]["values"].size(), done);
        std::multiset<double> served;
        const ImageItem& voltage =
            *std::find_if(imageItems().begin(), imageItems().end(),
                          [](const ImageItem& item) { return item.name == "voltage_l1"; });
        // Names count from 1 and the vector from 0, so a1 is sims[0]. Each value is turned into
        // its decimal text and back, as the database's answer is also read from decimal text,
        // which lets the doubles be compared exactly.
        for (const MeasurementImage& image :
             sims[static_cast<std::size_t>(i - 1)]->model().servedImages()) {
            served.insert(std::strtod(itemNumber(voltage, image).c_str(), nullptr));
        }
        // Checked in one direction only: each stored value must have been served. How often it
        // occurs is left to the counts above.
        for (const double value : stored) {
            EXPECT_EQ(served.count(value) >= 1, true) << value;
        }
        // The regular expression takes in each measurement whose name starts with kelvane_, and
        // the answer holds one series with one count for each of them.
        const HttpReply all = influx.query(
            "SELECT count(value) FROM /^kelvane_/ WHERE analyzer = '" + name + "'", "site");
        std::size_t points = 0;
        // An answer without series gives an empty array and so 0 points, which the comparison at
        // the end reports.
        for (const json& measurement :
             json::parse(all.body)["results"][0].value("series", json::array())) {
            points += measurement["values"][0][1].get<std::size_t>();
        }
        std::size_t measured = 0;
        for (const ImageItem& item : imageItems()) {
            measured += item.measured ? 1 : 0;
        }
        // And the energy counted up to each readout, imported and exported, per phase and sum.
        constexpr std::size_t kEnergyLines = 2 * 4;
        // With 10 readouts and 30 measured items, for example, 10 * (30 + 8) = 380 points are due.
        EXPECT_EQ(points, done * (measured + kEnergyLines));
    }
}

TEST(ServeInflux, ASilentDatabaseIsToldAndAStopStillEndsServeAtOnce) {
    // Declared before serve, so it is destroyed after it and the connection stays open without an
    // answer for the whole run.
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    ToolProcess serve({"serve", "--simulate", "1", "--interval", "0.2", "--listen", "127.0.0.1:0",
                       "--influx", "http://127.0.0.1:" + std::to_string(silent.port()),
                       "--influx-db", "site"});
    ASSERT_TRUE(serve.waitForError("/\n")) << serve.err();
    const std::uint16_t port = servePort(serve);
    ASSERT_NE(port, 0);
    const std::string says = "took the connection but did not answer within 10 s (is it InfluxDB?)";
    // The first write's answer is due after its 10 s.
    ASSERT_TRUE(serve.waitUntil(
        [&] {
            const json outputs = getJson(port, "/api/v1/outputs");
            // The error is no string until the first write has failed, about 10 s after it began;
            // 30 s leave room for a slow machine.
            return outputs.is_object() && outputs["influx"]["last_error"].is_string();
        },
        30s))
        << serve.err();
    const json outputs = getJson(port, "/api/v1/outputs");
    EXPECT_NE(outputs["influx"]["last_error"].get<std::string>().find(says), std::string::npos)
        << outputs.dump();

    // The next write is under way (each waits up to its 10 s): the stop does not wait for it.
    std::this_thread::sleep_for(1s);
    // After the second slept above, up to 9 s of the write's 10 s may remain, so a stop that sat
    // them out would miss the 5 s limit.
    const auto stopped = std::chrono::steady_clock::now();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_NE(serve.err().find(says), std::string::npos) << serve.err();
}

// Adds up the counts of each matching line: 12 readouts and then 1 readout give 13, and a text
// without such a line gives 0.
std::size_t readoutsDone(const std::string& err, const std::string& name) {
    std::size_t done = 0;
    // The name enters the pattern as it is, so it must hold no characters special to regular
    // expressions. The iterators refer to this object, which therefore cannot be a temporary.
    const std::regex line(name + ": ([0-9]+) readouts? done");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        done += std::stoul((*it)[1]);
    }
    return done;
}

// InfluxDB over TLS with a CA of its own and a tag for the site; the database goes away, serve
// is restarted during the outage with a small buffer: every readout of both runs arrives, once,
// tagged, from the spool in the state folder.
TEST(ServeInflux, OverTlsEveryReadoutArrivesAcrossAnOutageAndARestartFromTheSpool) {
    if (::access(kInfluxd, X_OK) != 0) {
        GTEST_SKIP() << kInfluxd << " is not installed";
    }
    InfluxServer influx({.user = {}, .password = {}, .maxBodyBytes = 0, .tls = true});
    ASSERT_TRUE(influx.start());
    ASSERT_EQ(influx.query("CREATE DATABASE site").status, 200);
    // The folder outlives both processes, which is how the second finds the spool the first left
    // behind.
    TempDir state("serve-influx-state");
    // Both runs get the same arguments, database port included, so the database has to return on
    // that port.
    const std::vector<std::string> args{"serve",
                                        "--simulate",
                                        "2",
                                        "--interval",
                                        "0.2",
                                        "--listen",
                                        "127.0.0.1:0",
                                        "--state-dir",
                                        state.path(),
                                        "--influx",
                                        "https://127.0.0.1:" + std::to_string(influx.port()),
                                        "--influx-db",
                                        "site",
                                        "--influx-ca",
                                        influx.certificate(),
                                        "--influx-tag",
                                        "site=north",
                                        "--influx-buffer",
                                        "256k"};
    // Gives the influx part of the reply, or a null value that fails the callers' is_object()
    // check and makes them poll again.
    const auto outputs = [](std::uint16_t port) {
        const json answer = getJson(port, "/api/v1/outputs");
        return answer.is_object() && answer["influx"].is_object() ? answer["influx"] : json();
    };

    // Kept to the end of the test, because its stderr is needed again for the final count.
    auto first = std::make_unique<ToolProcess>(args);
    ASSERT_TRUE(first->waitForError("/\n")) << first->err();
    std::uint16_t port = servePort(*first);
    ASSERT_TRUE(first->waitUntil([&] {
        const json o = outputs(port);
        return o.is_object() && o["points_written"].get<std::uint64_t>() > 0;
    })) << first->err();
    influx.stop();
    // Waits for spooled readouts, not merely an unreachable database, so that the stop has
    // something to leave for the next run.
    ASSERT_TRUE(first->waitUntil([&] {
        const json o = outputs(port);
        return o.is_object() && o["spooled_readouts"].get<std::size_t>() >= 6;
    })) << first->err();
    first->signal(SIGTERM);
    ASSERT_EQ(first->finish(), 0) << first->err();
    EXPECT_NE(first->err().find("wait in the InfluxDB spool for the next start"), std::string::npos)
        << first->err();

    ToolProcess second(args);
    ASSERT_TRUE(second.waitForError("/\n")) << second.err();
    // Port 0 was asked for again, so the second run listens on a port of its own.
    port = servePort(second);
    // The database is still away here. The second run has to start and add to the spool without
    // having reached it.
    ASSERT_TRUE(second.waitUntil([&] {
        const json o = outputs(port);
        return o.is_object() && o["spooled_readouts"].get<std::size_t>() >= 12;
    })) << second.err();
    ASSERT_TRUE(influx.start());
    // Unlike in the first test the spool has to be seen empty, so what the first run left must be
    // delivered before the stop.
    ASSERT_TRUE(second.waitUntil([&] {
        const json o = outputs(port);
        return o.is_object() && o["reachable"].get<bool>() &&
               o["spooled_readouts"].get<std::size_t>() == 0;
    })) << second.err();
    second.signal(SIGTERM);
    ASSERT_EQ(second.finish(), 0) << second.err();
    EXPECT_NE(second.err().find("wait in the InfluxDB spool from before"), std::string::npos);
    EXPECT_EQ(second.err().find("dropped"), std::string::npos) << second.err();

    for (const std::string name : {"sim1", "sim2"}) {
        // Neither run knows the other's count, so the expected number is the sum from both logs.
        const std::size_t done =
            readoutsDone(first->err(), name) + readoutsDone(second.err(), name);
        const HttpReply reply = influx.query("SELECT count(value) FROM kelvane_voltage WHERE "
                                             "analyzer = '" +
                                                 name + "' AND phase = 'l1' AND site = 'north'",
                                             "site");
        const json answer = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        // The one row holds the time at [0] and the count at [1]. Points without the tag
        // site=north are filtered out by the query and would show as missing.
        EXPECT_EQ(answer["results"][0]["series"][0]["values"][0][1].get<std::size_t>(), done)
            << name << " " << reply.body;
    }
}

} // namespace
} // namespace kelvane::test
