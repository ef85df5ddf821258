// The command line and the config file of serve: what they set, what the command line overrides,
// and bad input refused with what is wrong (and for the file, where).
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tools/serve_options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelvane::cli {
namespace {

// Takes the arguments as a braced list, so a test reads like the command line it stands for. The
// views own no text: a string passed in has to live until the call returns, and one kept in a
// table has to live as long as the table. With --config among the arguments the file is read as
// well, and an empty error in the outcome means that the options were accepted.
ServeParseOutcome parse(std::vector<std::string_view> args) {
    return parseServeCommandLine(args);
}

// Goes from lines that are accepted, checked value by value, to a table of lines that are refused.
// The defaults are pinned on the outcome of a bare --simulate 3, so changing a default in the
// parser has to be matched here.
TEST(ServeOptions, CommandLines) {
    const ServeParseOutcome ports =
        parse({"--port", "/dev/ttyUSB0", "--port", "hall-2=/dev/ttyS1", "--interval", "0.5",
               "--listen", "0.0.0.0:9000", "--history", "2h", "--baud", "19200"});
    // Stops the test here on a refused line, since the checks below would otherwise read options
    // of a parse that failed.
    ASSERT_EQ(ports.error, "");
    const agent::AgentOptions& agent = ports.options.agent;
    // Has to be an ASSERT: the lines after it index entries 0 and 1, which would be out of range
    // with fewer analyzers.
    ASSERT_EQ(agent.analyzers.size(), 2u);
    // A --port without NAME= takes the last part of its path as the name, so /dev/ttyUSB0 gives
    // ttyUSB0. With NAME= the part before the sign is the name and the rest is the path, as hall-2
    // shows.
    EXPECT_EQ(agent.analyzers[0].name, "ttyUSB0");
    EXPECT_EQ(agent.analyzers[1].name, "hall-2");
    EXPECT_EQ(agent.analyzers[1].line.path, "/dev/ttyS1");
    // The speed, parity and stop bits of a line are held together in one settings byte. --baud
    // comes after both ports on this command line and still reaches the analyzer named before it.
    EXPECT_EQ(agent.analyzers[1].line.settings, 0x68); // 19200 bit/s 7E1
    EXPECT_EQ(agent.intervalSeconds, 0.5);
    // Durations are stored in seconds: 2 h times 3600 is 7200.
    EXPECT_EQ(agent.historySeconds, 7200);
    EXPECT_EQ(ports.options.listen, "0.0.0.0:9000");

    const ServeParseOutcome simulated = parse({"--simulate", "3"});
    ASSERT_EQ(simulated.error, "");
    EXPECT_EQ(simulated.options.simulate, 3u);
    EXPECT_EQ(simulated.options.agent.intervalSeconds, 10);
    EXPECT_EQ(simulated.options.listen, "127.0.0.1:8750");
    EXPECT_EQ(simulated.options.maxConnections, 0u); // the server's default
    EXPECT_EQ(parse({"--simulate", "1", "--max-connections", "16"}).options.maxConnections, 16u);
    EXPECT_TRUE(parse({"--help"}).options.help);
    // The state interval: a duration up to an hour, or after every readout.
    EXPECT_EQ(simulated.options.agent.stateIntervalSeconds, 60);
    EXPECT_EQ(
        parse({"--simulate", "1", "--state-interval", "10s"}).options.agent.stateIntervalSeconds,
        10);
    EXPECT_EQ(
        parse({"--simulate", "1", "--state-interval", "1h"}).options.agent.stateIntervalSeconds,
        3600);
    // The word readout is stored as 0 seconds. That is why a literal 0 is refused in the table
    // further down, where the message offers readout instead.
    EXPECT_EQ(parse({"--simulate", "1", "--state-interval", "readout"})
                  .options.agent.stateIntervalSeconds,
              0);

    // The table below holds views, so this string needs a lifetime of its own; a temporary built
    // inside the row would be gone before the loop reads it. Its 70000 bytes are far over the 256
    // allowed, and the message is expected to shorten it and give its length instead of printing
    // it whole.
    static const std::string kLongPrefix(70000, 'a');
    // The statistics' retention: 35 days of minutes and five years of hours unless told.
    EXPECT_EQ(simulated.options.statistics.minutesMs, 35 * 86400000LL);
    // 1826 days are five years of 365 days and one leap day. The LL suffix matters in these
    // products: 35 times 86400000 is 3024000000, which does not fit a 32-bit int.
    EXPECT_EQ(simulated.options.statistics.hoursMs, 1826 * 86400000LL);
    // Keeps the options in an object of their own, since the outcome they come from is a temporary
    // that ends with this statement.
    const ServeOptions kept =
        parse({"--simulate", "1", "--statistics-minutes", "2d", "--statistics-hours", "3650d",
               "--tariff-price", "0.3", "--tariff-currency", "CHF"})
            .options;
    EXPECT_EQ(kept.statistics.minutesMs, 2 * 86400000LL);
    EXPECT_EQ(kept.statistics.hoursMs, 3650 * 86400000LL);
    EXPECT_EQ(kept.tariffPrice, 0.3);
    EXPECT_EQ(kept.tariffCurrency, "CHF");
    // The price is an optional, so a tariff that was not given stays distinct from a price of 0.
    EXPECT_FALSE(simulated.options.tariffPrice.has_value());

    // Each row is a command line and a part of the message it must give. The string with \x01 is
    // split in two because a hex escape takes as many hex digits as follow, so an unbroken \x01b
    // would be the single byte 0x1B. Rows on either side of a limit belong together:
    // --max-connections is refused at 0 and at 65537, just outside 1 to 65536.
    const struct {
        std::vector<std::string_view> args;
        std::string error; // a part of the message
    } bad[] = {
        {{}, "serve needs one of --port"},
        {{"--port", "a=/dev/x", "--simulate", "2"},
         "--port and --simulate are given together: serve takes its analyzers from one of"},
        {{"--simulate", "1", "--mqtt", "mqtt://b", "--mqtt-prefix", ""},
         "--mqtt-prefix '': the MQTT prefix is empty"},
        {{"--simulate", "1", "--mqtt", "mqtt://b", "--mqtt-prefix", "a\x01"
                                                                      "b"},
         "--mqtt-prefix 'a\\x01b': the MQTT prefix may not hold control characters"},
        {{"--simulate", "1", "--mqtt", "mqtt://b", "--mqtt-prefix", std::string_view(kLongPrefix)},
         "... (70000 bytes): the MQTT prefix is longer than 256 bytes"},
        {{"--port", "<b>x</b>=/dev/x"}, "is not 1 to 64 characters"},
        {{"--port", "/dev/tty:1"}, "give one as NAME=PATH"},
        {{"--port",
          std::string_view(
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=/dev/x")},
         "is not 1 to 64"},
        {{"--port", "a=/dev/x", "--port", "a=/dev/y"}, "a second analyzer named 'a'"},
        {{"--port", "a="}, "needs a device path"},
        {{"--simulate", "0"}, "--simulate"},
        {{"--simulate", "x"}, "--simulate 'x' is not a number of analyzers"},
        {{"--simulate"}, "--simulate needs a value"},
        {{"--simulate", "2", "--interval", "0"}, "--interval '0'"},
        {{"--simulate", "2", "--history", "3w"}, "--history '3w'"},
        {{"--simulate", "2", "--state-interval", "2h"}, "--state-interval '2h' is not a duration"},
        {{"--simulate", "2", "--state-interval", "0"}, "nor readout"},
        {{"--simulate", "2", "--state-interval", "always"}, "--state-interval 'always'"},
        {{"--simulate", "2", "--settings", "0x58", "--baud", "9600"}, "either --settings"},
        {{"--simulate", "2", "--parity", "high"}, "--parity"},
        {{"--simulate", "2", "--colour"}, "--colour"},
        {{"--config", "/nonexistent/kelvane.toml"}, "cannot open the config file"},
        {{"--simulate", "1", "--max-connections", "0"}, "--max-connections '0'"},
        {{"--simulate", "1", "--max-connections", "65537"}, "from 1 to 65536"},
        {{"--simulate", "1", "--influx", "http://agent:pw@db"}, "KELVANE_INFLUX_PASSWORD"},
        {{"--simulate", "1", "--influx-db", "k"}, "need a server: --influx URL"},
        {{"--simulate", "1", "--influx", "http://db"}, "either --influx-db DB"},
        {{"--simulate", "1", "--influx", "http://db", "--influx-db", "k", "--influx-org", "o"},
         "not both"},
        {{"--simulate", "1", "--influx", "http://db", "--influx-org", "o"},
         "both --influx-org ORG and --influx-bucket"},
        {{"--simulate", "1", "--influx", "http://agent@db", "--influx-org", "o", "--influx-bucket",
          "b"},
         "logs in with a token"},
        {{"--simulate", "1", "--statistics-minutes", "367d"}, "(at most 366 days)"},
        {{"--simulate", "1", "--statistics-hours", "36526d"}, "(at most 36525 days)"},
        {{"--simulate", "1", "--tariff-price", "0.32"}, "a tariff needs both"},
        {{"--simulate", "1", "--tariff-currency", "EUR"}, "a tariff needs both"},
    };
    // Looks for the part anywhere in the message, so the rest of the wording may change. A line
    // accepted by mistake fails here too, since an empty error holds none of the parts.
    for (const auto& c : bad) {
        const ServeParseOutcome outcome = parse(c.args);
        EXPECT_NE(outcome.error.find(c.error), std::string::npos)
            << (c.args.empty() ? "" : c.args[0]) << " gives: " << outcome.error;
    }
}

// Parsing goes on after a fault instead of stopping at the first, so one run shows the user
// everything there is to correct.
TEST(ServeOptions, EveryFaultOfTheCommandLineIsToldOneALine) {
    const ServeParseOutcome outcome =
        parse({"--simulate", "1", "--interval", "0", "--history", "3w", "--listen", "nowhere"});
    // Compared as a whole, which fixes more than the words: the faults stand in the order of the
    // arguments, one newline parts them, and none follows the last. Code that prints the text line
    // by line depends on that form.
    EXPECT_EQ(outcome.error,
              "--interval '0' is not a number of seconds from 0.001 to 86400 (such as 2 or 0.5)\n"
              "--history '3w' is not a duration such as 24h, 90m, 45s or 2d (at most 366 days)\n"
              "--listen 'nowhere' is not ADDRESS:PORT (such as 127.0.0.1:8750 or [::1]:8750)");
}

// Windows opens COM5.csv, AUX.energy and the like as the device, whatever folder holds them:
// an analyzer's default name never is one, and a given one is refused wherever the config is
// read, since the files are only named after it with a log or state folder.
TEST(ServeOptions, FilesNamedAfterAnAnalyzerAreNeverADevice) {
    // The log folder is what makes the names matter, as files are then named after them. The three
    // ports cover a device name as the whole path, one in lower case at the end of a path, and one
    // that merely looks like a device.
    const ServeParseOutcome defaults =
        parse({"--port", "COM5", "--port", "/dev/aux", "--port", "/dev/COM40", "--log-dir", "d"});
    ASSERT_EQ(defaults.error, "");
    const auto& analyzers = defaults.options.agent.analyzers;
    ASSERT_EQ(analyzers.size(), 3u);
    EXPECT_EQ(analyzers[0].name, "COM5-port");
    // The name alone gets the -port ending. The path has to stay COM5, or the port could not be
    // opened.
    EXPECT_EQ(analyzers[0].line.path, "COM5");
    EXPECT_EQ(analyzers[1].name, "aux-port");
    // The reserved COM names have a single digit, so COM40 is an ordinary file name and stays as
    // it is. A check that looked just at how the name begins would change it needlessly.
    EXPECT_EQ(analyzers[2].name, "COM40");
    // No file is named after them.
    EXPECT_EQ(parse({"--port", "AUX=/dev/x"}).error, "");
    // Names are compared with their case, so Hall and hall are two analyzers here. They clash once
    // a folder is set, as the table below shows.
    EXPECT_EQ(parse({"--port", "Hall=/dev/x", "--port", "hall=/dev/y"}).error, "");

    test::TempDir dir("serve-device-names");
    // The file sets state_dir because the name would be accepted without a folder. In nul.2 it is
    // the part before the dot that makes it a device, whatever comes after.
    dir.write("nul.toml", "state_dir = \"" + dir.path() +
                              "\"\n[[analyzer]]\nname = \"nul.2\"\nport = \"/dev/x\"\n");
    // Kept in a variable because the table stores a view of it; the string returned by dir.file
    // would otherwise end with the row's initialisation.
    const std::string config = dir.file("nul.toml");
    // The messages are whole here, since the name they suggest has to be usable. The ending goes
    // before the first dot: nul.2 becomes nul-port.2, as nul.2-port would still begin with the
    // device name NUL.
    const struct {
        std::vector<std::string_view> args;
        std::string error;
    } refused[] = {
        {{"--port", "AUX=/dev/x", "--log-dir", "d"},
         "the analyzer name 'AUX' cannot name its log and state files: 'AUX.csv' is the device "
         "AUX on Windows, not a file; name the analyzer otherwise, such as 'AUX-port'"},
        {{"--port", "com1=/dev/x", "--state-dir", "d", "--format", "influx"},
         "the analyzer name 'com1' cannot name its log and state files: 'com1.csv' is the device "
         "COM1 on Windows, not a file; name the analyzer otherwise, such as 'com1-port'"},
        {{"--port", "Hall=/dev/x", "--port", "hall=/dev/y", "--log-dir", "d"},
         "the analyzers 'Hall' and 'hall' would share their log and state files on Windows, which "
         "does not tell upper from lower case in a file name; name them apart"},
        {{"--config", config},
         "the analyzer name 'nul.2' cannot name its log and state files: 'nul.2.csv' is the "
         "device NUL on Windows, not a file; name the analyzer otherwise, such as 'nul-port.2'"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(parse(c.args).error, c.error);
    }
    // The same refusal through the real program: a configuration fault ends it with exit code 2,
    // and the suggested name reaches standard error.
    test::ToolProcess check({"serve", "--config", config, "--check"});
    EXPECT_EQ(check.finish(), 2);
    EXPECT_NE(check.err().find("'nul-port.2'"), std::string::npos) << check.err();
}

// InfluxDB is addressed in one of two forms: a database name, or an organisation with a bucket.
// Both are taken from the command line, the second also from a file, and a mixture of the two is
// refused.
TEST(ServeOptions, InfluxDbInBothFormsFromEitherSource) {
    const ServeParseOutcome v1 =
        parse({"--simulate", "1", "--influx", "http://agent@db:8087/x", "--influx-db", "site"});
    ASSERT_EQ(v1.error, "");
    // The URL is kept exactly as given, with its user, port and path still in it.
    EXPECT_EQ(v1.options.influx.url, "http://agent@db:8087/x");
    EXPECT_EQ(v1.options.influx.database, "site");
    const ServeParseOutcome v2 = parse({"--simulate", "1", "--influx", "http://db", "--influx-org",
                                        "home", "--influx-bucket", "energy"});
    ASSERT_EQ(v2.error, "");
    EXPECT_EQ(v2.options.influx.org, "home");
    EXPECT_EQ(v2.options.influx.bucket, "energy");

    ServeOptions options;
    std::string error;
    // The second argument is just the name that messages put before the line number; no file
    // called f.toml is opened. The token's path is stored as text.
    ASSERT_TRUE(parseServeConfig("[influx]\nurl = \"http://db\"\norg = \"home\"\n"
                                 "bucket = \"energy\"\ntoken_file = \"/etc/kelvane/token\"\n"
                                 "[[analyzer]]\nport = \"/dev/x\"\n",
                                 "f.toml", options, error))
        << error;
    EXPECT_EQ(options.influx.tokenFile, "/etc/kelvane/token");
    EXPECT_EQ(influxSettingsError(options.influx), "");
    // Adds a database to settings that already have an organisation and a bucket. The check works
    // on the filled options, so it finds the mixture whichever source each value came from.
    options.influx.database = "site";
    EXPECT_NE(influxSettingsError(options.influx).find("not both"), std::string::npos);
}

// The fleet's settings: TLS's CA, tags from either source, the buffer's size with its units.
TEST(ServeOptions, InfluxTagsCaAndBufferFromEitherSource) {
    // Repeats --influx-tag to show that tags add up instead of the last one winning. The value
    // with a space checks that a tag is split at the equals sign and nowhere else.
    const ServeParseOutcome line =
        parse({"--simulate", "1", "--influx", "https://db", "--influx-db", "site", "--influx-ca",
               "/etc/ca.pem", "--influx-tag", "site=north", "--influx-tag", "room=b 2",
               "--influx-buffer", "512k"});
    ASSERT_EQ(line.error, "");
    EXPECT_EQ(line.options.influx.caFile, "/etc/ca.pem");
    using Tags = std::vector<std::pair<std::string, std::string>>;
    // The tags keep the order in which they were given. The parentheses around Tags are needed
    // because the macro would otherwise take the commas inside the braces as separators of its own
    // arguments.
    EXPECT_EQ(line.options.influx.tags, (Tags{{"site", "north"}, {"room", "b 2"}}));
    // The units are powers of 1024, so 512k is 524288 bytes, not 512000.
    EXPECT_EQ(line.options.influx.bufferBytes, 512u * 1024);

    ServeOptions options;
    std::string error;
    ASSERT_TRUE(parseServeConfig("[influx]\nurl = \"https://db\"\ndatabase = \"site\"\n"
                                 "ca_file = \"/etc/ca.pem\"\ntags = [\"site=south\"]\n"
                                 "buffer = \"2G\"\n[[analyzer]]\nport = \"/dev/x\"\n",
                                 "f.toml", options, error))
        << error;
    EXPECT_EQ(options.influx.tags, (Tags{{"site", "south"}}));
    // 2G is 2 times 2^30, or 2147483648 bytes. The shift is done in 64 bits because that result is
    // one more than a 32-bit int can hold.
    EXPECT_EQ(options.influx.bufferBytes, std::uint64_t{2} << 30);

    // Each row has just the options at fault; the loop puts them behind a line that is good by
    // itself. The sizes show two different refusals: 10k and 1025G are sizes outside 16k to 1024G,
    // while 2T is no size at all because T is not a unit here.
    const struct {
        std::vector<std::string_view> args;
        const char* says;
    } bad[] = {
        {{"--influx-tag", "site"}, "--influx-tag takes a tag as KEY=VALUE"},
        {{"--influx-tag", "analyzer=x"}, "cannot set the tag analyzer"},
        {{"--influx-tag", "_x=1"}, "may not begin with _"},
        {{"--influx-tag", "a=1", "--influx-tag", "a=2"}, "the tag 'a' is given twice"},
        {{"--influx-buffer", "10k"}, "'10k' is out of range: from 16k to 1024G"},
        {{"--influx-buffer", "2T"}, "'2T' is not a size"},
        {{"--influx-buffer", "1025G"}, "is out of range"},
    };
    for (const auto& c : bad) {
        // A complete InfluxDB setup, so that the message can come from nothing but the row added
        // after it.
        std::vector<std::string_view> args{"--simulate", "1",           "--influx",
                                           "http://db",  "--influx-db", "site"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ServeParseOutcome outcome = parse(args);
        EXPECT_NE(outcome.error.find(c.says), std::string::npos) << outcome.error;
    }
    EXPECT_NE(parse({"--simulate", "1", "--influx", "http://db", "--influx-db", "site",
                     "--influx-ca", "/etc/ca.pem"})
                  .error.find("--influx-ca (ca_file) is for an https:// URL"),
              std::string::npos);
    // A single tag written as a string instead of an array. The line in the message is counted
    // from the top of the text: [influx] is 1, url 2, database 3 and tags 4.
    ServeOptions list;
    EXPECT_FALSE(parseServeConfig("[influx]\nurl = \"http://db\"\ndatabase = \"d\"\n"
                                  "tags = \"site=x\"\n[[analyzer]]\nport = \"/dev/x\"\n",
                                  "f.toml", list, error));
    EXPECT_NE(error.find("f.toml:4: tags must be an array of strings"), std::string::npos) << error;
}

// Counterpart of the command line's test with three faults, for a file: reading goes on across
// keys and tables, and a fault in one [[analyzer]] does not hide those in the next.
TEST(ServeConfig, EveryFaultOfAFileIsToldWithItsLine) {
    ServeOptions options;
    std::string error;
    EXPECT_FALSE(parseServeConfig("interval = 0\nlisten = \"127.0.0.1:8750\"\nspeed = 3\n"
                                  "[mqtt]\ndiscovery = \"yes\"\n"
                                  "[[analyzer]]\nport = \"/dev/a\"\nparity = \"high\"\n"
                                  "[[analyzer]]\nname = \"b c\"\nport = \"/dev/b\"\n"
                                  "[[analyzer]]\nport = \"/dev/c\"\n",
                                  "f.toml", options, error));
    std::vector<std::string> lines;
    std::istringstream faults(error);
    for (std::string line; std::getline(faults, line);) {
        // Cuts each message at its second space, which leaves the place and the first word:
        // "f.toml:1: interval '0' is not..." becomes "f.toml:1: interval". The full wording is
        // checked in other tests, so this one does not depend on it.
        lines.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"f.toml:1: interval", "f.toml:3: unknown",
                                               "f.toml:5: discovery", "f.toml:8: parity",
                                               "f.toml:10: the"}))
        << error;
    // The options are filled as far as the file allows even though the call returned false. A
    // caller therefore has to go by the return value; a non-empty list of analyzers does not mean
    // the file was good.
    ASSERT_EQ(options.agent.analyzers.size(), 1u); // the one without a fault
    EXPECT_EQ(options.agent.analyzers[0].line.path, "/dev/c");
}

// An empty optional marks a text that must be refused. A number may have a fraction, and without a
// unit it counts as seconds: 1.5h is 1.5 times 3600, or 5400. Zero, a negative value, an exponent,
// a bare unit and anything over 366 days are refused.
TEST(ServeOptions, Durations) {
    const struct {
        std::string_view text;
        std::optional<double> seconds;
    } cases[] = {{"24h", 86400}, {"90m", 5400},  {"45s", 45}, {"2d", 172800},
                 {"1.5h", 5400}, {"3600", 3600}, {"0h", {}},  {"-1h", {}},
                 {"h", {}},      {"367d", {}},   {"1e3", {}}, {"", {}}};
    for (const auto& c : cases) {
        // Starts from a value no good duration can give. On a refusal it must still be -1
        // afterwards: the parser leaves the caller's value alone, so a default set beforehand
        // survives a bad text.
        double seconds = -1;
        std::string error;
        EXPECT_EQ(parseDuration(c.text, seconds, error), c.seconds.has_value()) << c.text;
        EXPECT_EQ(seconds, c.seconds.value_or(-1)) << c.text;
        EXPECT_EQ(error.empty(), c.seconds.has_value()) << c.text;
    }
}

TEST(ServeConfig, AFileSetsEverythingAndTheCommandLineOverridesIt) {
    const std::string path = ::testing::TempDir() + "kelvane-serve-config.toml";
    {
        // The braces end the stream's life before the file is parsed; until then part of the text
        // could still sit in its buffer.
        std::ofstream file(path);
        // The first analyzer gives its settings as a byte, the second as separate baud, parity and
        // stop_bits keys. The second asks for a speed and a stop bit count that are not taken as
        // they stand, which is what the notes below are about.
        file << "interval = 5\nlisten = \"127.0.0.1:9100\"\nhistory = \"12h\"\nlog_dir = "
                "\"/var/log/k\"\nstate_dir = \"/var/lib/k\"\nstate_interval = \"readout\"\n"
                "web_config = \"/etc/kelvane/web.yml\"\n"
                "[[analyzer]]\nname = \"hall\"\nport = \"/dev/ttyUSB0\"\nsettings = 0x59\n"
                "[[analyzer]]\nport = \"/dev/ttyUSB1\"\nbaud = 115200\nparity = \"none\"\n"
                "stop_bits = 1.5\n";
    }
    const ServeParseOutcome fromFile = parse({"--config", path});
    ASSERT_EQ(fromFile.error, "");
    const agent::AgentOptions& agent = fromFile.options.agent;
    EXPECT_EQ(agent.intervalSeconds, 5);
    EXPECT_EQ(agent.historySeconds, 43200);
    EXPECT_EQ(agent.logDir, "/var/log/k");
    EXPECT_EQ(agent.stateDir, "/var/lib/k");
    EXPECT_EQ(agent.stateIntervalSeconds, 0);
    EXPECT_EQ(fromFile.options.listen, "127.0.0.1:9100");
    EXPECT_EQ(fromFile.options.webConfig, "/etc/kelvane/web.yml");
    ASSERT_EQ(agent.analyzers.size(), 2u);
    EXPECT_EQ(agent.analyzers[0].line.settings, 0x59);
    EXPECT_EQ(agent.analyzers[1].name, "ttyUSB1");
    EXPECT_EQ(agent.analyzers[1].line.settings, 0x80); // 76800 bit/s 7N1
    // Values that can be replaced by near ones lead to a note instead of an error: 115200 baud
    // became 76800 in the line above and the parse still succeeded. The note begins with the
    // analyzer's name, so it can be told whose line differs from the file.
    EXPECT_NE(fromFile.options.notes.find("ttyUSB1: note:"), std::string::npos);
    EXPECT_NE(fromFile.options.notes.find("1.5 stop bits as 1"), std::string::npos);

    // Reads the same file again with some options beside it. What the command line gives wins, and
    // what it leaves out, such as the history of 43200 seconds, keeps the file's value.
    const ServeParseOutcome overridden =
        parse({"--config", path, "--interval", "1", "--listen", "[::1]:0", "--settings", "0x58",
               "--web-config", "web.yml"});
    ASSERT_EQ(overridden.error, "");
    EXPECT_EQ(overridden.options.agent.intervalSeconds, 1);
    EXPECT_EQ(overridden.options.listen, "[::1]:0");
    EXPECT_EQ(overridden.options.webConfig, "web.yml");
    EXPECT_EQ(overridden.options.agent.historySeconds, 43200);
    EXPECT_EQ(parse({"--config", path, "--state-dir", "/srv/k"}).options.agent.stateDir, "/srv/k");
    // The energy state beside the logs unless told otherwise; with neither, in memory only.
    EXPECT_EQ(parse({"--port", "/dev/x", "--log-dir", "/l"}).options.agent.stateDir, "/l");
    EXPECT_EQ(parse({"--port", "/dev/x"}).options.agent.stateDir, "");
    // A line setting on the command line goes to each analyzer of the file, replacing both the
    // byte 0x59 of the first and the settings worked out from the keys of the second.
    for (const agent::AnalyzerSetup& setup : overridden.options.agent.analyzers) {
        EXPECT_EQ(setup.line.settings, 0x58);
    }
    std::remove(path.c_str());
}

// The limit is tested from both sides, with one file that is too large and one that fills it to
// the last byte, so an off-by-one in the size check shows up here.
TEST(ServeConfig, OnlyARegularFileUpToTheLimitIsRead) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::string dir =
        ::testing::TempDir() + "kelvane-config-kinds-" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string large = dir + "/large.toml";
    {
        std::ofstream file(large);
        // The first line has 13 bytes and the closing newline one, so the file is 14 bytes over
        // the limit. The filling is a TOML comment, which leaves the size as the thing to refuse.
        file << "interval = 5\n" << std::string(kMaxConfigFileBytes, '#') << '\n';
    }
    const std::string fits = dir + "/fits.toml";
    {
        std::ofstream file(fits);
        const std::string start = "[[analyzer]]\nport = \"/dev/ttyUSB0\"\n";
        // Comes to the limit exactly: 35 bytes of start, the limit less 36 of filling, and one
        // newline. A file of just that size must still be read.
        file << start << std::string(kMaxConfigFileBytes - start.size() - 1, '#') << '\n';
    }
    const struct {
        std::string path;
        std::string says; // empty: read
    } cases[] = {
        {dir, "the config file '" + dir + "' is a directory, not a regular file"},
        {large, "the config file '" + large + "' is larger than 1 MiB"},
        {fits, ""},
    };
    for (const auto& c : cases) {
        ServeOptions options;
        std::string error;
        // The result is judged by the error text alone: empty for the file that fits, and the full
        // message for the others.
        loadServeConfigFile(c.path, options, error);
        EXPECT_EQ(error, c.says) << c.path;
    }
    ::unlink(large.c_str());
    ::unlink(fits.c_str());
    ::rmdir(dir.c_str());
}

// Each text has one fault, and the message must begin with its line. This covers faults of the
// TOML syntax, of a value's type, of its range, and of keys that do not go together.
TEST(ServeConfig, BadFilesAreRefusedWithLineAndReason) {
    const std::string a = "[[analyzer]]\nport = \"/dev/x\"\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"interval = 5\nspeed = 3\n" + a,
         "f.toml:2: unknown key 'speed' (interval, history, listen, web_config, "
         "max_connections, log_dir, log_format, state_dir, state_interval, statistics_minutes, "
         "statistics_hours, [[analyzer]], [mqtt], [influx], [tariff])"},

        {"[influx]\nurl = \"ftp://db\"\n" + a,
         "f.toml:2: url: InfluxDB must be given as http[s]://[USER@]HOST[:PORT][/PATH]"},
        {"[influx]\ncolour = 1\n" + a,
         "f.toml:2: unknown key 'colour' in [influx] (url, database, "
         "org, bucket, password_file, token_file, ca_file, tags, buffer)"},
        {"influx = 1\n" + a, "f.toml:1: influx must be a table, [influx]"},
        {"interval = 0\n" + a,
         "f.toml:1: interval '0' is not a number of seconds from 0.001 to 86400"},
        {"interval = \"10\"\n" + a, "f.toml:1: interval must be a number"},
        {"history = \"forever\"\n" + a, "f.toml:1: history 'forever' is not a duration"},
        {"history = true\n" + a, "f.toml:1: history must be a duration"},
        {"listen = \"localhost\"\n" + a, "f.toml:1: listen 'localhost' "},
        {"listen = 8750\n" + a, "f.toml:1: listen must be a non-empty string"},
        {"listen = \"127.0.0.1:80\\u0000x\"\n" + a,
         "f.toml:1: listen must be a string without NUL (\\u0000)"},
        {"[[analyzer]]\nname = \"a\"\nport = \"/dev/tty\\u0000S0\"\n",
         "f.toml:3: port must be a string without NUL (\\u0000)"},
        {"interval = \x1b[31m\n" + a, "f.toml:1: Error while parsing value: unexpected"},
        {"interval = \n", "f.toml:1: "},
        {a + "name = \"<script>alert(1)</script>\"\n", "f.toml:3: the analyzer name '<script>"},
        {a + "name = \"a b\"\n", "f.toml:3: the analyzer name 'a b' is not"},
        {a + "colour = \"red\"\n", "f.toml:3: unknown key 'colour' in [[analyzer]]"},
        {a + "settings = 300\n", "f.toml:3: settings '300' is not a byte"},
        {a + "settings = \"0x58\"\n", "f.toml:3: settings must be an integer"},
        {"[mqtt]\nprefix = \"a/#\"\n" + a, "f.toml:2: prefix 'a/#': the MQTT prefix may not"},
        {"[mqtt]\ndiscovery = \"on\"\n" + a, "f.toml:2: discovery must be true or false"},
        {"[mqtt]\ncolour = 1\n" + a, "f.toml:2: unknown key 'colour' in [mqtt] (url, ca, cert, "
                                     "key, password_file, prefix, discovery)"},
        {a + "settings = 0x58\nbaud = 9600\n", "f.toml:3: give either settings or baud"},
        {a + "parity = \"high\"\n", "f.toml:3: parity 'high' is not none"},
        {a + "data_bits = 9\n", "f.toml:3: data_bits '9' is not 5, 6, 7 or 8"},
        {"[[analyzer]]\nname = \"x\"\n", "f.toml:1: [[analyzer]] needs port"},
        {a + a, "f.toml:3: a second analyzer named 'x'"},
        {"analyzer = 3\n", "f.toml:1: analyzer must be [[analyzer]] tables"},
    };
    for (const auto& c : cases) {
        ServeOptions config;
        std::string error;
        EXPECT_FALSE(parseServeConfig(c.text, "f.toml", config, error)) << c.text;
        // rfind with position 0 can match at the very start and nowhere else, so this asks whether
        // the message begins with the expected text. The expected texts may stop early and leave
        // the rest of the wording open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gives: " << error;
    }
}

// A Windows path as people write it into TOML: single quotes and forward slashes are taken;
// double quotes, where a backslash starts an escape, are refused saying how to write it.
TEST(ServeConfig, AWindowsPathInDoubleQuotesIsRefusedSayingHowToWriteIt) {
    // Begins with a newline because the texts put before it have none at their end. The key has to
    // come before [[analyzer]], or TOML would count it as part of that table.
    const std::string a = "\n[[analyzer]]\nport = \"COM3\"\n";
    // The C++ escapes hide what the file holds: single quotes with single backslashes, double
    // quotes with forward slashes, and double quotes with each backslash doubled.
    for (const std::string good : {"log_dir = 'C:\\Kelvane\\logs'", "log_dir = \"C:/Kelvane/logs\"",
                                   "log_dir = \"C:\\\\Kelvane\\\\logs\""}) {
        ServeOptions options;
        std::string error;
        ASSERT_TRUE(parseServeConfig(good + a, "f.toml", options, error)) << good << ": " << error;
        // Drops the drive, its colon and the first separator. Slashes must come out as they were
        // written; the parser does not turn one kind into the other.
        EXPECT_EQ(options.agent.logDir.substr(3),
                  good.find('/') != std::string::npos ? "Kelvane/logs" : "Kelvane\\logs")
            << good;
    }
    const std::string hint = "write a Windows path in single quotes ('C:\\Kelvane\\logs') or with "
                             "forward slashes (\"C:/Kelvane/logs\")";
    // The three paths fail in different ways. \K is no TOML escape, so the parser refuses it by
    // name. \U starts an escape for a character code, so "C:\Users" fails with other words, and
    // the hint alone is compared. \t is a good escape for a tab: "C:\temp" parses, and a check on
    // the resulting value has to catch the control character.
    const std::pair<std::string, std::string> bad[] = {
        {"log_dir = \"C:\\Kelvane\\logs\"",
         "f.toml:1: Error while parsing string: unknown escape sequence '\\K' (a backslash in "
         "double quotes starts an escape: " +
             hint + ")"},
        {"log_dir = \"C:\\Users\\me\"", "(a backslash in double quotes starts an escape: " + hint},
        {"state_dir = \"C:\\temp\"",
         "f.toml:1: state_dir holds a control character (a \\t or \\n in double quotes?); " + hint},
    };
    for (const auto& [text, message] : bad) {
        ServeOptions options;
        std::string error;
        EXPECT_FALSE(parseServeConfig(text + a, "f.toml", options, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << " gives: " << error;
    }
}

// The example configs that the packages ship are read without a fault: the Debian package's and
// the Windows zip's, whose paths stand in single quotes.
TEST(ServeConfig, TheShippedExamplesAreGood) {
    for (const char* example : {"/serve.toml.example", "/windows/serve.toml"}) {
        ServeOptions options;
        std::string error;
        EXPECT_TRUE(
            loadServeConfigFile(std::string(KELVANE_PACKAGING_DIR) + example, options, error))
            << example << ": " << error;
        // An example without an analyzer would give users nothing to start from, so parsing
        // without a fault is not enough.
        EXPECT_FALSE(options.agent.analyzers.empty()) << example;
    }
    ServeOptions windows;
    std::string error;
    ASSERT_TRUE(loadServeConfigFile(std::string(KELVANE_PACKAGING_DIR) + "/windows/serve.toml",
                                    windows, error));
    EXPECT_EQ(windows.agent.logDir, "C:\\Kelvane\\logs");
    EXPECT_EQ(windows.agent.analyzers[0].line.path, "COM3");
}

// A bad value reads the same whichever source gave it: only the name before it differs.
TEST(ServeConfig, ABadValueIsRefusedInTheSameWordsOnTheCommandLineAndInTheFile) {
    // In each row the option at fault and its value come last, because the loop finds the option's
    // name by counting from the end. An option needed beside it, such as --mqtt for the prefix,
    // goes first.
    const struct {
        std::vector<std::string_view> args; // after --simulate 1
        std::string file;                   // the top of a file with one analyzer
        std::string key;                    // where the file's message names the option
    } cases[] = {
        {{"--interval", "0"}, "interval = 0", "f.toml:1: interval"},
        {{"--interval", "100000"}, "interval = 100000", "f.toml:1: interval"},
        {{"--history", "400d"}, "history = \"400d\"", "f.toml:1: history"},
        {{"--state-interval", "-1m"}, "state_interval = \"-1m\"", "f.toml:1: state_interval"},
        {{"--listen", "nowhere"}, "listen = \"nowhere\"", "f.toml:1: listen"},
        {{"--format", "xml"}, "log_format = \"xml\"", "f.toml:1: log_format"},
        {{"--statistics-minutes", "0m"},
         "statistics_minutes = \"0m\"",
         "f.toml:1: statistics_minutes"},
        {{"--statistics-hours", "1y"}, "statistics_hours = \"1y\"", "f.toml:1: statistics_hours"},
        {{"--tariff-price", "-1"}, "[tariff]\nprice_per_kwh = -1", "f.toml:2: price_per_kwh"},
        {{"--tariff-currency", "euro"}, "[tariff]\ncurrency = \"euro\"", "f.toml:2: currency"},
        {{"--mqtt", "http://broker"}, "[mqtt]\nurl = \"http://broker\"", "f.toml:2: url"},
        {{"--mqtt", "mqtt://b", "--mqtt-prefix", "$SYS"},
         "[mqtt]\nurl = \"mqtt://b\"\nprefix = \"$SYS\"",
         "f.toml:3: prefix"},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> args{"--simulate", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string fromCommandLine = parse(args).error;
        // The last but one argument is the option's name: --interval in a row of two,
        // --mqtt-prefix in the row of four.
        const std::string option(c.args[c.args.size() - 2]);
        // Has to hold before the names are cut off below; otherwise the cut would fall in the
        // middle of some other text.
        ASSERT_EQ(fromCommandLine.rfind(option, 0), 0u) << fromCommandLine;

        ServeOptions options;
        std::string fromFile;
        EXPECT_FALSE(parseServeConfig(c.file + "\n[[analyzer]]\nport = \"/dev/x\"\n", "f.toml",
                                      options, fromFile));
        ASSERT_EQ(fromFile.rfind(c.key, 0), 0u) << fromFile;
        // Compares what is left once the names are gone. "--interval '0' is not..." and "f.toml:1:
        // interval '0' is not..." both leave " '0' is not...", so a message worded in one of the
        // two readers alone fails here.
        EXPECT_EQ(fromCommandLine.substr(option.size()), fromFile.substr(c.key.size()));
    }
}

// serve --check as the service runs it before the start: what would run on standard output and
// exit 0, or every fault with its line and exit 2, without reading an analyzer.
TEST(ServeCheck, SaysWhatWouldRunOrEveryFaultWithItsLine) {
    test::TempDir dir("serve-check");
    // The secret goes into a file of its own, so the test can check that the report names the file
    // and never shows its content.
    dir.write("token", "t0k3n\n");
    dir.write("good.toml", "interval = 5\nlog_dir = \"" + dir.path() +
                               "\"\n"
                               "[influx]\nurl = \"http://db:8086\"\norg = \"home\"\n"
                               "bucket = \"energy\"\ntoken_file = \"" +
                               dir.file("token") +
                               "\"\n"
                               "[[analyzer]]\nname = \"hall\"\nport = \"/dev/ttyUSB9\"\n"
                               "baud = 19200\n");
    test::ToolProcess good({"serve", "--config", dir.file("good.toml"), "--check"});
    ASSERT_EQ(good.finish(), 0) << good.err();
    // The report also fixes what follows from keys the file leaves out: history and address are
    // the defaults, 19200 baud alone gives 7E1, and with no state_dir the energy and statistics
    // files go into the log folder.
    EXPECT_EQ(good.out(), "config: " + dir.file("good.toml") +
                              "\n"
                              "interval: 5 s, history 24 h, listen 127.0.0.1:8750\n"
                              "analyzer hall: '/dev/ttyUSB9', 19200 bit/s 7E1\n"
                              "logs: " +
                              dir.path() + "/NAME.csv\n" + "energy: " + dir.path() +
                              "/NAME.energy, saved at most every 60 s\n"
                              "statistics: " +
                              dir.path() +
                              "/statistics.sqlite, minutes kept 35 d, hours and days 1826 d\n"
                              "influx: db:8086, 2.x org home, bucket energy, token from the file " +
                              dir.file("token") + "; a buffer of 1G, in memory and in a spool in " +
                              dir.path() +
                              "\n"
                              "serve --check: the configuration is good\n");
    EXPECT_EQ(good.out().find("t0k3n"), std::string::npos);

    dir.write("bad.toml", "interval = 0\nspeed = 3\n[[analyzer]]\nport = \"/dev/ttyUSB9\"\n"
                          "parity = \"high\"\n");
    test::ToolProcess bad({"serve", "--config", dir.file("bad.toml"), "--check"});
    EXPECT_EQ(bad.finish(), 2);
    const std::string f = dir.file("bad.toml");
    // Each fault is a line of its own with the program's prefix, and a pointer to the help closes
    // the list.
    EXPECT_EQ(bad.err(),
              "kelvane-cli: serve: " + f +
                  ":1: interval '0' is not a number of seconds from 0.001 to 86400 (such as 2 "
                  "or 0.5)\n"
                  "kelvane-cli: serve: " +
                  f +
                  ":2: unknown key 'speed' (interval, history, listen, web_config, "
                  "max_connections, log_dir, log_format, state_dir, state_interval, "
                  "statistics_minutes, statistics_hours, [[analyzer]], [mqtt], "
                  "[influx], [tariff])\n"
                  "kelvane-cli: serve: " +
                  f +
                  ":5: parity 'high' is not none, odd, even, mark or space\n"
                  "kelvane-cli: serve: see kelvane-cli serve --help\n");
    // A refused configuration prints nothing on standard output, not even the parts that were
    // good.
    EXPECT_EQ(bad.out(), "");

    // Faults that only starting would meet: a missing log folder and secret file.
    dir.write("missing.toml", "log_dir = \"/nonexistent/kelvane\"\n"
                              "[influx]\nurl = \"http://agent@db\"\ndatabase = \"site\"\n"
                              "password_file = \"/nonexistent/password\"\n"
                              "[[analyzer]]\nport = \"/dev/ttyUSB9\"\n");
    // This file parses without a fault; the check goes on to look for the folder and to open the
    // secret's file. Both faults are told in one run, again with exit code 2.
    test::ToolProcess missing({"serve", "--config", dir.file("missing.toml"), "--check"});
    EXPECT_EQ(missing.finish(), 2);
    // These messages have no line number and no pointer to the help, since the text of the
    // configuration is not at fault.
    EXPECT_EQ(missing.err(),
              "kelvane-cli: serve: the log folder /nonexistent/kelvane is not there\n"
              "kelvane-cli: serve: cannot open the InfluxDB password file '/nonexistent/password': "
              "No such file or directory\n");
}

// A character beyond ASCII is TOML only inside quotes or a comment; elsewhere it is refused
// before the parser sees it (whose whitespace table would otherwise run off its end), and in
// quotes it means what it says, in either kind of string.
TEST(ServeConfig, NonAsciiIsTakenOnlyInQuotesAndComments) {
    const std::string a = "[[analyzer]]\nport = \"/dev/x\"\n";
    // Columns count characters from 1: "interval = 5" takes 12, so the next one stands in column
    // 13. U+FEF6 shares its first two bytes with the byte order mark U+FEFF, which is taken at the
    // start of a file, as the last row shows. The bytes C0 AF are refused even inside a comment,
    // because they are no UTF-8 at all.
    const struct {
        std::string text;
        std::string error; // empty: taken
    } cases[] = {
        {"interval = 5\xEF\xBB\xB6\n" + a,
         "f.toml:1: column 13: the character U+FEF6 stands outside quotes"},
        {"interval = 5\n" + a + "name = \"x\"\xC3\xA9\n",
         "f.toml:4: column 11: the character U+00E9 stands outside quotes"},
        {"log_dir = \"a\\\xC3\xA9\"\n" + a,
         "f.toml:1: column 14: the character U+00E9 after a backslash is no escape"},
        {"interval = 5 \xFF\n" + a, "f.toml:1: column 14: the byte 0xFF is no UTF-8"},
        {"# \xC0\xAF\n" + a, "f.toml:1: column 3: the byte 0xC0 is no UTF-8"},
        {"\xEF\xBB\xBF# caf\xC3\xA9\nlog_dir = \"/srv/jos\xC3\xA9\"\n" + a, ""},
    };
    for (const auto& c : cases) {
        ServeOptions config;
        std::string error;
        EXPECT_EQ(parseServeConfig(c.text, "f.toml", config, error), c.error.empty()) << c.text;
        // Says something for the refused rows; an empty expected text matches any message, so the
        // return value above is what judges the row that is taken.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gives: " << error;
    }
    // Covers the four kinds of TOML string. Single quotes keep a backslash and a double quote as
    // they are. Three single quotes drop the newline right after them, and of five closing ones
    // two belong to the value. In three double quotes a backslash at the end of a line removes the
    // break and the spaces around it, and of four closing quotes one belongs to the value.
    const struct {
        std::string file;
        std::string logDir;
    } values[] = {
        {R"(log_dir = "/srv/josé 🔌")", "/srv/josé 🔌"},
        {R"(log_dir = 'C:\Users\José\"logs"')", R"(C:\Users\José\"logs")"},
        {"log_dir = '''\n\xEF\xB9\xB0\\n'''''", "\xEF\xB9\xB0\\n''"},
        {"log_dir = \"\"\"a\\  \n  \xEF\xB9\xB0\"\"\"\"", "a\xEF\xB9\xB0\""},
    };
    for (const auto& v : values) {
        ServeOptions config;
        std::string error;
        // The newline ends the key's line before the analyzer table starts, which the string's own
        // closing quotes do not do.
        ASSERT_TRUE(parseServeConfig(v.file + "\n" + a, "f.toml", config, error))
            << v.file << error;
        EXPECT_EQ(config.agent.logDir, v.logDir) << v.file;
    }
}

} // namespace
} // namespace kelvane::cli
