#include "serial/port_settings.h"

#include <gtest/gtest.h>

namespace kelvane::test {
namespace {

TEST(PortSettings, ByteToLineParameters) {
    struct Case {
        PortSettings settings;
        std::uint32_t baudRate;
        std::uint8_t byteSize, parity, stopBits;
        bool parityCheck;
    };
    const Case cases[] = {
        {0x58, 9600, 7, 2, 0, true}, // the default
        {0x00, 300, 7, 0, 0, false},     {0xFF, 9830400, 8, 3, 2, true},
        {0x71, 38400, 8, 0, 0, false},   {0x86, 76800, 7, 1, 2, true},
        {0xF0, 9830400, 7, 0, 0, false},
    };
    for (const Case& c : cases) {
        const LineParameters p = lineParametersFromSettings(c.settings);
        EXPECT_EQ(p.baudRate, c.baudRate) << std::hex << int(c.settings);
        EXPECT_EQ(p.byteSize, c.byteSize) << std::hex << int(c.settings);
        EXPECT_EQ(p.parity, c.parity) << std::hex << int(c.settings);
        EXPECT_EQ(p.stopBits, c.stopBits) << std::hex << int(c.settings);
        EXPECT_EQ(parityCheckEnabled(p), c.parityCheck) << std::hex << int(c.settings);
    }
}

TEST(PortSettings, FramingIsWrittenAsPeopleWriteIt) {
    const struct {
        LineParameters line;
        const char* text;
    } cases[] = {
        {lineParametersFromSettings(kDefaultPortSettings), "7E1"},
        {lineParametersFromSettings(0xFF), "8M2"},
        {{9600, 8, 0, 0}, "8N1"},
        {{9600, 5, 4, 1}, "5S1.5"},
        {{9600, 7, 1, 2}, "7O2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framingText(c.line), c.text);
    }
}

TEST(PortSettings, LineTextAsPeopleWriteIt) {
    struct Case {
        LineParameters line;
        const char* text;
    };
    const Case cases[] = {
        {lineParametersFromSettings(0x58), "9600 7E1"},
        {lineParametersFromSettings(0xFF), "9830400 8M2"},
        {lineParametersFromSettings(0x75), "38400 8O1"},
        {{.baudRate = 115200, .byteSize = 5, .parity = 4, .stopBits = 1}, "115200 5S1.5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lineText(c.line), c.text);
    }
    EXPECT_EQ(framingText(lineParametersFromSettings(0x00)), "7N1");
}

TEST(PortSettings, EveryByteSurvivesTheRoundTrip) {
    for (int s = 0; s <= 0xFF; ++s) {
        const auto settings = static_cast<PortSettings>(s);
        EXPECT_EQ(settingsFromLineParameters(lineParametersFromSettings(settings)), settings)
            << std::hex << s;
    }
}

TEST(PortSettings, InexpressibleParametersFold) {
    struct Case {
        LineParameters parameters;
        PortSettings settings;
    };
    // clang-format off
    const Case cases[] = {
        {{57600, 8, 0, 0}, 0x71},
        {{115200, 8, 0, 0}, 0x81},
        {{19200, 8, 0, 0}, 0x61},
        {{9600, 7, 2, 0}, 0x58},
        {{110, 8, 0, 0}, 0x01},
        {{0, 8, 0, 0}, 0x01},
        {{14400, 8, 0, 0}, 0x51},
        {{56000, 8, 0, 0}, 0x71},
        {{128000, 8, 0, 0}, 0x81},
        {{256000, 8, 0, 0}, 0x91},
        {{9600, 8, 4, 0}, 0x51},     // space parity becomes none
        {{9600, 8, 0, 1}, 0x51},     // 1.5 stop bits become one
        {{9600, 7, 3, 2}, 0x5E},
        {{9600, 5, 0, 0}, 0x50},     // 5 data bits become 7
        {{9600, 6, 0, 0}, 0x51},     // 6 data bits become 8
        {{19660800, 8, 0, 0}, 0x01}, // n = 16 keeps its low four bits
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(settingsFromLineParameters(c.parameters), c.settings)
            << c.parameters.baudRate << " " << int(c.parameters.byteSize) << " "
            << int(c.parameters.parity) << " " << int(c.parameters.stopBits);
    }
}

// The read wait: a command (4 characters) and the longest reply (42) on the wire plus 100 ms,
// and never below 500 ms. Worked examples: 300 bit/s 7E1 is 46 x 10 bits = 1533.3 ms, rounded
// up 1534 ms, so 1634 ms; 600 bit/s 766.7 ms, so 867 ms; 300 bit/s 8E2 is 46 x 12 bits =
// 1840 ms, so 1940 ms; 1200 bit/s 8O2 460 ms, so 560 ms; 1200 bit/s 7E1 383.3 ms, below the floor.
TEST(PortSettings, ReadWaitCoversACommandAndTheLongestReplyOnTheWire) {
    struct Case {
        PortSettings settings;
        std::uint32_t bits;
        std::uint32_t waitMs;
    };
    const Case cases[] = {
        {0x08, 10, 1634}, // 300 bit/s 7E1
        {0x18, 10, 867},  // 600 bit/s 7E1
        {0x00, 9, 1480},  // 300 bit/s 7N1
        {0x0B, 12, 1940}, // 300 bit/s 8E2
        {0x15, 11, 944},  // 600 bit/s 8O1: 843.3 ms on the wire
        {0x28, 10, 500},  // 1200 bit/s 7E1: 383.3 ms on the wire
        {0x27, 12, 560},  // 1200 bit/s 8O2: 460 ms on the wire
        {0x30, 9, 500},   // 2400 bit/s 7N1
        {0x58, 10, 500},  // 9600 bit/s 7E1, the default
        {0xFF, 12, 500},  // 9830400 bit/s 8M2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "settings 0x" << std::hex << int{c.settings});
        EXPECT_EQ(bitsPerCharacter(c.settings), c.bits);
        EXPECT_EQ(readWaitMs(c.settings), c.waitMs);
    }
}

} // namespace
} // namespace kelvane::test
