// The settings store against the prefix's real registry, with a plain top-level window standing
// in for the main window.
#include "app/settings_store_win32.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

namespace kelvane::test {
namespace {



// A full stored record: rectangle (120, 80)-(520, 430), showState 3, display options 1, COM5,
// settings 0x81, selection 0x01020304, reserved bytes 16..43 holding 0xA0 + their offset.
std::vector<std::uint8_t> storedRecord() {
    // The edges are 16-bit and little-endian: 0x08, 0x02 is 0x0208 = 520. Byte 8 is the show
    // state, 9 the display options, 10 the zero-based port index (4 for COM5), 11 the port
    // settings, and 12 to 15 the selection with its low byte first.
    std::vector<std::uint8_t> bytes = {0x78, 0x00, 0x50, 0x00, 0x08, 0x02, 0xAE, 0x01,
                                       3,    1,    4,    0x81, 0x04, 0x03, 0x02, 0x01};
    for (int offset = 16; offset < 44; ++offset) {
        // The values run from 0xB0 at offset 16 to 0xCB at offset 43, all different, so a shifted
        // or swapped byte shows up in a comparison.
        bytes.push_back(static_cast<std::uint8_t>(0xA0 + offset));
    }
    return bytes;
}

InstanceConfigImage imageOf(const std::vector<std::uint8_t>& bytes) {
    InstanceConfigImage image{};
    // The copy has no bounds check: the bytes must not outnumber the image. The callers assert a
    // size of 44 first. Fewer bytes would leave the tail at zero.
    std::copy(bytes.begin(), bytes.end(), image.begin());
    return image;
}

class SettingsStore : public test::StoreFixture {
  protected:
    static void setNormalRectangle(HWND window, const RECT& rectangle) {
        WINDOWPLACEMENT placement{};
        // Windows rejects the structure unless its length is set. Reading the current placement
        // first keeps the fields that are not replaced below, and SW_HIDE keeps the window from
        // appearing.
        placement.length = sizeof placement;
        GetWindowPlacement(window, &placement);
        placement.rcNormalPosition = rectangle;
        placement.showCmd = SW_HIDE;
        SetWindowPlacement(window, &placement);
    }
};

struct LoadCase {
    const char* what;
    DWORD type;
    std::size_t storedSize; // leading bytes of storedRecord(), plus zeros beyond 44
    bool taken;
};

TEST_F(SettingsStore, LoadTakesOnlyBinaryValuesThatFitTheRecord) {
    const LoadCase cases[] = {
        {"whole record", REG_BINARY, 44, true},
        {"12 bytes: rectangle, showState, options, port and settings", REG_BINARY, 12, true},
        {"45 bytes: longer than the record", REG_BINARY, 45, false},
        {"a string of the record's size", REG_SZ, 44, false},
        {"a number", REG_DWORD, 4, false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the value written by the previous case would still be there.
        test::removeProgramKeys();
        std::vector<std::uint8_t> stored = storedRecord();
        // Cuts or pads the record: 12 ends it after the port settings, 45 adds one zero byte
        // behind the reserved ones.
        stored.resize(c.storedSize, 0);
        EXPECT_TRUE(writeValue("Config0", c.type, stored));

        HWND window = newWindow();
        InstanceConfig config = firstRunConfig();
        loadConfig(window, 0, config);

        // Starts from the defaults and overlays just the stored bytes, so for the 12-byte value
        // the expected bytes 12 to 43 are still those of a first run. The overlay is limited to
        // accepted cases because 45 bytes would overrun the image.
        InstanceConfigImage expected = configToBytes(firstRunConfig());
        RECT expectedRectangle = kCreatedRectangle;
        if (c.taken) {
            std::copy(stored.begin(), stored.end(), expected.begin());
            const InstanceConfig loaded = configFromBytes(expected);
            expectedRectangle = {loaded.normalLeft, loaded.normalTop, loaded.normalRight,
                                 loaded.normalBottom};
        }
        EXPECT_EQ(configToBytes(config), expected);
        EXPECT_EQ(edges(normalRectangle(window)), edges(expectedRectangle));
        // The stored show state 3 is SW_SHOWMAXIMIZED, yet loading must leave the window hidden.
        EXPECT_FALSE(IsWindowVisible(window));
    }
}

TEST_F(SettingsStore, TwelveByteValueLeavesSelectionAtZero) {
    std::vector<std::uint8_t> stored = storedRecord();
    // The selection lies in bytes 12 to 15, just behind the cut, so it keeps its first-run value.
    stored.resize(12);
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, stored));
    InstanceConfig config = firstRunConfig();
    loadConfig(newWindow(), 0, config);
    EXPECT_EQ(config.portSettings, 0x81);
    EXPECT_EQ(config.portIndex, 4);
    EXPECT_EQ(config.displayOptions, 1);
    EXPECT_EQ(config.selectionFlags, 0u);
}

TEST_F(SettingsStore, MissingKeyOrValueKeepsDefaultsAndWindow) {
    // Two ways to find nothing: the key itself is absent, or the key exists but holds the value of
    // another instance. Instance 0 must not pick up Config1.
    for (const bool withOtherInstance : {false, true}) {
        SCOPED_TRACE(withOtherInstance ? "only Config1 stored" : "no key");
        test::removeProgramKeys();
        if (withOtherInstance) {
            EXPECT_TRUE(writeValue("Config1", REG_BINARY, storedRecord()));
        }
        HWND window = newWindow();
        InstanceConfig config = firstRunConfig();
        loadConfig(window, 0, config);
        EXPECT_EQ(configToBytes(config), configToBytes(firstRunConfig()));
        EXPECT_EQ(edges(normalRectangle(window)), edges(kCreatedRectangle));
    }
}

TEST_F(SettingsStore, SaveWritesBothDescriptionsAndTheRecord) {
    HWND window = newWindow();
    InstanceConfig config = firstRunConfig();
    config.selectionFlags = 0x473F3FFE;
    saveConfig(window, 3, config);

    // A null value name stands for the unnamed default value of the key, which holds the
    // description.
    EXPECT_EQ(readText(REG_MAKER_KEY, nullptr), "Tessmorbridge");
    EXPECT_EQ(readText(REG_PROGRAM_KEY, nullptr), "VIZ Eravov3 / OR3 Ezodire-Zidodivere");
    const auto value = readValue(REG_PROGRAM_KEY, "Config3");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_BINARY));
    // The edges are 50, 60, 0x015E = 350 and 0x0140 = 320. Then come the show state, options 0,
    // port index 0, settings 0x58 (9600 baud, seven data bits, even parity) and 0x473F3FFE with
    // its low byte first.
    const std::vector<std::uint8_t> expected = {
        50, 0, 60, 0, 0x5E, 0x01, 0x40, 0x01, SW_SHOWNORMAL, 0, 0, 0x58, 0xFE, 0x3F, 0x3F, 0x47};
    // Fatal, because the iterators at begin() + 16 below would be invalid for a shorter value.
    ASSERT_EQ(value->bytes.size(), 44u);
    EXPECT_EQ(std::vector<std::uint8_t>(value->bytes.begin(), value->bytes.begin() + 16), expected);
    // A first-run configuration has no reserved bytes to carry over, so the remaining 44 - 16 = 28
    // are zero.
    EXPECT_EQ(std::vector<std::uint8_t>(value->bytes.begin() + 16, value->bytes.end()),
              std::vector<std::uint8_t>(28, 0));
}

TEST_F(SettingsStore, ReservedBytesAreWrittenBackAsLoaded) {
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, storedRecord()));
    HWND window = newWindow();
    InstanceConfig config = firstRunConfig();
    loadConfig(window, 0, config);
    config.selectionFlags = 0x00000006; // changed in memory, as the selection dialog does
    // The configuration carries the reserved bytes from load to save. Saving one built afresh
    // instead would replace them with zeros.
    saveConfig(window, 0, config);

    const auto value = readValue(REG_PROGRAM_KEY, "Config0");
    ASSERT_TRUE(value);
    const std::vector<std::uint8_t> stored = storedRecord();
    ASSERT_EQ(value->bytes.size(), 44u);
    EXPECT_EQ(std::vector<std::uint8_t>(value->bytes.begin() + 16, value->bytes.end()),
              std::vector<std::uint8_t>(stored.begin() + 16, stored.end()));
    EXPECT_EQ(configFromBytes(imageOf(value->bytes)).selectionFlags, 6u);
    EXPECT_EQ(configFromBytes(imageOf(value->bytes)).portSettings, 0x81);
}

TEST_F(SettingsStore, EdgesTravelAsTheirLow16BitsSignExtended) {
    // Saved: a right edge of 33000 does not fit 16 bits (window positions end at 32767, and a
    // window is at most about a screen wide); top -100 stays -100.
    HWND saved = newWindow();
    // The arguments are position and size, so the right edge is 32000 + 1000 = 33000 and the
    // bottom edge -100 + 300 = 200.
    SetWindowPos(saved, nullptr, 32000, -100, 1000, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    InstanceConfig config = firstRunConfig();
    saveConfig(saved, 0, config);
    const auto value = readValue(REG_PROGRAM_KEY, "Config0");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->bytes.size(), 44u);
    // 32000 is 0x7D00, -100 is 0xFF9C, 33000 is 0x80E8 and 200 is 0x00C8, each with its low byte
    // first.
    EXPECT_EQ(std::vector<std::uint8_t>(value->bytes.begin(), value->bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x7D, 0x9C, 0xFF, 0xE8, 0x80, 0xC8, 0x00}));

    // Loaded: the low 16 bits of 40000 come back as -25536. The window manager may move a
    // window that would lie off the screen; the record holds the sign-extended edges.
    std::vector<std::uint8_t> stored(44, 0);
    // 40000 is 0x9C40, and as a signed 16-bit number 40000 - 65536 = -25536. The right edge 0x80E8
    // likewise becomes 33000 - 65536 = -32536.
    const std::uint8_t edgeBytes[] = {0x40, 0x9C, 0x9C, 0xFF, 0xE8, 0x80, 0xC8, 0x00};
    std::copy(std::begin(edgeBytes), std::end(edgeBytes), stored.begin());
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, stored));
    InstanceConfig next = firstRunConfig();
    loadConfig(newWindow(), 0, next);
    EXPECT_EQ(
        (std::vector<LONG>{next.normalLeft, next.normalTop, next.normalRight, next.normalBottom}),
        (std::vector<LONG>{-25536, -100, -32536, 200}));
}

TEST_F(SettingsStore, MaximisedOrMinimisedWindowStoresItsNormalRectangle) {
    // The command and the recorded state can differ: SW_MINIMIZE is 6, while SW_SHOWMINIMIZED is
    // 2.
    const struct {
        int show;
        std::uint8_t showState;
    } cases[] = {{SW_MAXIMIZE, SW_SHOWMAXIMIZED}, {SW_MINIMIZE, SW_SHOWMINIMIZED}};
    const RECT normal{100, 90, 500, 390};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show);
        test::removeProgramKeys();
        HWND window = newWindow();
        // This has to come before ShowWindow, since the helper hides the window and would undo the
        // maximised or minimised state.
        setNormalRectangle(window, normal);
        ShowWindow(window, c.show);
        InstanceConfig config = firstRunConfig();
        // Saving also updates the configuration passed in, which is why its show state and edges
        // can be checked here without reading the registry.
        saveConfig(window, 0, config);
        EXPECT_EQ(config.showState, c.showState);
        EXPECT_EQ((std::vector<LONG>{config.normalLeft, config.normalTop, config.normalRight,
                                     config.normalBottom}),
                  edges(normal));

        // The next start takes the rectangle, not the state: hidden, neither maximised nor
        // minimised, until the start shows it.
        HWND next = newWindow();
        InstanceConfig nextConfig = firstRunConfig();
        loadConfig(next, 0, nextConfig);
        EXPECT_EQ(edges(normalRectangle(next)), edges(normal));
        EXPECT_FALSE(IsWindowVisible(next));
        EXPECT_FALSE(IsZoomed(next));
        EXPECT_FALSE(IsIconic(next));
    }
}

} // namespace
} // namespace kelvane::test
