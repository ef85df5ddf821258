// Damaged "Config0" values in the prefix's real registry: of another type, shorter or longer than
// the record, or empty. Loading takes a binary value that fits and nothing else, and moves the
// window only to a rectangle that has width and height; the next save puts a whole record in the
// value's place.
#include "app/settings_store_win32.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace kelvane::test {
namespace {



// Bytes that differ from the first-run record everywhere; the first eight make the rectangle
// (100, 80)-(420, 380).
std::vector<std::uint8_t> storedBytes(std::size_t size) {
    const std::uint8_t rectangle[8] = {100, 0, 80, 0, 0xA4, 0x01, 0x7C, 0x01};
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = i < 8 ? rectangle[i] : static_cast<std::uint8_t>(0x80 + i);
    }
    return bytes;
}

std::vector<std::uint8_t> text(const std::string& characters) {
    return std::vector<std::uint8_t>(characters.c_str(),
                                     characters.c_str() + characters.size() + 1);
}

using BadSettings = test::StoreFixture;

TEST_F(BadSettings, OnlyABinaryValueThatFitsIsTakenAndTheNextSaveWritesAWholeRecord) {
    const RECT storedRectangle{100, 80, 420, 380};
    const struct {
        const char* what;
        DWORD type;
        std::vector<std::uint8_t> bytes;
        bool taken;
        RECT window; // normal rectangle after loading
    } cases[] = {
        // Too short for the edges: the fields it covers are taken, but a window without width
        // or height is not made.
        {"empty binary value", REG_BINARY, {}, true, kCreatedRectangle},
        {"1 byte", REG_BINARY, storedBytes(1), true, kCreatedRectangle},
        {"43 bytes", REG_BINARY, storedBytes(43), true, storedRectangle},
        {"1000 bytes", REG_BINARY, storedBytes(1000), false, kCreatedRectangle},
        {"string shorter than the record", REG_SZ, text("7"), false, kCreatedRectangle},
        {"empty string", REG_SZ, text(""), false, kCreatedRectangle},
        {"string longer than the record", REG_SZ, text(std::string(100, 'x')), false,
         kCreatedRectangle},
        {"number", REG_DWORD, {0x58, 0, 0, 0}, false, kCreatedRectangle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeProgramKeys();
        EXPECT_TRUE(writeValue("Config0", c.type, c.bytes));

        HWND window = newWindow();
        InstanceConfig config = firstRunConfig();
        loadConfig(window, 0, config);

        InstanceConfigImage expected = configToBytes(firstRunConfig());
        if (c.taken) {
            std::copy(c.bytes.begin(), c.bytes.end(), expected.begin());
        }
        EXPECT_EQ(configToBytes(config), expected);
        EXPECT_EQ(edges(normalRectangle(window)), edges(c.window));
        EXPECT_FALSE(IsWindowVisible(window));

        saveConfig(window, 0, config);
        const auto saved = readValue(REG_PROGRAM_KEY, "Config0");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->type, static_cast<DWORD>(REG_BINARY));
        const InstanceConfigImage written = configToBytes(config);
        EXPECT_EQ(saved->bytes, std::vector<std::uint8_t>(written.begin(), written.end()));
    }
}

} // namespace
} // namespace kelvane::test
