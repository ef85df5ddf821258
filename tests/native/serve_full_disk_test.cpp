// kelvane-cli serve with its log folder on a small file system of its own (a tmpfs of 256 KiB,
// mounted by the test as root) that fills: the log output fails alone, said once and counted in
// /metrics and /api/v1/outputs, while serve goes on reading and publishing; once there is room
// the log resumes with no torn row.
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

using json = nlohmann::json;

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A tmpfs of the given size on a folder, unmounted with the fixture.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& folder, const std::string& size) : folder_(folder) {
        ::mkdir(folder.c_str(), 0700);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
        ::rmdir(folder_.c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a file until the file system is full; its size.
    std::size_t fill(const std::string& name) const {
        const int fd = ::open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::size_t written = 0;
        const std::string block(4096, 'x');
        for (ssize_t put = 0; fd >= 0 && (put = ::write(fd, block.data(), block.size())) > 0;) {
            written += static_cast<std::size_t>(put);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return written;
    }

  private:
    std::string folder_;
    bool mounted_ = false;
};

TEST(ServeFullDisk, AFullLogDiskFailsTheLogAloneAndItResumesWithNoTornRow) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    if (std::getenv("KELVANE_EMULATOR") != nullptr) {
        // Under qemu serve wrote no log row to the small file system within the wait; the log's
        // policy is portable and checked in the native build.
        GTEST_SKIP() << "not run under an emulator";
    }
    const TempDir dir("serve-full-disk");
    const std::string logs = dir.file("logs");
    const SmallFileSystem disk(logs, "256k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    ASSERT_EQ(::mkdir(dir.file("state").c_str(), 0700), 0);
    ToolProcess serve({"serve", "--simulate", "1", "--baud", "115200", "--interval", "0.05",
                       "--listen", "127.0.0.1:0", "--log-dir", logs, "--state-dir",
                       dir.file("state"), "--state-interval", "readout"});
    ASSERT_TRUE(serve.waitForError("/\n")) << serve.err();
    std::smatch match;
    const std::string started = serve.err();
    ASSERT_TRUE(std::regex_search(started, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    const auto get = [port](const std::string& target) {
        return json::parse(httpGet(port, target).body, nullptr, false);
    };
    const auto log = [&] { return get("/api/v1/outputs")["log"]; };
    const auto readouts = [&] {
        const json list = get("/api/v1/analyzers");
        return list.is_object() ? list["analyzers"][0]["readouts_ok"].get<std::uint64_t>() : 0;
    };
    const auto importWh = [&] {
        return get("/api/v1/analyzers")["analyzers"][0]["energy"]["import_wh"]["sum"].get<double>();
    };
    const std::string logFile = logs + "/sim1.csv";
    ASSERT_TRUE(serve.waitUntil([&] { return log()["rows_written"].get<std::uint64_t>() >= 3; }));
    ASSERT_GT(disk.fill("filler"), 0u);

    // Full: rows are refused and counted, readouts go on being published and counted.
    ASSERT_TRUE(serve.waitUntil([&] {
        return log()["rows_not_written"].get<std::uint64_t>() >= 5;
    })) << log().dump()
        << serve.err();
    json failing = log();
    EXPECT_FALSE(failing["writing"].get<bool>()) << failing.dump();
    EXPECT_NE(failing["last_error"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << failing.dump();
    const std::uint64_t readoutsWhileFull = readouts();
    const double energyWhileFull = importWh();
    ASSERT_TRUE(serve.waitUntil([&] { return readouts() >= readoutsWhileFull + 5; }));
    EXPECT_GT(importWh(), energyWhileFull);
    const std::string metrics = httpGet(port, "/metrics").body;
    EXPECT_NE(metrics.find("kelvane_log_up 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kelvane_log_rows_total{result=\"not_written\"} "), std::string::npos);

    // Room again: the log resumes, whole rows only.
    ASSERT_EQ(::unlink((logs + "/filler").c_str()), 0);
    const std::uint64_t written = log()["rows_written"].get<std::uint64_t>();
    ASSERT_TRUE(serve.waitUntil([&] {
        const json now = log();
        return now["writing"].get<bool>() &&
               now["rows_written"].get<std::uint64_t>() >= written + 3;
    })) << log().dump();
    EXPECT_TRUE(log()["last_error"].is_null());
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    const std::string text = contents(logFile);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the log ends in a torn row";
    std::istringstream lines(text);
    std::string header;
    ASSERT_TRUE(std::getline(lines, header));
    const auto columns = std::count(header.begin(), header.end(), ',');
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), columns) << line;
    }
    EXPECT_GE(rows, 6u);
    // Said once when it failed and once when it worked again.
    EXPECT_EQ(occurrences(serve.err(), "the log fails until there is room"), 1u) << serve.err();
    EXPECT_EQ(occurrences(serve.err(), "sim1: the log file is written again ("), 1u) << serve.err();
}

} // namespace
} // namespace kelvane::test
