// kelvane-cli read against the simulated analyzer on a pseudo-terminal: the readout brings the
// served image, and each fault gives its exit code and message and no data.
#include "recording/formats.h"
#include "recording/verdict.h"
#include "serial/serial_port_posix.h"
#include "sim/pty_server.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;
using namespace kelvane::recording;

// Runs the command line in process through runCli, captures both output streams and compares them
// and the exit code with what a simulated analyzer was set up to serve. The fixture owns one
// pseudo-terminal server: serve() starts it with a known image and chosen faults, and read() then
// opens its slave path, so serve() has to come first. The verdict tests use no port at all and
// hand judgeReadout ready-made results. Common to both halves is the rule that a taken image ends
// with exit code 0, even when a note about the end of the exchange goes to stderr.
struct CliRun {
    int code;
    std::string out;
    std::string err;
};

CliRun runCommand(const std::vector<std::string>& args) {
    // The views point into the strings of args, which the caller keeps alive until runCli has
    // returned.
    const std::vector<std::string_view> views(args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    const int code = runCli(views, out, err);
    return CliRun{code, out.str(), err.str()};
}

MeasurementImage patternImage() {
    MeasurementImage image{};
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The factor 37 is odd, so the byte values repeat only after 256 positions and neighbours
        // always differ; a lost, doubled or shifted byte therefore shows in the comparison.
        // Example: i = 7 gives 259 + 11 = 270, stored as 14.
        image[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return image;
}

class CliReadout : public ::testing::Test {
  protected:
    // Paced at baudRate 7E1 when it is above 0.
    void serve(const sim::AnalyzerFaults& faults = {}, std::uint32_t baudRate = 0) {
        sim::PtyServerOptions options;
        options.baudRate = baudRate;
        options.analyzer.fixedImage = patternImage();
        options.analyzer.faults = faults;
        std::string error;
        server_ = sim::PtyServer::start(options, error);
        ASSERT_NE(server_, nullptr) << error;
    }
    // Passes no rate, so the CLI runs at its default settings; a test that needs another rate
    // calls runCommand itself.
    CliRun read(const std::string& format) {
        return runCommand({"read", "--port", server_->slavePath(), "--format", format});
    }

    // Null until serve() has run. It also gives access to the analyzer model, whose transfer count
    // the first test checks.
    std::unique_ptr<sim::PtyServer> server_;
};

TEST_F(CliReadout, AFullReadoutEqualsTheImageServed) {
    serve();
    const CliRun hex = read("hex");
    EXPECT_EQ(hex.code, 0) << hex.err;
    EXPECT_EQ(hex.err, "");
    EXPECT_EQ(hex.out, imageHex(patternImage()));

    const CliRun table = read("table");
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.out, tableText(patternImage()));

    const CliRun csv = read("csv");
    EXPECT_EQ(csv.code, 0) << csv.err;
    const std::string header = csvHeader();
    // An assertion that ends the test, because the substr below relies on the header being there
    // in full.
    ASSERT_EQ(csv.out.rfind(header, 0), 0u);
    const MeasurementImage served = patternImage();
    // Drops the first two columns, which the expected row fills with the fixed values "t" and 0.
    // The inner find gives the first comma, the outer one the second, and the rest starts at that
    // comma: "t,0,5" becomes ",5". A row with fewer than two commas makes substr throw, which
    // fails the test.
    const auto pastTime = [](const std::string& row) {
        return row.substr(row.find(',', row.find(',') + 1));
    };
    EXPECT_EQ(pastTime(csv.out.substr(header.size())), pastTime(csvRow({"t", 0, &served})));
    // One transfer for each of the three formats, all from the same server, so a hidden second
    // attempt would raise the count.
    EXPECT_EQ(server_->model().transfersStarted(), 3);
}

// At 300 and 600 bit/s the longest record alone takes 1400 and 700 ms on the wire, more than
// the 500 ms the read waits at the faster rates.
TEST_F(CliReadout, AFullReadoutAtTheLowestRatesEqualsTheImageServed) {
    for (const std::uint32_t baud : {300u, 600u}) {
        SCOPED_TRACE(baud);
        // The server is paced at the same rate the CLI is given. A 7E1 character takes 10 bits on
        // the wire, so the 1400 ms at 300 bit/s stand for 420 bits, or 42 characters.
        serve({}, baud);
        const CliRun run = runCommand({"read", "--port", server_->slavePath(), "--baud",
                                       std::to_string(baud), "--format", "hex"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, imageHex(patternImage()));
        // Ends this server before the next round; serve() alone would start the new one while the
        // old was still running, since the assignment destroys the old one last.
        server_.reset();
    }
}

TEST_F(CliReadout, ToleratedFaultsStillGiveTheImageWithANote) {
    struct Case {
        const char* name;
        sim::AnalyzerFaults faults;
        const char* note; // nullptr: nothing on stderr
    };
    sim::AnalyzerFaults busyTwice;
    busyTwice.busyReplies = 2;
    sim::AnalyzerFaults noStopEcho;
    noStopEcho.noEchoStop = true;
    sim::AnalyzerFaults extra;
    extra.extraDataRecord = true;
    // All 274 bytes arrived; only the empty record after them fails.
    sim::AnalyzerFaults silentEnd;
    // Records count from 0: the 22 data records are 0 to 21, which makes 22 the number of the end
    // record.
    silentEnd.silentFromRecord = 22;
    sim::AnalyzerFaults badEnd;
    badEnd.badCheckDigitRecord = 22;
    sim::AnalyzerFaults garbledEnd;
    garbledEnd.garbageRecord = 22;
    const Case cases[] = {
        {"busy twice", busyTwice, nullptr},
        {"no stop echo", noStopEcho, "did not acknowledge the stop command"},
        {"extra record", extra, "further data record"},
        {"silent end", silentEnd, "the end record failed"},
        {"end with a wrong check digit", badEnd, "the end record failed"},
        {"garbled end", garbledEnd, "the end record failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.faults);
        const CliRun run = read("hex");
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, imageHex(patternImage()));
        // Without a note stderr has to be empty; with one, a part of the text is enough. The image
        // on stdout is compared in full either way, so a note can never mix with the data.
        if (c.note == nullptr) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
        }
        server_.reset();
    }
}

TEST_F(CliReadout, EachFaultGivesItsExitCodeAndMessageAndNoData) {
    struct Case {
        const char* name;
        sim::AnalyzerFaults faults;
        ExitCode code;
        std::vector<const char*> says;
    };
    std::vector<Case> cases;
    // Starts each case from default faults and lets the callback switch on only its own, so no
    // fault carries over from one case to the next.
    const auto add = [&](const char* name, auto setFault, ExitCode code,
                         std::vector<const char*> says) {
        sim::AnalyzerFaults faults;
        setFault(faults);
        cases.push_back(Case{name, faults, code, std::move(says)});
    };
    add("no transfer echo", [](auto& f) { f.noEchoTransfer = true; }, ExitCode::NoAnswer,
        {"did not echo the transfer command"});
    add("wrong transfer echo", [](auto& f) { f.wrongEchoTransfer = true; }, ExitCode::NoAnswer,
        {"answered the transfer command with something that is not its echo"});
    // With both echoes wrong the analyzer is talking but never echoes, which has to read
    // differently from the silent analyzer below, though both exit with NoAnswer.
    add("no echo, only other replies",
        [](auto& f) {
            f.wrongEchoStop = true;
            f.wrongEchoTransfer = true;
        },
        ExitCode::NoAnswer, {"answered with something that is not an echo"});
    add("silent analyzer",
        [](auto& f) {
            f.noEchoStop = true;
            f.noEchoTransfer = true;
        },
        ExitCode::NoAnswer, {"does not answer", "neither the stop nor the transfer"});
    // The offset is not simply the record number times 14: that holds for record 3 (42), but
    // record 9 would give 126 instead of 134, as the records differ in length.
    add("bad check digit", [](auto& f) { f.badCheckDigitRecord = 9; }, ExitCode::TransferFailed,
        {"record 9 (image offset 134)", "wrong check digit"});
    add("garbage", [](auto& f) { f.garbageRecord = 3; }, ExitCode::TransferFailed,
        {"record 3 (image offset 42)", "malformed line"});
    // Record 21 is the last one with data, bytes 266 to 273. Silence from here on loses part of
    // the image and fails, while silence from record 22 is tolerated in the test above.
    add("silent record", [](auto& f) { f.silentFromRecord = 21; }, ExitCode::TransferFailed,
        {"record 21 (image offset 266)", "no reply"});
    add("busy forever", [](auto& f) { f.busyForever = true; }, ExitCode::BusyTooLong,
        {"busy for more than 3 s", "transfer command"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.faults);
        // CSV output begins with a header line, so the empty stdout expected below also shows that
        // the header is held back until the readout has succeeded.
        const CliRun run = read("csv");
        EXPECT_EQ(run.code, exitValue(c.code));
        EXPECT_EQ(run.out, "");
        for (const char* part : c.says) {
            EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        }
        // Exactly one line break: the whole failure is told in a single line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        server_.reset();
    }
}

TEST_F(CliReadout, PortProblemsGiveTheirExitCodes) {
    serve();
    // Keeps the port open during the loop, so that the first case meets a port in use; otherwise
    // that case would carry out a normal readout.
    PosixPortHandle holder;
    ASSERT_EQ(openPosixSerialPort(server_->slavePath().c_str(), 0x58, holder).result,
              PortOpenResult::Ok);
    struct Case {
        std::vector<std::string> args;
        ExitCode code;
        const char* says;
    };
    // A missing path, a device that is no terminal and a directory share one exit code, so only
    // the message tells them apart.
    const Case cases[] = {
        {{"read", "--port", server_->slavePath()}, ExitCode::PortBusy, "in use"},
        {{"read", "--port", "/dev/kelvane-missing"}, ExitCode::PortMissing, "does not exist"},
        {{"read", "--port", "/dev/null"}, ExitCode::PortMissing, "not a serial port"},
        {{"read", "--port", "/tmp"}, ExitCode::PortMissing, "'/tmp' is not a serial port"},
        // Control characters in a path reach the terminal escaped, never as themselves.
        {{"read", "--port", "/dev/kelvane-\x1b[2J"},
         ExitCode::PortMissing,
         "'/dev/kelvane-\\x1B[2J' does not exist"},
        {{"read", "--port"}, ExitCode::Usage, "--port needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun run = runCommand(c.args);
        EXPECT_EQ(run.code, exitValue(c.code));
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// The outcomes the simulated analyzer cannot produce: write failures and a vanished port.
TEST(CliVerdict, WriteFailuresAndALostPortAreToldApart) {
    struct Case {
        ReadoutResult result;
        bool portLost;
        ExitCode code;
        const char* says;
    };
    // The fourth figure is the image offset from which the record number in the message follows:
    // 42 gives record 3, and 274, the full size, the end record. A lost port outranks the
    // readout's own error, as the -266 row with portLost set shows, but a taken image outranks the
    // lost port, so the last row is Ok.
    const Case cases[] = {
        {{-10, -10, 0, 0, false, 0}, false, ExitCode::OtherError, "could not be written"},
        {{4, 4, -266, 42, false, 0}, false, ExitCode::OtherError, "request for record 3"},
        {{4, 4, -267, 0, false, 0}, false, ExitCode::BusyTooLong, "asked for record 0"},
        {{4, 4, -7, 14, false, 0}, false, ExitCode::TransferFailed, "record 1 (image offset 14)"},
        {{4, 4, -7, 14, false, 0}, false, ExitCode::TransferFailed, "sequence number jump"},
        {{4, 4, -15, 274, false, 0}, false, ExitCode::TransferFailed, "the end record"},
        {{4, 4, -266, 100, false, 0}, true, ExitCode::PortMissing, "went away"},
        {{-13, 4, 274, 274, true, 0}, true, ExitCode::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Verdict verdict = judgeReadout(c.result, c.portLost);
        EXPECT_EQ(verdict.code, c.code);
        EXPECT_NE(verdict.message.find(c.says), std::string::npos) << verdict.message;
    }
}

// Each failure carries a stable code for a client's own words, with the figures its English
// message names; a taken image carries none.
TEST(CliVerdict, EachFailureHasACodeWithTheFiguresOfItsMessage) {
    struct Case {
        ReadoutResult result;
        bool portLost;
        RepliesSeen replies;
        std::string_view code;
        std::vector<std::pair<std::string_view, std::int64_t>> args;
    };
    // Where only the transfer command failed with -13, the second figure of replies decides: 2
    // means something other than the echo came back, 0 means silence. A positive third figure
    // below 274 is a short transfer, not an error code.
    const Case cases[] = {
        {{4, 4, -7, 14, false, 0}, true, {}, "port_lost", {}},
        {{4, -11, 0, 0, false, 0}, false, {}, "busy_transfer", {{"seconds", 3}}},
        {{-10, -10, 0, 0, false, 0}, false, {}, "write_failed", {}},
        {{-13, -13, 0, 0, false, 0}, false, {5, 5}, "foreign_answer", {}},
        {{-13, -13, 0, 0, false, 0}, false, {}, "no_answer", {}},
        {{4, -13, 0, 0, false, 0}, false, {6, 2}, "transfer_not_echo", {}},
        {{4, -13, 0, 0, false, 0}, false, {4, 0}, "transfer_no_echo", {}},
        {{4, 4, -267, 0, false, 0},
         false,
         {},
         "busy_record",
         {{"record", 0}, {"offset", 0}, {"seconds", 3}}},
        {{4, 4, -266, 42, false, 0},
         false,
         {},
         "request_write_failed",
         {{"record", 3}, {"offset", 42}}},
        {{4, 4, 100, 100, false, 0}, false, {}, "transfer_short", {{"bytes", 100}, {"of", 274}}},
        {{4, 4, -7, 14, false, 0}, false, {}, "transfer_failed", {{"record", 1}, {"offset", 14}}},
        {{4, 4, -15, 274, false, 0},
         false,
         {},
         "transfer_failed",
         {{"record", 22}, {"records", 22}}},
        {{4, 4, 274, 274, true, 0}, false, {}, "", {}},
    };
    for (const Case& c : cases) {
        const Verdict verdict = judgeReadout(c.result, c.portLost, c.replies);
        // Set after the call because the message itself labels the case.
        SCOPED_TRACE(verdict.message);
        EXPECT_EQ(verdict.reason.code, c.code);
        for (const auto& [name, value] : c.args) {
            // Looked up by name, so the order in which judgeReadout lists its figures does not
            // matter.
            const auto found = std::find_if(verdict.reason.args.begin(), verdict.reason.args.end(),
                                            [&](const ReasonArg& arg) { return arg.name == name; });
            ASSERT_NE(found, verdict.reason.args.end()) << name;
            EXPECT_EQ(found->value, value) << name;
            // Ties the two forms together: a figure given to a client must also stand in the
            // English text, such as 100 and 274 for the short transfer.
            EXPECT_NE(verdict.message.find(std::to_string(value)), std::string::npos) << name;
        }
    }
    // A port that did not open yields no ReadoutResult to judge, so its reason comes from a
    // function of its own.
    EXPECT_EQ(openFailureReason(PortOpenResult::NotFound).code, "port_not_found");
    EXPECT_EQ(openFailureReason(PortOpenResult::Busy).code, "port_busy");
}

// Needs no fixture, since --simulate brings its own analyzer. The replaced rate is reported on
// stderr and leaves the exit code at 0.
TEST(CliSimulate, ReadsTheBuiltInAnalyzerAtTheChosenRate) {
    const CliRun run = runCommand({"read", "--simulate", "--baud", "115200", "--data-bits", "8",
                                   "--parity", "none", "--format", "json"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.err.find("115200 bit/s is used as 76800 bit/s"), std::string::npos) << run.err;
    // Compares only the first digit of the voltage, so 229.8 and 231.4 would both pass.
    EXPECT_NE(run.out.find("\"voltage_l1\":{\"value\":2"), std::string::npos) << run.out;
}

} // namespace
} // namespace kelvane::test
