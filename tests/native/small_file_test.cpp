// The reader of small files a user names: only a regular file within its bound is read; every
// other kind is refused without waiting on it, each in one line that names the file.
#include "toolkit/small_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace kelvane::test {
namespace {

TEST(SmallFile, OnlyARegularFileWithinItsBoundIsRead) {
    const TempDir dir("small-file");
    dir.write("fits", std::string(100, 'x'));
    dir.write("large", std::string(101, 'x'));
    const std::string fifo = dir.file("fifo");
    // Nothing opens this FIFO for writing, so a reader that opened it in the ordinary blocking way
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The bound is inclusive: 100 bytes are read, 101 are TooLarge.
    const toolkit::SmallFile file{"the test file", 100};
    const struct {
        std::string path;
        toolkit::ReadOutcome outcome;
        std::string says; // empty: read
    } cases[] = {
        {dir.file("fits"), toolkit::ReadOutcome::Read, ""},
        {dir.path(), toolkit::ReadOutcome::Failed,
         "the test file '" + dir.path() + "' is a directory, not a regular file"},
        {fifo, toolkit::ReadOutcome::Failed,
         "the test file '" + fifo + "' is a FIFO, not a regular file"},
        {"/dev/zero", toolkit::ReadOutcome::Failed,
         "the test file '/dev/zero' is a character device, not a regular file"},
        {dir.file("large"), toolkit::ReadOutcome::TooLarge,
         "the test file '" + dir.file("large") + "' is larger than 100 bytes"},
        {dir.file("missing"), toolkit::ReadOutcome::Missing,
         "cannot open the test file '" + dir.file("missing") + "': No such file or directory"},
    };
    for (const auto& c : cases) {
        // The string starts out full so that a refusal has to clear it: a caller is not left with
        // old bytes beside an error.
        std::string contents = "left over";
        std::string error;
        EXPECT_EQ(toolkit::readSmallFile(c.path, file, contents, error), c.outcome) << c.path;
        EXPECT_EQ(error, c.says) << c.path;
        EXPECT_EQ(contents, c.says.empty() ? std::string(100, 'x') : "") << c.path;
        // The judgement without a read has to agree with the read: true for the one file that
        // fits, false for the other five.
        EXPECT_EQ(toolkit::judgeSmallFile(c.path, file, error), c.says.empty()) << c.path;
    }
}

TEST(SmallFile, BoundsAreNamedAsPeopleCountThem) {
    const TempDir dir("small-file-bounds");
    // 2048 bytes exceed all three bounds, so each case ends in the message that names its bound.
    dir.write("f", std::string(2048, 'x'));
    const struct {
        std::size_t bound;
        // 1024 is a whole KiB and is said as one, 1500 is not and stays in bytes, and 1 takes the
        // singular.
        std::string says;
    } cases[] = {{1, "1 byte"}, {1024, "1 KiB"}, {1500, "1500 bytes"}};
    for (const auto& c : cases) {
        std::string contents;
        std::string error;
        EXPECT_EQ(toolkit::readSmallFile(dir.file("f"), {"f", c.bound}, contents, error),
                  toolkit::ReadOutcome::TooLarge);
        EXPECT_EQ(error, "f '" + dir.file("f") + "' is larger than " + c.says);
    }
}

} // namespace
} // namespace kelvane::test
