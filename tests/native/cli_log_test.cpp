// watch --log: the file only ever holds whole rows of one layout, whatever came before (a torn
// row, another format), a full disk, or a second watch appending to the same file.
#include "recording/exit_codes.h"
#include "recording/formats.h"
#include "recording/log_file.h"
#include "sim/pty_server.h"
#include "tests/support/tool_process.h"
#include "tools/cli_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using namespace kelvane::cli;
using namespace kelvane::recording;

struct WatchRun {
    int code;
    std::string out;
    std::string err;
};

// Runs the command inside the test process and captures both streams. Its interval of 1 ms keeps
// several readouts quick; the log at the given path is appended to, so calling it twice models two
// runs on one file.
WatchRun watch(const std::string& log, const std::string& format = "csv", int count = 1) {
    // Needs a name of its own: args holds only views, and a view of a temporary string would
    // dangle by the time runCli reads it.
    const std::string counted = std::to_string(count);
    const std::vector<std::string_view> args{"watch",    "--simulate", "--settings", "0x78",
                                             "--count",  counted,      "--interval", "0.001",
                                             "--format", format,       "--log",      log};
    std::ostringstream out, err;
    const int code = runCli(args, out, err);
    return {code, out.str(), err.str()};
}

// Binary mode gives the bytes as they are on disk, which the byte-for-byte comparisons need. A
// missing file reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void store(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the next run opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every line ends in a line feed and has the header's number of columns.
void expectWholeCsvRows(const std::string& text) {
    // Guards the call of back() below, which is undefined on an empty string. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(text.empty());
    // Checked apart from the loop, because getline returns a last line without a line feed just
    // like a complete one.
    EXPECT_EQ(text.back(), '\n');
    const std::string header = csvHeader();
    // Commas stand for columns: a row torn in the middle has fewer than the header, and two rows
    // run together have more. The header line passes through the same loop.
    const auto columns = std::count(header.begin(), header.end(), ',');
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), columns) << line.substr(0, 80);
    }
}

// Gives each test an absent log file. The process id in the name keeps test processes that run at
// the same time apart; tests within one process use the same path in turn, so it is removed both
// before and after each.
class CliLog : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "kelvane-log-" + std::to_string(getpid()) + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(CliLog, APartialLastRowIsCutOffWithANote) {
    ASSERT_EQ(watch(path_).code, 0);
    const std::string whole = contents(path_);
    // The torn text is 38 bytes long: 29 of timestamp, 4 of ",928" and 5 of ",50.0". The note must
    // report exactly this number.
    store(path_, whole + "2026-12-22T06:30:05.828+00:00,928,50.0"); // a row torn by a full disk
    const WatchRun run = watch(path_);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("ended in a partial row (38 bytes); it was cut off"), std::string::npos)
        << run.err;
    const std::string after = contents(path_);
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // file still starts with all that the first run wrote.
    EXPECT_EQ(after.rfind(whole, 0), 0u);
    expectWholeCsvRows(after);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3); // header and two rows
}

TEST_F(CliLog, ALogOfAnotherLayoutIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* existing; // a log written in this format first
        const char* format;   // then this run's
        const char* says;
    };
    // The first field is either a format, in which a real run writes the log, or one of two
    // keywords, "other columns" and "text", for which the loop stores a handmade file.
    const Case cases[] = {
        {"json", "csv", "is a JSON log; this run writes CSV"},
        {"csv", "json", "is a CSV log; this run writes JSON"},
        {"hex", "json", "is a log of image hex digits; this run writes JSON"},
        {"other columns", "csv", "is a CSV log with other columns; this run writes CSV"},
        {"text", "hex", "is not a log of kelvane-cli"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string existing = c.existing;
        if (existing == "other columns") {
            store(path_, "timestamp,readout_ms,voltage_l1[V]\n");
        } else if (existing == "text") {
            store(path_, "notes\n");
        } else {
            // The log of the previous case has to go first: this run in another format would be
            // refused on it, and the ASSERT would fail.
            std::remove(path_.c_str());
            ASSERT_EQ(watch(path_, existing).code, 0);
        }
        const std::string before = contents(path_);
        const WatchRun run = watch(path_, c.format);
        EXPECT_EQ(run.code, exitValue(ExitCode::OtherError));
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The refusal comes before anything is printed as a readout, and the file must be
        // unchanged to the byte.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(contents(path_), before);
    }
}

TEST_F(CliLog, AShortWriteIsTakenBackAndTheSummaryStillPrinted) {
    // A first run without a limit leaves a header and a row, so the limited run breaks off in a
    // data row and not in the header.
    ASSERT_EQ(watch(path_).code, 0);
    const std::string before = contents(path_);
    // The file may grow by less than a row.
    ToolProcess tool(ToolLaunch{.args = {"watch", "--simulate", "--settings", "0x78", "--interval",
                                         "0.001", "--count", "3", "--log", path_},
                                .fileSizeLimit = static_cast<long>(before.size()) + 100});
    EXPECT_EQ(tool.finish(), exitValue(ExitCode::OtherError));
    EXPECT_NE(tool.err().find("cannot write to the log file"), std::string::npos) << tool.err();
    EXPECT_NE(tool.err().find("the unfinished row was taken back"), std::string::npos);
    // The run stops at the first row it cannot store although three were asked for. That readout
    // counts as neither done nor failed, since reading it went well but its row was not kept.
    EXPECT_NE(tool.err().find("0 readouts done, 0 failed\n"), std::string::npos) << tool.err();
    EXPECT_EQ(contents(path_), before);
}

TEST_F(CliLog, TwoWatchesOnOneLogWriteOneHeaderAndWholeRows) {
    // Both start while the file is locked, so that both decide about the header at once.
    const int holder = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::vector<std::string> args{"watch", "--simulate", "--settings", "0x78",  "--interval",
                                        "0.001", "--count",    "4",          "--log", path_};
    ToolProcess first(args);
    ToolProcess second(args);
    // Time for both processes to start and reach the lock. A slow start only makes the contest
    // less close; the expected file is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(holder, LOCK_UN);
    ::close(holder);
    EXPECT_EQ(first.finish(), 0) << first.err();
    EXPECT_EQ(second.finish(), 0) << second.err();
    const std::string logged = contents(path_);
    expectWholeCsvRows(logged);
    EXPECT_EQ(logged.rfind(csvHeader(), 0), 0u);
    // Starting at 1 skips the header's own first word, so a second header anywhere later would be
    // found.
    EXPECT_EQ(logged.find("timestamp", 1), std::string::npos); // the header once
    // One header and four rows from each of the two runs: 1 + 2 * 4 = 9.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 9);
}

TEST_F(CliLog, ATerminalIsNoLogFileNorIsThePortItself) {
    int master = -1;
    int slave = -1;
    char name[256];
    // Fills name with the path of the slave side, a real terminal that is not the analyzer's port.
    // Both descriptors stay open until the end so that the path remains valid.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    sim::PtyServerOptions options;
    options.linkPath = path_ + ".port";
    std::string error;
    const auto server = sim::PtyServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    // The first case logs to an unrelated terminal, the second to the very port it reads from,
    // reached through the server's link. In both the log path comes last, which is what c.back()
    // shows in the trace.
    const std::vector<std::vector<std::string>> cases = {
        {"watch", "--simulate", "--interval", "1", "--log", name},
        {"watch", "--port", options.linkPath, "--interval", "1", "--log", options.linkPath},
    };
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(c.back());
        const std::vector<std::string_view> args(c.begin(), c.end());
        std::ostringstream out, err;
        EXPECT_EQ(runCli(args, out, err), exitValue(ExitCode::Usage));
        EXPECT_NE(err.str().find("is a terminal device"), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
    }
    // The refusal must come before the port is used: the analyzer has not seen a single transfer.
    EXPECT_EQ(server->model().transfersStarted(), 0);
    ::close(slave);
    ::close(master);
}

// What the Windows build refuses as a log name before it opens anything: every spelling that
// Windows takes for a device, named as Windows names it, and none that is a file.
TEST(WindowsLogNames, EverySpellingOfADeviceAndNoFile) {
    struct Case {
        const char* path;
        const char* device; // "" for a file
    };
    // The last path component decides, in either case, up to its first dot or colon and without
    // trailing spaces: "COM7 .csv" is COM7, while "C:\\COM7\\log.csv" is a file. Bare names count
    // with one digit only, so "COM10.csv" is a file, but behind the "\\\\.\\" prefix any name is a
    // device. One literal is split in two because a 0 right after \xB9 would be read as part of
    // the escape.
    const Case cases[] = {
        {"COM7", "COM7"},
        {"COM7:", "COM7"},
        {"com7.csv", "COM7"},
        {"COM7 .csv", "COM7"},
        {"COM7...", "COM7"},
        {"COM7:x", "COM7"},
        {"C:\\logs\\Com7.log", "COM7"},
        {"Z:/tmp/lpt1.csv", "LPT1"},
        {"C:COM7", "COM7"},
        {"COM\xC2\xB9.csv", "COM\xC2\xB9"},
        {"lpt\xC2\xB3", "LPT\xC2\xB3"},
        {"COM0", "COM0"},
        {"con", "CON"},
        {"AUX.txt", "AUX"},
        {"aux.energy.damaged-20270101T000000Z", "AUX"},
        {"CONOUT$", "CONOUT$"},
        {"COM40:", "COM40"}, // the tool's own name for the port COM40
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"\\\\?\\COM12", "\\\\.\\COM12"},
        {"//./COM3", "\\\\.\\COM3"},
        {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
        {"NUL", "NUL"},
        {"nul.csv", "NUL"},
        {"\\\\.\\NUL", "NUL"},
        {"x.csv:COM7", ""}, // a stream of x.csv
        {"COM7x.csv", ""},
        {"COM7-port.energy", ""},
        {"COM10.csv", ""},
        {"COM40", ""},
        {"COM\xC2\xB9"
         "0",
         ""},
        {"CONSOLE.log", ""},
        {"C:\\COM7\\log.csv", ""},
        {"\\\\?\\C:\\logs\\a.csv", ""},
        {"\\\\?\\UNC\\server\\share\\a.csv", ""},
        {"hall.csv", ""},
    };
    for (const Case& c : cases) {
        const std::string_view device = c.device;
        EXPECT_EQ(windowsDeviceName(c.path), device) << c.path;
        // The expected kind follows from the device column: empty means a file, NUL has a kind of
        // its own, and the rest are devices.
        EXPECT_EQ(windowsNameKind(c.path), device.empty()    ? WindowsName::File
                                           : device == "NUL" ? WindowsName::NullDevice
                                                             : WindowsName::Device)
            << c.path;
    }
}

// The form a name gets when its files would be a device: the device part marked, the rest kept;
// the result is a file whatever follows it.
TEST(WindowsLogNames, ANameThatWouldBeADeviceGetsAFormThatIsNone) {
    // The mark goes right behind the device part, before the first dot: "Nul.2" becomes
    // "Nul-port.2". A name that is no device comes back as it was, and so does one already marked,
    // so applying the rule twice changes nothing.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"COM5", "COM5-port"},
        {"aux", "aux-port"},
        {"Nul.2", "Nul-port.2"},
        {"COM40", "COM40"},
        {"hall", "hall"},
        {"COM5-port", "COM5-port"},
        {"lpt1.a.b", "lpt1-port.a.b"},
    };
    for (const auto& [name, form] : cases) {
        EXPECT_EQ(nonDeviceName(name), form) << name;
        // An extension does not turn a device name into a file name, so the form is tried with a
        // suffix like those the tool's files carry.
        EXPECT_EQ(deviceFileNameProblem(std::string(form) + ".energy.damaged-x"), "") << name;
    }
    // The counterpart: an unmarked name is reported, which shows that the empty results above mean
    // something.
    EXPECT_EQ(deviceFileNameProblem("COM5.energy"), "'COM5.energy' is the device COM5 on Windows");
}

} // namespace
} // namespace kelvane::test
