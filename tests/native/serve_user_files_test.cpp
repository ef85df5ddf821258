// Every file a user names to serve (the config file, the web config and the files it names, the
// secret files) is read by one reader: a directory, a FIFO, a device, a file too large or none
// at all is refused at once, in the same words whoever names it, and serve --check says exactly
// what starting would say.
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kelvane::test {
namespace {

// The sanitizer build reserves its shadow memory beyond any address space limit: it bounds the
// memory itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// serve with args, its memory bounded: a serve that read /dev/zero without a bound fails here
// instead of taking the machine's memory (and one that waits on a FIFO is killed by finish()).
ToolLaunch boundedServe(const std::vector<std::string>& args) {
    ToolLaunch launch;
    launch.args = args;
    if (kSanitized) {
        launch.environment = {
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:hard_rss_limit_mb=2000"};
    } else {
        launch.program = "/usr/bin/prlimit";
        const std::vector<std::string> cli = toolCommand("tools/kelvane-cli");
        launch.args.insert(launch.args.begin(), cli.begin(), cli.end());
        launch.args.insert(launch.args.begin(), "--as=2000000000");
    }
    return launch;
}

class ServeUserFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(makeTestCertificate(dir_, "serve"));
        ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0700), 0);
        // Beyond every bound: the config files' 1 MiB and the secrets' 64 KiB.
        std::ofstream(dir_.file("large")) << std::string((1 << 20) + 1, '#');
    }

    // A file that names path for the caller, and the command line that names that file.
    std::vector<std::string> serveNaming(const std::string& caller, const std::string& path) {
        const std::string crt = dir_.file("serve.crt");
        const std::string key = dir_.file("serve.key");
        const std::vector<std::string> serve = {"serve", "--listen", "127.0.0.1:0"};
        auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> args = serve;
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        if (caller == "config") {
            return with({"--config", path});
        }
        if (caller == "web config") {
            return with({"--simulate", "1", "--web-config", path});
        }
        if (caller == "cert_file" || caller == "key_file" || caller == "client_ca_file") {
            std::string web = "tls_server_config:\n";
            web += "  cert_file: " + (caller == "cert_file" ? path : crt) + "\n";
            web += "  key_file: " + (caller == "key_file" ? path : key) + "\n";
            if (caller == "client_ca_file") {
                web += "  client_auth_type: RequireAndVerifyClientCert\n";
                web += "  client_ca_file: " + path + "\n";
            }
            dir_.write("web.yml", web);
            return with({"--simulate", "1", "--web-config", dir_.file("web.yml")});
        }
        std::string config;
        if (caller == "MQTT password_file") {
            config =
                "[mqtt]\nurl = \"mqtt://kelvane@127.0.0.1:1\"\npassword_file = \"" + path + "\"\n";
        } else if (caller == "InfluxDB password_file") {
            config = "[influx]\nurl = \"http://kelvane@127.0.0.1:1\"\ndatabase = \"site\"\n"
                     "password_file = \"" +
                     path + "\"\n";
        } else {
            config = "[influx]\nurl = \"http://127.0.0.1:1\"\norg = \"o\"\nbucket = \"b\"\n"
                     "token_file = \"" +
                     path + "\"\n";
        }
        dir_.write("serve.toml", config + "[[analyzer]]\nport = \"/dev/ttyUSB7\"\n");
        return with({"--config", dir_.file("serve.toml")});
    }

    TempDir dir_{"serve-user-files"};
};

TEST_F(ServeUserFiles, EveryKindButARegularFileIsRefusedAtOnceInTheSameWordsByCheckAndStart) {
    const struct {
        std::string path;
        std::string says; // after the file's quoted path
    } kinds[] = {
        {dir_.file("folder"), " is a directory, not a regular file"},
        {dir_.file("fifo"), " is a FIFO, not a regular file"},
        {"/dev/zero", " is a character device, not a regular file"},
        {dir_.file("large"), " is larger than "},
        {dir_.file("missing"), ": No such file or directory"},
    };
    const std::string callers[] = {"config",
                                   "web config",
                                   "cert_file",
                                   "key_file",
                                   "client_ca_file",
                                   "MQTT password_file",
                                   "InfluxDB password_file",
                                   "InfluxDB token_file"};
    for (const std::string& caller : callers) {
        for (const auto& kind : kinds) {
            for (const bool check : {true, false}) {
                std::vector<std::string> args = serveNaming(caller, kind.path);
                if (check) {
                    args.push_back("--check");
                }
                ToolProcess serve(boundedServe(args));
                const int code = serve.finish();
                const std::string what = caller + " " + kind.path + (check ? " --check" : "");
                // Exited by itself with a fault (-1: killed after waiting in vain).
                EXPECT_GT(code, 0) << what << "\n" << serve.err();
                EXPECT_NE(serve.err().find("'" + kind.path + "'" + kind.says), std::string::npos)
                    << what << "\n"
                    << serve.err();
                EXPECT_EQ(serve.err().find("serving"), std::string::npos) << what;
            }
        }
    }
}

// What --check finds good, starting finds good too: the faults that only starting used to meet.
TEST_F(ServeUserFiles, CheckRefusesWhatStartRefusesInItsWords) {
    dir_.write("empty", "\n");
    dir_.write("serve.toml", "[mqtt]\nurl = \"mqtt://kelvane@127.0.0.1:1\"\npassword_file = \"" +
                                 dir_.file("empty") +
                                 "\"\n[[analyzer]]\nport = \"/dev/ttyUSB7\"\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--config", dir_.file("serve.toml")},
         "the MQTT password file '" + dir_.file("empty") + "' holds nothing on its first line"},
        {{"--port", "a=/dev/ttyUSB7", "--port", "b=/dev/ttyUSB7"},
         "the analyzers 'a' and 'b' are given the same port '/dev/ttyUSB7' twice"},
    };
    for (const auto& c : cases) {
        for (const bool check : {true, false}) {
            std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (check) {
                args.push_back("--check");
            }
            ToolProcess serve(args);
            EXPECT_GT(serve.finish(), 0) << c.says << (check ? " --check" : "");
            EXPECT_NE(serve.err().find(c.says), std::string::npos)
                << (check ? "--check: " : "start: ") << serve.err();
            EXPECT_EQ(serve.out().find("the configuration is good"), std::string::npos);
        }
    }
}

} // namespace
} // namespace kelvane::test
