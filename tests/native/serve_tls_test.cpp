// kelvane-cli serve behind a web config, as a process: a certificate made by openssl, curl
// without credentials, with a wrong password and with the right one on every path (the
// dashboard too), plain HTTP on the TLS port answered with nothing, and a real Prometheus
// scraping it over https with basic_auth and tls_config; a second authorised request answered
// without a new bcrypt check.
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using json = nlohmann::json;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
// "right horse" at cost 04 (made with Python's crypt).
constexpr const char* kHash = "$2b$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K";

// "right horse" at cost 12 (made with Python's crypt): a check takes about 0.25 s of CPU here,
// far above anything else serve does for one request.
constexpr const char* kCostlyHash = "$2b$12$KdteVSfqMXcJYg3wgOGGB.Ge75oLqlg9VkLbjsLD08kiFEyiyXaTy";

// serve with one simulated analyzer and the web config text; port() is 0 when it did not start.
class ServeBehindWebConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(makeTestCertificate(dir_, "serve"));
    }

    void start(const std::string& webConfig, const std::vector<std::string>& more = {}) {
        dir_.write("web.yml", webConfig);
        std::vector<std::string> args = {"serve",       "--simulate",   "1",
                                         "--interval",  "0.2",          "--listen",
                                         "127.0.0.1:0", "--web-config", dir_.file("web.yml")};
        args.insert(args.end(), more.begin(), more.end());
        serve_ = std::make_unique<ToolProcess>(args);
        ASSERT_TRUE(serve_->started());
        ASSERT_TRUE(serve_->waitForError("/\n")) << serve_->err();
        std::smatch match;
        const std::string err = serve_->err();
        ASSERT_TRUE(
            std::regex_search(err, match, std::regex("(https?)://127\\.0\\.0\\.1:([0-9]+)/")))
            << err;
        scheme_ = match[1];
        port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
    }

    // curl's status code for path, with the test's CA and optional user:password.
    int curlStatus(const std::string& path, const std::string& credentials,
                   std::string* headers = nullptr) {
        std::vector<std::string> args = {"-s",           "-o",       "/dev/null",
                                         "-D",           "-",        "-w",
                                         "%{http_code}", "--cacert", dir_.file("serve.crt")};
        if (!credentials.empty()) {
            args.insert(args.end(), {"-u", credentials});
        }
        args.push_back(scheme_ + "://127.0.0.1:" + std::to_string(port_) + path);
        ToolProcess curl(kCurl, args);
        curl.finish();
        if (headers != nullptr) {
            *headers = curl.out();
        }
        const std::string& out = curl.out();
        return out.size() >= 3 ? std::atoi(out.substr(out.size() - 3).c_str()) : 0;
    }

    std::string tlsAndUser() const {
        return "tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n"
               "basic_auth_users:\n  prometheus: " +
               std::string(kHash) + "\n";
    }

    TempDir dir_{"serve-tls"};
    std::unique_ptr<ToolProcess> serve_;
    std::string scheme_;
    std::uint16_t port_ = 0;
};

TEST_F(ServeBehindWebConfig, EveryPathAsksForTheRightPassword) {
    start(tlsAndUser());
    ASSERT_EQ(scheme_, "https");
    EXPECT_EQ(serve_->err().find("no authentication"), std::string::npos) << serve_->err();
    for (const std::string path : {"/", "/metrics", "/api/v1/analyzers"}) {
        std::string headers;
        EXPECT_EQ(curlStatus(path, "", &headers), 401) << path;
        EXPECT_NE(headers.find("WWW-Authenticate: Basic realm=\"kelvane\""), std::string::npos)
            << headers;
        EXPECT_EQ(curlStatus(path, "prometheus:right horse"), 200) << path;
    }
    // An unknown user is refused as a wrong password is. After three failures in a row the
    // address is turned away for a while, every new guess without a check; the right password
    // checked a moment ago is let in all the same (the guesses may be another client's).
    EXPECT_EQ(curlStatus("/metrics", "mallory:right horse"), 401);
    EXPECT_EQ(curlStatus("/metrics", "prometheus:wrong horse"), 401);
    EXPECT_EQ(curlStatus("/metrics", "prometheus:wrong horse"), 401);
    std::string headers;
    EXPECT_EQ(curlStatus("/metrics", "prometheus:right horse, or not", &headers), 429);
    EXPECT_NE(headers.find("Retry-After: 1"), std::string::npos) << headers;
    EXPECT_EQ(curlStatus("/metrics", "prometheus:right horse"), 200);
}

TEST_F(ServeBehindWebConfig, ASecondAuthorisedRequestCostsNoBcryptCheck) {
    start("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n"
          "basic_auth_users:\n  prometheus: " +
          std::string(kCostlyHash) + "\n");
    // What one request costs serve in CPU time; the TLS handshake and a readout or two are
    // small beside a bcrypt check at cost 12.
    const auto cost = [&](const std::string& credentials, int expected) {
        const double before = cpuSeconds(serve_->pid());
        EXPECT_EQ(curlStatus("/metrics", credentials), expected) << credentials;
        return cpuSeconds(serve_->pid()) - before;
    };
    const double checked = cost("prometheus:right horse", 200);
    const double remembered = cost("prometheus:right horse", 200);
    EXPECT_GT(checked, 4 * remembered) << checked << " s of CPU, then " << remembered << " s";
    // A wrong password is never remembered: it costs a whole check each time.
    cost("prometheus:wrong horse", 401);
    EXPECT_GT(cost("prometheus:wrong horse", 401), 4 * remembered);
}

TEST_F(ServeBehindWebConfig, PlainHttpOnTheTlsPortGetsNothing) {
    start(tlsAndUser());
    const HttpReply reply =
        sendRaw(port_, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.head + reply.body, "");
    EXPECT_TRUE(reply.closed);
    // TLS older than 1.2 is refused in the handshake.
    ToolProcess old(kCurl,
                    {"-s", "-o", "/dev/null", "--tlsv1.1", "--tls-max", "1.1", "--cacert",
                     dir_.file("serve.crt"), "https://127.0.0.1:" + std::to_string(port_) + "/"});
    EXPECT_EQ(old.finish(), 35); // curl: SSL connect error
}

TEST_F(ServeBehindWebConfig, AnAnswerTakesAsFewTlsRecordsAsItsLengthNeeds) {
    // Eight analyzers' metrics, some 50 kB once each was read: written apart, the head was a
    // small record of its own before the body's. TLS 1.2, where every application data record
    // is the answer's.
    start("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n",
          {"--simulate", "8"});
    ASSERT_NE(port_, 0);
    const std::string fetch =
        "printf 'GET /metrics HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
        "openssl s_client -connect 127.0.0.1:" +
        std::to_string(port_) + " -tls1_2 -quiet -ign_eof -msg -msgfile " + dir_.file("records") +
        " 2>/dev/null";
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer.size() <= 3 * 16384 && std::chrono::steady_clock::now() < until) {
        ToolProcess client("/bin/sh", {"-c", fetch});
        ASSERT_EQ(client.finish(), 0);
        answer = client.out();
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    ASSERT_GT(answer.size(), 3 * 16384u);
    // Each record received is a line "<<< TLS 1.2, RecordHeader ..." and its five bytes, in hex
    // after some blanks: 17 (application data), 03 03, the length.
    std::ifstream log(dir_.file("records"));
    std::size_t records = 0;
    for (std::string line, previous; std::getline(log, line); previous = line) {
        records +=
            previous.starts_with("<<< ") && previous.find("RecordHeader") != std::string::npos &&
            line.find_first_not_of(' ') != std::string::npos &&
            std::string_view(line).substr(line.find_first_not_of(' ')).starts_with("17 03 03");
    }
    EXPECT_EQ(records, (answer.size() + 16383) / 16384);
}

TEST_F(ServeBehindWebConfig, IdleConnectionsOfOneAddressShutNoOtherOutOnTheTlsPort) {
    start(tlsAndUser(), {"--max-connections", "8"});
    // Handshakes not even begun, far more than the cap, from one address: each beyond its share
    // takes the place of the oldest of its own, and another address is answered.
    std::vector<int> held;
    for (int i = 0; i < 24; ++i) {
        held.push_back(connectLoopback(port_, "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
    }
    EXPECT_EQ(curlStatus("/metrics", "prometheus:right horse"), 200);
    for (const int fd : held) {
        ::close(fd);
    }
}

TEST_F(ServeBehindWebConfig, AClientCertificateIsRequiredWhenAClientCaIsGiven) {
    // A self-signed client certificate is its own CA.
    ASSERT_TRUE(makeTestCertificate(dir_, "client"));
    ASSERT_TRUE(makeTestCertificate(dir_, "stranger"));
    start("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n"
          "  client_ca_file: client.crt\n");
    const auto fetch = [&](const std::string& name) {
        std::vector<std::string> args = {"-s",           "-o",       "/dev/null",           "-w",
                                         "%{http_code}", "--cacert", dir_.file("serve.crt")};
        if (!name.empty()) {
            args.insert(args.end(),
                        {"--cert", dir_.file(name + ".crt"), "--key", dir_.file(name + ".key")});
        }
        args.push_back("https://127.0.0.1:" + std::to_string(port_) + "/metrics");
        ToolProcess curl(kCurl, args);
        curl.finish();
        return curl.out();
    };
    EXPECT_EQ(fetch("client"), "200");
    EXPECT_NE(fetch(""), "200");         // no certificate: the handshake fails
    EXPECT_NE(fetch("stranger"), "200"); // one the CA did not sign
}

TEST_F(ServeBehindWebConfig, BasicAuthAloneOnLoopbackOverPlainHttp) {
    start("basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n");
    ASSERT_EQ(scheme_, "http");
    EXPECT_EQ(curlStatus("/metrics", ""), 401);
    EXPECT_EQ(curlStatus("/metrics", "prometheus:right horse"), 200);
}

TEST_F(ServeBehindWebConfig, GuessesFromManyAddressesGetAFewChecksAndTheRestWaitNoCheck) {
    start("basic_auth_users:\n  prometheus: " + std::string(kCostlyHash) + "\n");
    ASSERT_EQ(scheme_, "http");
    const auto request = [](const char* credentials) {
        return std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Authorization: Basic ") +
               credentials + "\r\n\r\n";
    };
    // A remembered client first, then 16 guesses at once, each from an address of its own.
    const std::string right = request("cHJvbWV0aGV1czpyaWdodCBob3JzZQ==");
    ASSERT_EQ(sendRaw(port_, right).status, 200);
    std::vector<int> guesses;
    for (int i = 0; i < 16; ++i) {
        guesses.push_back(connectLoopback(port_, "127.0.0." + std::to_string(20 + i)));
        ASSERT_GE(guesses.back(), 0);
    }
    const std::string wrong = request("cHJvbWV0aGV1czp3cm9uZyBob3JzZQ==");
    for (const int fd : guesses) {
        ASSERT_EQ(::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(wrong.size()));
    }
    // While the checks run, the remembered client is answered (on a connection thread).
    EXPECT_EQ(sendRaw(port_, right).status, 200);
    std::map<int, int> statuses;
    for (const int fd : guesses) {
        std::string answer;
        char chunk[512];
        pollfd watched{fd, POLLIN, 0};
        while (::poll(&watched, 1, 20000) > 0) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
        ++statuses[answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0];
    }
    // At most 4 checks under way at once: most guesses are told to come back, unchecked.
    EXPECT_EQ(statuses[401] + statuses[503], 16) << statuses[0];
    EXPECT_GE(statuses[503], 8);
    EXPECT_GE(statuses[401], 2);
}

TEST_F(ServeBehindWebConfig, RefusedBeforeServing) {
    struct Case {
        std::string webConfig;
        std::string listen;
        std::string says;
    };
    const Case cases[] = {
        // Passwords in the clear beyond loopback (refused before anything listens).
        {"basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n", "0.0.0.0:0",
         "web.yml: basic_auth_users without tls_server_config"},
        {"tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.crt\n", "127.0.0.1:0",
         "web.yml:3: key_file"},
    };
    // serve itself, and serve --check (the unit's check before the start), alike.
    for (const Case& c : cases) {
        dir_.write("web.yml", c.webConfig);
        for (const bool check : {false, true}) {
            std::vector<std::string> args = {
                "serve",        "--simulate",        "1", "--listen", c.listen,
                "--web-config", dir_.file("web.yml")};
            if (check) {
                args.push_back("--check");
            }
            ToolProcess serve(args);
            EXPECT_EQ(serve.finish(), 2) << serve.err();
            EXPECT_NE(serve.err().find(c.says), std::string::npos) << serve.err();
        }
    }
    dir_.write("web.yml", tlsAndUser());
    ToolProcess check(
        {"serve", "--simulate", "1", "--web-config", dir_.file("web.yml"), "--check"});
    EXPECT_EQ(check.finish(), 0) << check.err();
    EXPECT_NE(check.out().find("web config: " + dir_.file("web.yml") +
                               ", TLS, 1 basic auth user (a password is of 72 bytes at most"),
              std::string::npos)
        << check.out();
}

TEST_F(ServeBehindWebConfig, PrometheusScrapesOverHttpsWithBasicAuth) {
    if (::access(kPrometheus, X_OK) != 0) {
        GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
    }
    start(tlsAndUser());
    dir_.write("password", "right horse");
    dir_.write("prometheus.yml",
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: kelvane\n    scheme: https\n"
               "    basic_auth:\n      username: prometheus\n      password_file: " +
                   dir_.file("password") +
                   "\n    tls_config:\n      ca_file: " + dir_.file("serve.crt") +
                   "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port_) +
                   "']\n");
    const std::uint16_t promPort = freeLoopbackPort();
    ToolProcess prometheus(
        kPrometheus,
        {"--config.file=" + dir_.file("prometheus.yml"), "--storage.tsdb.path=" + dir_.file("tsdb"),
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"});
    ASSERT_TRUE(prometheus.started());
    const auto ask = [&](const std::string& path) {
        const HttpReply reply = httpGet(promPort, path);
        return reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
    };
    // Prometheus's own verdict on the target: its up series is 1 once a scrape succeeded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json up;
    while (std::chrono::steady_clock::now() < until) {
        up = ask("/api/v1/query?query=" + urlEncoded("up{job=\"kelvane\"}"));
        if (up.is_object() && up["data"]["result"].size() == 1 &&
            up["data"]["result"][0]["value"][1] == "1") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(up.is_object()) << prometheus.err();
    ASSERT_EQ(up["data"]["result"].size(), 1u) << up.dump();
    EXPECT_EQ(up["data"]["result"][0]["value"][1], "1") << up.dump();
    const json targets = ask("/api/v1/targets?state=active");
    ASSERT_TRUE(targets.is_object());
    const json& target = targets["data"]["activeTargets"][0];
    EXPECT_EQ(target["health"], "up") << target.dump();
    EXPECT_EQ(target["scrapeUrl"], "https://127.0.0.1:" + std::to_string(port_) + "/metrics");
    prometheus.signal(SIGTERM);
    EXPECT_EQ(prometheus.finish(), 0);
}

} // namespace
} // namespace kelvane::test
