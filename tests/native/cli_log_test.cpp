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

// What one run inside the test process left behind: its exit code and both of its output streams.
struct WatchRun {
    int code;
    std::string out;
    std::string err;
};

// Runs the watch command through runCli against the simulated analyzer. The interval is the
// shortest one the command line accepts, which keeps the tests quick.
WatchRun watch(const std::string& log, const std::string& format = "csv", int count = 1) {
    // Needs a name of its own because the argument list holds only views; a temporary string would
    // be gone before runCli reads it.
    const std::string counted = std::to_string(count);
    const std::vector<std::string_view> args{"watch",    "--simulate", "--settings", "0x78",
                                             "--count",  counted,      "--interval", "0.001",
                                             "--format", format,       "--log",      log};
    std::ostringstream out, err;
    const int code = runCli(args, out, err);
    return {code, out.str(), err.str()};
}

std::string contents(const std::string& path) {
    // Binary mode keeps line ends as they are in the file, so that before and after can be
    // compared byte for byte. A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void store(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next run opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every line ends in a line feed and has the header's number of columns.
void expectWholeCsvRows(const std::string& text) {
    // This leaves only the helper and not the calling test, but it keeps back() from being called
    // on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::string header = csvHeader();
    // Commas are counted, one fewer than the columns, whether quoted or not, so the check suits
    // rows whose fields contain none.
    const auto columns = std::count(header.begin(), header.end(), ',');
    std::istringstream lines(text);
    std::string line;
    // getline drops the line feed and yields no extra empty line after the last one, so a complete
    // file gives exactly its header and rows.
    while (std::getline(lines, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), columns) << line.substr(0, 80);
    }
}

class CliLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side apart. Tests within one process
        // share the path, which is why the file is removed both before and after each test.
        path_ = ::testing::TempDir() + "kelvane-log-" + std::to_string(getpid()) + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(CliLog, APartialLastRowIsCutOffWithANote) {
    ASSERT_EQ(watch(path_).code, 0);
    const std::string whole = contents(path_);
    // The time stamp has 29 characters, ",928" has 4 and ",50.0" has 5: the 38 bytes that the note
    // must name. No line feed follows them.
    store(path_, whole + "2026-12-22T06:30:05.828+00:00,928,50.0"); // a row torn by a full disk
    const WatchRun run = watch(path_);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("ended in a partial row (38 bytes); it was cut off"), std::string::npos)
        << run.err;
    const std::string after = contents(path_);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the earlier log, unchanged.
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
    // "other columns" and "text" are not formats but markers for files written by hand below; the
    // other entries are produced by a real run in that format.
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
            // Without the removal, this preparing run would meet the previous case's log and be
            // refused itself.
            std::remove(path_.c_str());
            ASSERT_EQ(watch(path_, existing).code, 0);
        }
        const std::string before = contents(path_);
        const WatchRun run = watch(path_, c.format);
        EXPECT_EQ(run.code, exitValue(ExitCode::OtherError));
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // A refusal must leave no trace: no repair, no header and no row.
        EXPECT_EQ(contents(path_), before);
    }
}

TEST_F(CliLog, AShortWriteIsTakenBackAndTheSummaryStillPrinted) {
    // This run writes the header, so what the limited run below tries to append first is a row.
    ASSERT_EQ(watch(path_).code, 0);
    const std::string before = contents(path_);
    // The file may grow by less than a row.
    ToolProcess tool(ToolLaunch{.args = {"watch", "--simulate", "--settings", "0x78", "--interval",
                                         "0.001", "--count", "3", "--log", path_},
                                .fileSizeLimit = static_cast<long>(before.size()) + 100});
    // The tool runs as a process of its own, so that the size limit does not apply to the test
    // program. The 100 bytes of room let a row begin but not end.
    EXPECT_EQ(tool.finish(), exitValue(ExitCode::OtherError));
    EXPECT_NE(tool.err().find("cannot write to the log file"), std::string::npos) << tool.err();
    EXPECT_NE(tool.err().find("the unfinished row was taken back"), std::string::npos);
    // A readout whose row could not be logged counts neither as done nor as failed.
    EXPECT_NE(tool.err().find("0 readouts done, 0 failed\n"), std::string::npos) << tool.err();
    EXPECT_EQ(contents(path_), before);
}

TEST_F(CliLog, TwoWatchesOnOneLogWriteOneHeaderAndWholeRows) {
    // Both start while the file is locked, so that both decide about the header at once.
    const int holder = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    // The lock belongs to this opening of the file, so the tools, which open it themselves, have
    // to wait for it.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::vector<std::string> args{"watch", "--simulate", "--settings", "0x78",  "--interval",
                                        "0.001", "--count",    "4",          "--log", path_};
    ToolProcess first(args);
    ToolProcess second(args);
    // Gives both tools time to start and reach the lock. A slower start would not fail the test,
    // but the two would then no longer decide together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(holder, LOCK_UN);
    ::close(holder);
    EXPECT_EQ(first.finish(), 0) << first.err();
    EXPECT_EQ(second.finish(), 0) << second.err();
    const std::string logged = contents(path_);
    expectWholeCsvRows(logged);
    EXPECT_EQ(logged.rfind(csvHeader(), 0), 0u);
    // Starting at position 1 skips the word at the very beginning, so any hit would be a second
    // header.
    EXPECT_EQ(logged.find("timestamp", 1), std::string::npos); // the header once
    // One header and two times four rows.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 9);
}

TEST_F(CliLog, ATerminalIsNoLogFileNorIsThePortItself) {
    int master = -1;
    int slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    sim::PtyServerOptions options;
    options.linkPath = path_ + ".port";
    std::string error;
    const auto server = sim::PtyServer::start(options, error);
    ASSERT_NE(server, nullptr) << error;
    // The first log is a terminal unrelated to the analyzer; the second is the same path that the
    // run uses as its port.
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
    // No transfer was started, so the log was refused before anything was asked of the analyzer.
    EXPECT_EQ(server->model().transfersStarted(), 0);
    ::close(slave);
    ::close(master);
}

// What the Windows build refuses as a log name before it opens anything: every spelling that
// Windows takes for a device, and none that is a file.
TEST(WindowsLogNames, EverySpellingOfADeviceAndNoFile) {
    struct Case {
        const char* path;
        WindowsName kind;
    };
    // Letter case, folder, extension and trailing blanks or dots do not hide a device name, and
    // the superscript digits, here in UTF-8, count as digits. A second digit makes COM10.csv a
    // file, and COM40 is a device only with its colon. A device name used as a folder or as a
    // stream of another file is no device. One literal is split in two because the hexadecimal
    // escape would otherwise take in the 0 that follows it.
    const Case cases[] = {
        {"COM7", WindowsName::Device},
        {"COM7:", WindowsName::Device},
        {"com7.csv", WindowsName::Device},
        {"COM7 .csv", WindowsName::Device},
        {"COM7...", WindowsName::Device},
        {"COM7:x", WindowsName::Device},
        {"C:\\logs\\Com7.log", WindowsName::Device},
        {"Z:/tmp/lpt1.csv", WindowsName::Device},
        {"C:COM7", WindowsName::Device},
        {"COM\xC2\xB9.csv", WindowsName::Device},
        {"lpt\xC2\xB3", WindowsName::Device},
        {"COM0", WindowsName::Device},
        {"con", WindowsName::Device},
        {"AUX.txt", WindowsName::Device},
        {"CONOUT$", WindowsName::Device},
        {"COM40:", WindowsName::Device}, // the tool's own name for the port COM40
        {"\\\\.\\COM12", WindowsName::Device},
        {"\\\\?\\COM12", WindowsName::Device},
        {"//./COM3", WindowsName::Device},
        {"\\\\.\\PhysicalDrive0", WindowsName::Device},
        {"NUL", WindowsName::NullDevice},
        {"nul.csv", WindowsName::NullDevice},
        {"\\\\.\\NUL", WindowsName::NullDevice},
        {"x.csv:COM7", WindowsName::File}, // a stream of x.csv
        {"COM7x.csv", WindowsName::File},
        {"COM10.csv", WindowsName::File},
        {"COM40", WindowsName::File},
        {"COM\xC2\xB9"
         "0",
         WindowsName::File},
        {"CONSOLE.log", WindowsName::File},
        {"C:\\COM7\\log.csv", WindowsName::File},
        {"\\\\?\\C:\\logs\\a.csv", WindowsName::File},
        {"\\\\?\\UNC\\server\\share\\a.csv", WindowsName::File},
        {"hall.csv", WindowsName::File},
    };
    for (const Case& c : cases) {
        // The kind is told from the spelling alone, so the test needs neither Windows nor the
        // devices.
        EXPECT_EQ(windowsNameKind(c.path), c.kind) << c.path;
    }
}

} // namespace
} // namespace kelvane::test
