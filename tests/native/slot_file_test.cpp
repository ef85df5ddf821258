// The slot file: a record rewritten in place reads back as the last whole save whatever a crash
// left of the save under way, and the file is never taken through a link or as something that
// is not a regular file.
#include "tests/support/temp_dir.h"
#include "toolkit/slot_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace kelvane::test {
namespace {

constexpr std::size_t kMaxRecord = 5000; // two blocks a slot
const std::size_t kSlot = toolkit::slotBytes(kMaxRecord);

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string reopened(const std::string& path) {
    toolkit::SlotContents contents;
    std::string error;
    const auto file = toolkit::SlotFile::open(path, kMaxRecord, contents, error);
    EXPECT_NE(file, nullptr) << error;
    return contents.whole ? contents.record : "(none)";
}

TEST(SlotFile, AlternatesSlotsAndReadsBackTheNewestSave) {
    EXPECT_EQ(kSlot, 8192u);
    const TempDir dir("slot-file");
    const std::string path = dir.file("state");
    toolkit::SlotContents contents;
    std::string error;
    {
        const auto file = toolkit::SlotFile::open(path, kMaxRecord, contents, error);
        ASSERT_NE(file, nullptr) << error;
        EXPECT_TRUE(contents.empty);
        EXPECT_FALSE(contents.whole);
        ASSERT_TRUE(file->save("first", error)) << error;
        ASSERT_TRUE(file->save(std::string(kMaxRecord, 'x'), error)) << error;
        EXPECT_FALSE(file->save(std::string(kMaxRecord + 1, 'y'), error));
        EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
        ASSERT_TRUE(file->save("third", error)) << error;
    }
    EXPECT_EQ(reopened(path), "third");
    // Slot 0 holds the third save, slot 1 the second; a save after reopening goes over the
    // second, and the file keeps the size of its two slots, written out when it was made.
    {
        const auto file = toolkit::SlotFile::open(path, kMaxRecord, contents, error);
        ASSERT_NE(file, nullptr) << error;
        EXPECT_EQ(contents.sequence, 3u);
        EXPECT_EQ(contents.slot, 0u);
        ASSERT_TRUE(file->save("fourth", error)) << error;
    }
    EXPECT_EQ(reopened(path), "fourth");
    EXPECT_EQ(std::filesystem::file_size(path), 2 * kSlot);
}

TEST(SlotFile, ASaveTornAnywhereReadsBackAsTheLastWholeOne) {
    const TempDir dir("slot-file");
    const std::string path = dir.file("state");
    {
        toolkit::SlotContents contents;
        std::string error;
        const auto file = toolkit::SlotFile::open(path, kMaxRecord, contents, error);
        ASSERT_NE(file, nullptr) << error;
        ASSERT_TRUE(file->save(std::string(300, 'a'), error)) << error; // slot 0, sequence 1
        ASSERT_TRUE(file->save(std::string(300, 'b'), error)) << error; // slot 1, sequence 2
    }
    const std::string sound = fileBytes(path);
    // The third save goes to slot 0: whatever part of it reached the disk, in any order of its
    // sectors, the second is read back.
    const std::string third = toolkit::slotFrame(3, std::string(4500, 'c'));
    struct Case {
        const char* what;
        std::size_t from, to; // the bytes of third that reached the disk
    };
    const Case cases[] = {
        {"nothing past the header", 0, toolkit::kSlotHeaderBytes},
        {"the header and half the record", 0, third.size() / 2},
        {"all but the last byte", 0, third.size() - 1},
        {"the record without the header", toolkit::kSlotHeaderBytes, third.size()},
        {"the second block only", 4096, third.size()},
        {"one byte of the length", 16, 17},
    };
    for (const Case& c : cases) {
        std::string torn = sound;
        torn.resize(std::max(torn.size(), third.size()), '\0');
        torn.replace(c.from, c.to - c.from, third.substr(c.from, c.to - c.from));
        writeBytes(path, torn);
        EXPECT_EQ(reopened(path), std::string(300, 'b')) << c.what;
    }
    std::string whole = sound;
    whole.replace(0, third.size(), third);
    writeBytes(path, whole);
    EXPECT_EQ(reopened(path), std::string(4500, 'c'));

    // Both slots unreadable: no whole save, and the file is not empty.
    writeBytes(path, std::string(100, 'z'));
    toolkit::SlotContents contents;
    std::string error;
    ASSERT_NE(toolkit::SlotFile::open(path, kMaxRecord, contents, error), nullptr) << error;
    EXPECT_FALSE(contents.whole);
    EXPECT_FALSE(contents.empty);
}

TEST(SlotFile, RefusesLinksAndWhatIsNotARegularFile) {
    const TempDir dir("slot-file");
    writeBytes(dir.file("real"), "");
    std::filesystem::create_symlink(dir.file("real"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    writeBytes(dir.file("large"), std::string(2 * kSlot + 1, 'x'));
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"link", "symbolic link"},      {"dangling", "symbolic link"}, {"folder", "cannot open"},
        {"fifo", "not a regular file"}, {"large", "larger than"},
    };
    for (const Case& c : cases) {
        toolkit::SlotContents contents;
        std::string error;
        EXPECT_EQ(toolkit::SlotFile::open(dir.file(c.name), kMaxRecord, contents, error), nullptr)
            << c.name;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere"))) << "created through a link";
}

} // namespace
} // namespace kelvane::test
