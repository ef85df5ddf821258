// The agent and its HTTP server in process, against simulated analyzers on pseudo-terminals: the
// API gives each analyzer as its simulator served it, the history keeps the served values, and
// hostile requests get plain answers that repeat nothing of the request and slow no one.
#include "agent/agent.h"
#include "http/agent_routes.h"
#include "http/connection_table.h"
#include "http/http_server.h"
#include "recording/formats.h"
#include "sim/pty_server.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "toolkit/gzip.h"

#include <boost/beast/zlib/inflate_stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using json = nlohmann::ordered_json;

// Upper limit of the polling loops below. They stop as soon as their condition holds, so a
// generous limit costs time only when a test is about to fail.
constexpr auto kPatience = std::chrono::seconds(20);

// Two analyzers: "good" answers, "mute" never echoes the transfer command.
class ServeFixture : public ::testing::Test {
  protected:
    // Builds from the device up: the agent needs the slave paths of running simulators, the routes
    // need the agent, and the server's handler needs the routes. A failed ASSERT here leaves SetUp
    // early, and googletest then skips the test body but still runs TearDown.
    void SetUp() override {
        std::string error;
        // The order fixes the indexes used throughout: sims_[0] is the answering simulator with
        // seed 1, sims_[1] the mute one with seed 2.
        for (const bool mute : {false, true}) {
            sim::PtyServerOptions options;
            options.analyzer.seed = mute ? 2 : 1;
            options.analyzer.faults.noEchoTransfer = mute;
            sims_.push_back(sim::PtyServer::start(options, error));
            ASSERT_NE(sims_.back(), nullptr) << error;
        }
        agent::AgentOptions options;
        // A readout every 50 ms lets the tests gather several of them within a fraction of a
        // second.
        options.intervalSeconds = 0.05;
        options.analyzers = {{"good", sims_[0]->slavePath(), kDefaultPortSettings},
                             {"mute", sims_[1]->slavePath(), kDefaultPortSettings}};
        agent_ = std::make_unique<agent::Agent>(options);
        ASSERT_TRUE(agent_->start(error)) << error;
        routes_ = std::make_unique<http::AgentRoutes>(*agent_);
        http::Limits limits;
        // Short enough that the slow client test, which trickles bytes for up to 1500 ms, sees the
        // deadline pass well within its window.
        limits.requestTimeout = std::chrono::milliseconds(400);
        // Port 0 lets the kernel choose a free port, so test runs side by side do not collide;
        // server_->port() tells which one it was. The handler hands on only the target, so
        // methods, bodies and header limits have to be dealt with before it is called.
        server_ = http::Server::start(
            {"127.0.0.1", 0},
            [this](const http::Request& request) { return routes_->respond(request.target); },
            limits, error);
        ASSERT_NE(server_, nullptr) << error;
    }
    void TearDown() override {
        // The server goes first because its handler reaches the agent through routes_. The check
        // on agent_ covers a SetUp that ended before the agent was made.
        server_.reset();
        if (agent_) {
            agent_->stop();
        }
    }

    // Parses without exceptions: a body that is no JSON becomes a discarded value, which fails the
    // caller's checks instead of ending the test with a throw. The json type here keeps keys in
    // the order received, so dump() can be compared with literal text.
    json getJson(const std::string& target) {
        const HttpReply reply = httpGet(server_->port(), target);
        EXPECT_EQ(reply.status, 200) << target;
        return json::parse(reply.body, nullptr, false);
    }
    // Waits for both analyzers, not only for the good one: tests also look at the mute one's
    // error, which exists only after its first failed readout. Returns false once kPatience has
    // run out.
    bool waitForReadouts(std::uint64_t ok) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (agent_->status("good")->readoutsOk < ok ||
               agent_->status("mute")->readoutsFailed < 1) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Members are destroyed in reverse order, so the simulators outlive the agent that reads from
    // their terminals, and the agent outlives the routes that refer to it. Keep this order when
    // adding members.
    std::vector<std::unique_ptr<sim::PtyServer>> sims_;
    std::unique_ptr<agent::Agent> agent_;
    std::unique_ptr<http::AgentRoutes> routes_;
    std::unique_ptr<http::Server> server_;
};

// Sends an image through the recorder's own JSON line and takes only its items, so API values are
// compared in the same formatting. The empty name and zero time are fillers that play no part. The
// record points at the image, which must live until the line is made.
json itemsOf(const MeasurementImage& image) {
    const recording::ReadoutRecord record{"", 0, &image};
    return json::parse(recording::jsonLine(record))["items"];
}

// The agent starts although its only port does not exist: a missing port is a state of the
// analyzer, not a failure of start(). The path carries a raw ESC byte that begins a clear-screen
// sequence, which would act on a terminal if it were printed as it is.
TEST(ServeAgent, APortThatCannotBeOpenedIsNamedQuotedWithItsControlCharactersEscaped) {
    agent::AgentOptions options;
    options.intervalSeconds = 0.05;
    options.analyzers = {{"gone", "/nonexistent/tty\x1b[2J", kDefaultPortSettings}};
    std::vector<std::string> reports;
    std::mutex reportsMutex;
    options.report = [&](const std::string& text) {
        // The same mutex guards the vector here and in the final loop, since the callback need not
        // run on the test's thread.
        const std::lock_guard lock(reportsMutex);
        reports.push_back(text);
    };
    agent::Agent agent(options);
    std::string error;
    ASSERT_TRUE(agent.start(error)) << error;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!agent.status("gone")->lastError && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    agent.stop();
    const auto status = agent.status("gone");
    ASSERT_TRUE(status->lastError);
    EXPECT_EQ(status->state, agent::AnalyzerState::NoPort);
    // The expected text holds the four characters backslash, x, 1 and B in place of the ESC byte,
    // with the path in single quotes. The next check makes sure that the raw byte is not there as
    // well.
    EXPECT_NE(status->lastError->find("'/nonexistent/tty\\x1B[2J'"), std::string::npos)
        << *status->lastError;
    EXPECT_EQ(status->lastError->find('\x1b'), std::string::npos);
    const std::lock_guard lock(reportsMutex);
    for (const std::string& text : reports) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
}

// Two paths with bytes that are not valid UTF-8 take different ways into the answers: one opens
// and is shown as the port, the other does not exist and turns up inside the error text.
TEST(ServeAgent, APortPathThatIsNoUtf8LeavesEveryAnswerWhole) {
    std::string error;
    sim::PtyServerOptions simOptions;
    const auto sim = sim::PtyServer::start(simOptions, error);
    ASSERT_NE(sim, nullptr) << error;
    // A device link named in Latin-1 (0xE9: e acute), beside an analyzer with a plain path.
    const TempDir links("latin1-port");
    const std::string latin = links.file("caf\xe9");
    // The link gives the simulator's real terminal a name with the stray byte, so the agent has to
    // open the path with its bytes unchanged; only what is shown may be altered.
    ASSERT_EQ(::symlink(sim->slavePath().c_str(), latin.c_str()), 0);
    agent::AgentOptions options;
    options.intervalSeconds = 0.05;
    options.analyzers = {{"latin", latin, kDefaultPortSettings},
                         {"gone", links.file("gone\xff"), kDefaultPortSettings}};
    agent::Agent agent(options);
    ASSERT_TRUE(agent.start(error)) << error;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // Both halves are needed before the answers are read: a readout through the link, and an error
    // naming the missing path.
    while ((agent.status("latin")->readoutsOk < 1 || !agent.status("gone")->lastError) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The routes are asked directly, without a server, so a failure here lies in how the answer is
    // built and not in its transport.
    const http::AgentRoutes routes(agent);
    for (const std::string target :
         {"/api/v1/analyzers", "/api/v1/analyzers/latin", "/api/v1/analyzers/gone"}) {
        const http::Response response = routes.respond(target);
        EXPECT_EQ(response.status, 200u) << target;
        // The parser refuses strings that are not valid UTF-8, so one raw 0xE9 or 0xFF left in the
        // body would make the whole answer a discarded value.
        const json body = json::parse(response.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << target << ": " << response.body;
    }
    const json all = json::parse(routes.respond("/api/v1/analyzers").body);
    ASSERT_EQ(all["analyzers"].size(), 2u);
    // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8: the single byte 0xE9
    // becomes these three and the rest of the path stays as it was.
    EXPECT_EQ(all["analyzers"][0]["port"], links.file("caf\xEF\xBF\xBD"));
    EXPECT_EQ(all["analyzers"][0]["state"], "ok");
    EXPECT_NE(all["analyzers"][1]["last_error"].get<std::string>().find("gone\xEF\xBF\xBD"),
              std::string::npos)
        << all["analyzers"][1]["last_error"];
    agent.stop();
}

TEST_F(ServeFixture, TheApiGivesEachAnalyzerAsItsSimulatorServedIt) {
    // Three readouts give the history below enough entries to check their order as well as their
    // values.
    ASSERT_TRUE(waitForReadouts(3));
    const json body = getJson("/api/v1/analyzers");
    EXPECT_EQ(body["interval_s"], 0.05);
    EXPECT_TRUE(body["generated"].is_string());
    ASSERT_EQ(body["analyzers"].size(), 2u);

    const json& good = body["analyzers"][0];
    EXPECT_EQ(good["name"], "good");
    EXPECT_EQ(good["port"], sims_[0]->slavePath());
    EXPECT_EQ(good["state"], "ok");
    EXPECT_TRUE(good["fresh"].get<bool>());
    EXPECT_TRUE(good["failing_since"].is_null());
    EXPECT_TRUE(good["last_error"].is_null());
    EXPECT_GE(good["readouts_ok"].get<int>(), 3);
    EXPECT_EQ(good["readouts_failed"], 0);
    EXPECT_TRUE(good["last_readout"].is_string());
    EXPECT_TRUE(good["readout_ms"].is_number());
    EXPECT_TRUE(good["age_s"].is_number());
    // Items and table are those of one image the simulator served, the table as show prints it.
    bool matched = false;
    // The agent goes on reading, so the test cannot know which readout the answer shows. It
    // therefore searches all served images, asked for after the answer came, for one with the same
    // items, and then holds the table against that same image.
    for (const MeasurementImage& image : sims_[0]->model().servedImages()) {
        if (itemsOf(image) == good["items"]) {
            matched = true;
            json table = json::array();
            for (const auto& row : recording::tableCells(image)) {
                table.push_back(row);
            }
            EXPECT_EQ(good["table"], table);
            EXPECT_EQ(good["table"][0][0], "Spannung [V]");
        }
    }
    EXPECT_TRUE(matched) << good["items"].dump();

    const json& mute = body["analyzers"][1];
    EXPECT_EQ(mute["state"], "failing");
    EXPECT_TRUE(mute["failing_since"].is_string());
    // The simulator's missing echo has to come back as an error that names the step that failed,
    // not as a general timeout.
    EXPECT_NE(mute["last_error"].get<std::string>().find("transfer command"), std::string::npos);
    EXPECT_FALSE(mute["fresh"].get<bool>());
    // An analyzer that has never been read gives null for these, so a client cannot mistake a
    // missing value for a measured zero.
    for (const char* none : {"last_readout", "readout_ms", "age_s", "items", "table"}) {
        EXPECT_TRUE(mute[none].is_null()) << none;
    }
    EXPECT_EQ(getJson("/api/v1/analyzers/mute")["name"], "mute");

    // The history holds the served voltages in order, each at its readout's time.
    const json history = getJson("/api/v1/analyzers/good/history?item=voltage_l1");
    // Taken after the history was fetched, so it holds at least as many images. Entry i is
    // compared with image i, which works only while the history still begins with the very first
    // readout; a run long enough to drop old entries would break the match.
    const std::vector<MeasurementImage> served = sims_[0]->model().servedImages();
    ASSERT_GE(history.size(), 3u);
    ASSERT_LE(history.size(), served.size());
    const ImageItem* voltage = nullptr;
    for (const ImageItem& item : imageItems()) {
        voltage = item.name == "voltage_l1" ? &item : voltage;
    }
    for (std::size_t i = 0; i < history.size(); ++i) {
        // Compares the written text, not a floating-point value, so a lost trailing digit or a
        // different rounding shows up.
        EXPECT_EQ(history[i][1].dump(), itemNumber(*voltage, served[i]));
        if (i > 0) {
            EXPECT_GT(history[i][0].get<std::int64_t>(), history[i - 1][0].get<std::int64_t>());
        }
    }
    // A known analyzer without readouts gives an empty list with status 200, unlike an unknown
    // item, which is a 404.
    EXPECT_EQ(getJson("/api/v1/analyzers/mute/history?item=active_power_inst_sum"), json::array());
}

// The one table the dashboard fetches: the times once, a column per plotted item holding the
// served decimals, all of it at first and then only the readouts after a time.
TEST_F(ServeFixture, TheTrendTableHoldsTheServedValuesAndOnlyWhatIsNewerWhenAsked) {
    // Four readouts leave at least two after times[1], which the query for newer ones relies on.
    ASSERT_TRUE(waitForReadouts(4));
    const json items = getJson("/api/v1/trend-items")["items"];
    ASSERT_EQ(items.size(), agent::kTrendItems.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]["name"], agent::kTrendItems[i]);
    }
    // The whole text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(items[0].dump(),
              R"({"name":"voltage_l1","label":"Spannung [V]","quantity":"voltage",)"
              R"("phase":"l1","stat":"","unit":"V"})");
    EXPECT_EQ(items[9].dump(),
              R"({"name":"active_power_inst_sum","label":"Wirkleistung [W]",)"
              R"("quantity":"active_power","phase":"sum","stat":"inst","unit":"W"})");

    const json whole = getJson("/api/v1/analyzers/good/trend");
    const json& times = whole["times"];
    ASSERT_GE(times.size(), 4u);
    EXPECT_EQ(whole["items"].size(), agent::kTrendItems.size());
    EXPECT_EQ(whole["oldest"], times[0]);
    const std::vector<MeasurementImage> served = sims_[0]->model().servedImages();
    ASSERT_LE(times.size(), served.size());
    for (std::size_t column = 0; column < agent::kTrendItems.size(); ++column) {
        // Values are stored by column: values[column][i] belongs to the item at that column and to
        // times[i], so each column must be exactly as long as the times.
        const json& values = whole["values"][column];
        ASSERT_EQ(values.size(), times.size());
        const ImageItem* item = nullptr;
        for (const ImageItem& candidate : imageItems()) {
            item = candidate.name == agent::kTrendItems[column] ? &candidate : item;
        }
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(values[i].dump(), itemNumber(*item, served[i])) << item->name << " " << i;
        }
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i].get<std::int64_t>(), times[i - 1].get<std::int64_t>());
    }

    // The time given is exclusive: asking after times[1] must begin with times[2]. With four times
    // at first, at least 4 - 2 = 2 come back, and more if readouts arrived in between, hence the
    // lower bound only.
    const std::int64_t after = times[1].get<std::int64_t>();
    const json newer = getJson("/api/v1/analyzers/good/trend?after=" + std::to_string(after));
    ASSERT_GE(newer["times"].size(), times.size() - 2);
    EXPECT_EQ(newer["times"][0], times[2]);
    EXPECT_EQ(newer["values"][0][0], whole["values"][0][2]);
    // The oldest time is that of the whole history and not of the part returned, so it stays the
    // same however little is asked for.
    EXPECT_EQ(newer["oldest"], whole["oldest"]);
    // 86400000 ms is one day, so nothing can be newer. The columns are still there, each of them
    // empty.
    const json none =
        getJson("/api/v1/analyzers/good/trend?after=" + std::to_string(after + 86400000));
    EXPECT_EQ(none["times"], json::array());
    EXPECT_EQ(none["values"][9], json::array());
    const json mute = getJson("/api/v1/analyzers/mute/trend");
    EXPECT_TRUE(mute["oldest"].is_null());
    EXPECT_EQ(mute["times"], json::array());

    // The time must be a whole number from its first character to its last: an empty value,
    // trailing letters and a fraction are refused with a 400, not read as far as they go.
    for (const char* bad : {"x", "", "12a", "1.5"}) {
        const HttpReply reply =
            httpGet(server_->port(), std::string("/api/v1/analyzers/good/trend?after=") + bad);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_NE(reply.body.find("milliseconds since 1970"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(httpGet(server_->port(), "/api/v1/analyzers/nobody/trend").status, 404);
}

std::string gunzipped(const std::string& member) {
    // Header of 10 bytes, raw deflate, then CRC-32 and length.
    EXPECT_GE(member.size(), 18u);
    // The two magic bytes of gzip and method 8, deflate. The length is given because the
    // comparison is of bytes, not of text.
    EXPECT_EQ(member.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    boost::beast::zlib::inflate_stream stream;
    // 15 window bits mean 32 KiB, the largest window deflate allows, so any valid stream can be
    // read.
    stream.reset(15);
    std::string out(4 << 20, '\0');
    boost::beast::zlib::z_params params;
    params.next_in = member.data() + 10;
    // 18 is the 10 bytes of header plus the 8 of the trailer. This counts on a header without
    // optional fields such as a file name, which would shift the start of the data.
    params.avail_in = member.size() - 18;
    params.next_out = out.data();
    params.avail_out = out.size();
    // Beast's inflate may stop at a block's end: go on while it takes input.
    boost::beast::error_code error;
    while (!error && params.avail_in > 0) {
        const std::size_t before = params.avail_in;
        stream.write(params, boost::beast::zlib::Flush::sync, error);
        // A call that takes no input would be repeated for ever; leaving the loop lets the check
        // on avail_in below report the rest.
        if (params.avail_in == before) {
            break;
        }
    }
    EXPECT_TRUE(!error || error == boost::beast::zlib::error::end_of_stream) << error.message();
    EXPECT_EQ(params.avail_in, 0u);
    out.resize(params.total_out);
    std::uint32_t length = 0;
    // The length is stored lowest byte first, so it is put together from the last byte down. With
    // the bytes 00 01 00 00 the steps give 0, 0, 1 and then 1 << 8 | 0 = 256.
    for (int i = 3; i >= 0; --i) {
        length = length << 8 | static_cast<unsigned char>(member[member.size() - 4 + i]);
    }
    EXPECT_EQ(length, out.size());
    return out;
}

// A client that takes gzip gets the dashboard's answers gzipped, one that does not (or refuses
// it) gets them as they are; small answers go as they are.
TEST_F(ServeFixture, AnswersAreGzippedForAClientThatTakesIt) {
    const std::string plain = httpGet(server_->port(), "/dashboard.js").body;
    // A script at or below this size could go out uncompressed by design, and the comparisons
    // below would then say nothing about compression.
    ASSERT_GT(plain.size(), http::kMinCompressedBody);
    const auto get = [&](const std::string& target, const std::string& acceptEncoding) {
        return sendRaw(server_->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
                                            "Accept-Encoding: " + acceptEncoding +
                                            "\r\nConnection: close\r\n\r\n");
    };
    const HttpReply zipped = get("/dashboard.js", "gzip, deflate, br");
    EXPECT_EQ(zipped.status, 200);
    EXPECT_NE(zipped.head.find("Content-Encoding: gzip"), std::string::npos) << zipped.head;
    EXPECT_NE(zipped.head.find("Vary: Accept-Encoding"), std::string::npos) << zipped.head;
    EXPECT_LT(zipped.body.size(), plain.size() / 2);
    EXPECT_EQ(gunzipped(zipped.body), plain);
    // A weight of zero means "not acceptable" however many decimals it has, and a refused wildcard
    // covers gzip too when gzip is not named.
    for (const char* refused : {"identity", "gzip;q=0", "br, gzip; q=0.000", "*;q=0"}) {
        const HttpReply reply = get("/dashboard.js", refused);
        EXPECT_EQ(reply.head.find("Content-Encoding"), std::string::npos) << refused;
        EXPECT_EQ(reply.body, plain) << refused;
    }
    // Too small to gain, and the metrics (scraped often, by clients of their own choice).
    EXPECT_EQ(get("/api/v1/analyzers/nobody", "gzip").head.find("Content-Encoding"),
              std::string::npos);
    EXPECT_EQ(get("/metrics", "gzip").head.find("Content-Encoding"), std::string::npos);

    // A coding that is named outweighs the wildcard, so "*, gzip;q=0" is a refusal while "deflate,
    // *;q=0.1" is not. Names match as whole words without regard to case: "GZIP" counts, "gzipped"
    // does not.
    const struct {
        const char* field;
        bool gzip;
    } fields[] = {{"gzip", true},
                  {"GZIP;q=0.5", true},
                  {"x-gzip", true},
                  {"*", true},
                  {"deflate, *;q=0.1", true},
                  {"", false},
                  {"gzip;q=0", false},
                  {"*, gzip;q=0", false},
                  {"gzipped", false},
                  {"identity;q=1", false}};
    for (const auto& c : fields) {
        EXPECT_EQ(toolkit::acceptsGzip(c.field), c.gzip) << c.field;
    }
}

TEST_F(ServeFixture, UnknownThingsAre404WithoutEchoingThePath) {
    // The targets cover unknown names, a missing parameter, ways to climb out of the root both
    // plain and percent-encoded, and an encoded NUL. If that NUL cut the path short, the answer
    // would be /dashboard.js with status 200.
    const struct {
        std::string target;
        std::string hidden; // must not appear in the answer
    } cases[] = {
        {"/api/v1/analyzers/nobody", "nobody"},
        {"/api/v1/analyzers/good/history?item=frequency", "frequency"},
        {"/api/v1/analyzers/good/history", "history"},
        {"/api/v1/analyzers/%3Cb%3Ehi%3C%2Fb%3E", "%3Cb"},
        {"/../../etc/passwd", "passwd"},
        {"/%2e%2e/%2e%2e/etc/passwd", "passwd"},
        {"/index.html/../../etc/passwd", "passwd"},
        {"/dashboard.js%00.txt", "txt"},
        {"/api/v2/analyzers", "v2"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = httpGet(server_->port(), c.target);
        EXPECT_EQ(reply.status, 404) << c.target;
        EXPECT_EQ(reply.body.find(c.hidden), std::string::npos) << c.target << ": " << reply.body;
        EXPECT_FALSE(json::parse(reply.body, nullptr, false)["error"].is_null()) << c.target;
    }
}

TEST_F(ServeFixture, HostileRequestsGetPlainAnswers) {
    const std::string host = "Host: 127.0.0.1\r\n";
    // Two limits tell the long requests apart: a target of 3000 characters fits the head but is
    // too long as a target (414), while 100000 characters, or a header field of 20000, exceed the
    // head itself (431). A GET with a body gets 413 whether its length is declared or chunked.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"POST /api/v1/analyzers HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 405},
        {"DELETE /metrics HTTP/1.1\r\n" + host + "\r\n", 405},
        {"PUT /index.html HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 405},
        {"OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 405},
        {"GET / HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
        {"GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n0123456789", 413},
        {"GET /metrics HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         413},
        {"NONSENSE\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const HttpReply reply = sendRaw(server_->port(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
        // The connection must close after each of these, so that unread bytes of a body cannot be
        // taken for the next request.
        EXPECT_TRUE(reply.closed) << c.request.substr(0, 60);
        EXPECT_EQ(reply.body.find("aaaa"), std::string::npos);
        EXPECT_EQ(reply.body.find("hello"), std::string::npos);
        if (c.status == 405) {
            EXPECT_NE(reply.head.find("Allow: GET, HEAD"), std::string::npos);
        }
    }
    // HEAD: the GET answer's head and length, no body.
    const HttpReply get = httpGet(server_->port(), "/index.html");
    const HttpReply head = sendRaw(server_->port(), "HEAD /index.html HTTP/1.1\r\n" + host +
                                                        "Connection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // HEAD must announce the length that GET really sends, although no body follows.
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(get.body.size())),
              std::string::npos);
    EXPECT_EQ(httpGet(server_->port(), "/metrics").status, 200);
}

TEST_F(ServeFixture, ASlowClientIsDroppedAndHoldsUpNoOne) {
    ASSERT_TRUE(waitForReadouts(1));
    const int slow = connectLoopback(server_->port());
    ASSERT_GE(slow, 0);
    // Half a request line, so the server has to keep waiting. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(slow, "GET /met", 8, MSG_NOSIGNAL), 8);
    const std::uint64_t before = agent_->status("good")->readoutsOk;
    const auto started = std::chrono::steady_clock::now();
    // If each of these had to sit out the slow client's 400 ms deadline, the twenty would take 8
    // s, so the limit of 5 s tells blocking from serving side by side.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(httpGet(server_->port(), "/metrics").status, 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Trickling the rest byte by byte buys no time: the whole head has one deadline.
    const auto trickleUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < trickleUntil) {
        // Each pass sends one byte and then listens for up to 50 ms. A failed send or a receive
        // that returns no data both count as dropped; bytes of an answer are read one at a time
        // until the end of the stream.
        dropped = ::send(slow, "r", 1, MSG_NOSIGNAL) != 1;
        pollfd watched{slow, POLLIN, 0};
        if (!dropped && ::poll(&watched, 1, 50) > 0) {
            char byte;
            dropped = ::recv(slow, &byte, 1, 0) <= 0;
        }
    }
    ::close(slow);
    EXPECT_TRUE(dropped);
    EXPECT_GT(agent_->status("good")->readoutsOk, before);
}

// Whether fd was closed by the server (end of stream) within wait.
bool closedByServer(int fd, std::chrono::milliseconds wait) {
    pollfd watched{fd, POLLIN, 0};
    char byte = 0;
    // poll wakes for data as well as for the end of the stream, and only a receive of 0 bytes
    // means the end. Waiting data gives 1 and a reset gives -1, so neither counts as closed here.
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0 &&
           ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Owns its descriptors and closes them at the end of the scope, also when an ASSERT leaves the
// test early. Closing frees the places in the server's table for the next part. A copy would close
// the same descriptors twice.
struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections() {
        for (const int fd : fds) {
            ::close(fd);
        }
    }
};

TEST(ServeHttp, IdleConnectionsMakeRoomSoThatAnotherAddressIsAlwaysAnswered) {
    http::Limits limits;
    limits.maxConnections = 40; // a share of 10 for each address
    std::string error;
    const auto server = http::Server::start(
        {"127.0.0.1", 0},
        [](const http::Request&) {
            return http::Response{200, "text/plain", "ok\n", {}};
        },
        limits, error);
    ASSERT_NE(server, nullptr) << error;
    const std::uint16_t port = server->port();
    const auto get = [port](const std::string& from) {
        return sendRaw(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       std::chrono::milliseconds(5000), from);
    };
    {
        // One address connecting without a word, far beyond the cap: beyond its share, each
        // newcomer takes the place of its own oldest idle connection.
        HeldConnections idle;
        // With a share of 10 the eleventh connection pushes out the first, and so on, so of the 60
        // only the last ten keep a place. The first must therefore be seen closed.
        for (int i = 0; i < 60; ++i) {
            idle.fds.push_back(connectLoopback(port, "127.0.0.2"));
            ASSERT_GE(idle.fds.back(), 0);
        }
        EXPECT_TRUE(closedByServer(idle.fds.front(), std::chrono::seconds(5)));
        EXPECT_EQ(get("127.0.0.3").status, 200);
    }
    {
        // Idle connections from four addresses fill the table: a fifth address is answered.
        HeldConnections idle;
        for (int i = 0; i < 40; ++i) {
            idle.fds.push_back(connectLoopback(port, "127.0.0." + std::to_string(4 + i % 4)));
            ASSERT_GE(idle.fds.back(), 0);
        }
        EXPECT_EQ(get("127.0.0.9").status, 200);
        EXPECT_EQ(get("127.0.0.4").status, 200);
    }
    // Connections busy with a request (a head begun, bounded by its deadline) fill the table:
    // only then is a newcomer told so at once, and a freed place serves again.
    HeldConnections busy;
    const auto begin = [&](const std::string& from) {
        const int fd = connectLoopback(port, from);
        EXPECT_GE(fd, 0);
        // These 16 bytes are the request line alone; without the blank line the head stays
        // unfinished and the connection counts as busy.
        EXPECT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
        busy.fds.push_back(fd);
    };
    for (int i = 0; i < 40; ++i) {
        begin("127.0.0." + std::to_string(10 + i % 4));
    }
    // Every head is in before the next connections come (each busy once its bytes are read).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first address is new and meets the full table; the second already holds its ten places,
    // so it is at its own share too. Both get the same refusal.
    for (const std::string from : {"127.0.0.20", "127.0.0.10"}) {
        const HttpReply answer = get(from);
        EXPECT_EQ(answer.status, 503) << from;
        EXPECT_NE(answer.head.find("Retry-After: 1\r\n"), std::string::npos) << answer.head;
        EXPECT_EQ(answer.body, "{\"error\":\"too many connections\"}\n");
    }
    ::close(busy.fds.back());
    // Taken off the list because it is closed already; the destructor would otherwise close that
    // number again, which may by then belong to another descriptor.
    busy.fds.pop_back();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    HttpReply reply;
    // The place is free only once the server has noticed the close, so a 503 may still come for a
    // moment.
    while ((reply = get("127.0.0.20")).status != 200 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok\n");
}

// The table's choices, one case a row: who gives way to whom.
TEST(ConnectionTable, TheWaitingMakeRoomTheNeverServedFirst) {
    struct Connection : http::Evictable {
        bool evicted = false;
        void evict() override { evicted = true; }
    };
    struct Open {
        std::string client;
        bool waiting;
        bool served;
    };
    struct Case {
        const char* what;
        std::uint32_t capacity;
        std::uint32_t perAddress;
        std::vector<Open> held;
        std::string newcomer;
        int evicted; // index into held, -1: none; -2: the newcomer is refused
    };
    // In the fourth case both addresses hold never-served connections, but b has two and a one, so
    // b's older one, index 1, goes. In the sixth, a is at its share of 2 and must give up its own
    // waiting connection, index 2, although b has one that was never served.
    const Case cases[] = {
        {"room left", 4, 4, {{"a", true, false}}, "b", -1},
        {"the cap: a waiting one gives way", 2, 2, {{"a", false, true}, {"a", true, true}}, "b", 1},
        {"the never served before the kept-alive",
         3,
         3,
         {{"a", true, true}, {"b", true, false}, {"a", true, true}},
         "c",
         1},
        {"of two never served, the address holding more",
         3,
         3,
         {{"a", true, false}, {"b", true, false}, {"b", true, false}},
         "c",
         1},
        {"all busy: refused", 2, 2, {{"a", false, false}, {"b", false, true}}, "c", -2},
        {"an address at its share makes room from its own",
         4,
         2,
         {{"b", true, false}, {"a", false, true}, {"a", true, true}},
         "a",
         2},
        {"an address at its share, all busy: refused though room is left",
         4,
         1,
         {{"b", true, false}, {"a", false, true}},
         "a",
         -2},
    };
    for (const Case& c : cases) {
        http::ConnectionTable table(c.capacity, c.perAddress);
        std::vector<std::shared_ptr<Connection>> held;
        for (const Open& open : c.held) {
            const auto opened = table.open(open.client);
            // The held connections must all fit within both limits, or the setup itself would
            // evict or be refused before the newcomer comes.
            ASSERT_NE(opened.id, 0u) << c.what;
            held.push_back(std::make_shared<Connection>());
            table.attach(opened.id, held.back());
            table.setWaiting(opened.id, open.waiting, open.served);
        }
        const auto opened = table.open(c.newcomer);
        EXPECT_EQ(opened.id == 0, c.evicted == -2) << c.what;
        for (std::size_t i = 0; i < held.size(); ++i) {
            // For -1 and -2 no index matches, so the check then demands that none of the held
            // connections was chosen.
            EXPECT_EQ(opened.evicted == held[i], static_cast<int>(i) == c.evicted) << c.what << i;
        }
        // Only a newcomer that found room adds to the count. An eviction swaps one for one and a
        // refusal changes nothing, so two held connections at a cap of 2 stay two.
        EXPECT_EQ(table.openCount(), c.held.size() + (c.evicted == -1 ? 1 : 0)) << c.what;
    }
}

// The descriptors of this process that are connections accepted on port (not the listener).
std::vector<int> acceptedOn(std::uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            found.push_back(fd);
        }
    }
    return found;
}

TEST(ServeHttp, AcceptedConnectionsSendAtOnce) {
    // Without TCP_NODELAY every record of a TLS answer after the first waits for the client's
    // delayed ACK (some 40 ms an answer); plain and TLS connections are accepted alike.
    std::string error;
    const auto server = http::Server::start(
        {"127.0.0.1", 0},
        [](const http::Request&) {
            return http::Response{200, "text/plain", "ok\n", {}};
        },
        http::Limits{}, error);
    ASSERT_NE(server, nullptr) << error;
    const int client = connectLoopback(server->port());
    ASSERT_GE(client, 0);
    // A full exchange comes first: once an answer has arrived, the connection has surely been
    // accepted and is among the descriptors searched.
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char answer[256];
    ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);
    const std::vector<int> accepted = acceptedOn(server->port());
    ASSERT_EQ(accepted.size(), 1u);
    // Starts at 0, so a nonzero value can come only from the socket itself.
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(accepted[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    ::close(client);
}

} // namespace
} // namespace kelvane::test
