// Damaged stored values and odd command lines: what the settings record and the value name come
// to. A value is taken only when it fits the record; an instance argument of any size or shape
// names one value.
#include "app/instance_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kelvane::test {
namespace {

// A stored value whose every byte differs from the first-run record's.
std::vector<std::uint8_t> storedValue(std::size_t size) {
    std::vector<std::uint8_t> value(size);
    for (std::size_t i = 0; i < size; ++i) {
        value[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return value;
}

TEST(BadSettings, StoredValueOfEverySize) {
    for (const std::size_t size : {0u, 1u, 12u, 43u, 44u, 45u, 1000u}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> value = storedValue(size);
        InstanceConfig config = firstRunConfig();
        const bool taken = loadConfigValue(config, value.data(), value.size());
        EXPECT_EQ(taken, size <= 44u);

        // Taken: the value's bytes lead, the first-run record's follow. Not taken: the first-run
        // record whole.
        InstanceConfigImage expected = configToBytes(firstRunConfig());
        if (taken) {
            std::copy(value.begin(), value.end(), expected.begin());
        }
        EXPECT_EQ(configToBytes(config), expected);
    }
}

TEST(BadSettings, InstanceArgumentsNameOneValue) {
    const struct {
        const char* arguments;
        std::int32_t number;
        const char* valueName;
    } cases[] = {
        {"", 0, "Config0"},
        {"x", 0, "Config0"},
        {"-1", -1, "Config-1"},
        {"3", 3, "Config3"},
        {"99999999999", 2147483647, "Config2147483647"},
        {"-99999999999", -2147483647 - 1, "Config-2147483648"},
        {" 7z", 7, "Config7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::int32_t number = parseInstanceNumber(c.arguments);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(configValueName(number), c.valueName);
    }
}

} // namespace
} // namespace kelvane::test
