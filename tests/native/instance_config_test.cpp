#include "app/instance_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace kelvane::test {
namespace {

InstanceConfig sampleConfig() {
    InstanceConfig config;
    config.normalLeft = -100;
    config.normalTop = 0x1234;
    config.normalRight = -25536; // 40000 as its low 16 bits
    config.normalBottom = 600;
    config.showState = 3;
    config.displayOptions = kOffscreenDrawing;
    config.portIndex = 9;
    config.portSettings = 0x71;
    config.selectionFlags = 0x473F3FFE;
    std::iota(config.reserved.begin(), config.reserved.end(), std::uint8_t{0xA0});
    return config;
}

TEST(InstanceConfig, LittleEndianImageBothWays) {
    const InstanceConfigImage bytes = configToBytes(sampleConfig());
    const std::uint8_t head[16] = {0x9C, 0xFF, 0x34, 0x12, 0x40, 0x9C, 0x58, 0x02,
                                   0x03, 0x01, 0x09, 0x71, 0xFE, 0x3F, 0x3F, 0x47};
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], head[i]) << "byte " << i;
    }
    for (std::size_t i = 16; i < 44; ++i) {
        EXPECT_EQ(bytes[i], 0xA0 + (i - 16)) << "byte " << i;
    }
    EXPECT_EQ(configToBytes(configFromBytes(bytes)), bytes);

    const InstanceConfig first = firstRunConfig();
    InstanceConfigImage expected{};
    expected[11] = 0x58;
    EXPECT_EQ(configToBytes(first), expected);
}

TEST(InstanceConfig, StoredValueSizes) {
    const InstanceConfigImage stored = configToBytes(sampleConfig());

    InstanceConfig config = firstRunConfig();
    ASSERT_TRUE(loadConfigValue(config, stored.data(), 12));
    const InstanceConfig loaded12 = config;
    EXPECT_EQ(loaded12.normalLeft, -100);
    EXPECT_EQ(loaded12.normalRight, -25536);
    EXPECT_EQ(loaded12.showState, 3);
    EXPECT_EQ(loaded12.displayOptions, 1);
    EXPECT_EQ(loaded12.portIndex, 9);
    EXPECT_EQ(loaded12.portSettings, 0x71);
    EXPECT_EQ(loaded12.selectionFlags, 0u);
    EXPECT_EQ(loaded12.reserved, InstanceConfig{}.reserved);

    config = firstRunConfig();
    ASSERT_TRUE(loadConfigValue(config, stored.data(), stored.size()));
    EXPECT_EQ(configToBytes(config), stored);

    ASSERT_TRUE(loadConfigValue(config, nullptr, 0)); // empty value: nothing replaced
    EXPECT_EQ(configToBytes(config), stored);

    std::uint8_t tooLong[45] = {};
    config = firstRunConfig();
    EXPECT_FALSE(loadConfigValue(config, tooLong, sizeof tooLong));
    EXPECT_EQ(configToBytes(config), configToBytes(firstRunConfig()));
}

TEST(InstanceConfig, ValueNames) {
    struct Case {
        std::int32_t number;
        const char* name;
    };
    const Case cases[] = {
        {0, "Config0"},
        {3, "Config3"},
        {-1, "Config-1"},
        {999999999, "Config999999999"},
        {std::numeric_limits<std::int32_t>::max(), "Config2147483647"},
        {std::numeric_limits<std::int32_t>::min(), "Config-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configValueName(c.number), c.name);
    }
}

TEST(InstanceConfig, InstanceNumberFromArguments) {
    struct Case {
        const char* arguments;
        std::int32_t number;
    };
    const Case cases[] = {
        {"3", 3},
        {"", 0},
        {"x", 0},
        {"x 5", 0}, // only a leading number counts
        {"-1", -1},
        {"+7", 7},
        {"  42abc", 42},
        {"\t\n 12 13", 12},
        {"- 5", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-99999999999999999999999", std::numeric_limits<std::int32_t>::min()},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInstanceNumber(c.arguments), c.number)
            << (c.arguments ? c.arguments : "(null)");
    }
}

} // namespace
} // namespace kelvane::test
