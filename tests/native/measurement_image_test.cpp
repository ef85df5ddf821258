#include "measurement/measurement_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace kelvane::test {
namespace {

TEST(ItemSize, EntriesByCode) {
    struct Case {
        ItemCode code;
        std::uint8_t entry;
    };
    const Case cases[] = {
        {0x3C, 0x07}, {0x30, 0x03}, {0x33, 0x03}, {0x2C, 0x03}, {0x1C, 0xE2},
        {0x7B, 0xE2}, {0x80, 0xD2}, {0x87, 0xD2}, {0xA4, 0x09}, {0xC7, 0x09},
        {0xD3, 0x03}, {0x00, 0x00}, {0xE0, 0x00}, {0xFF, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(itemSize(c.code), c.entry) << std::hex << int(c.code);
    }
}

TEST(ImageItemList, OffsetsFollowTheImageLayout) {
    struct Case {
        ItemCode code;
        std::int32_t offset;
    };
    const Case cases[] = {
        {0x1C, 0},   {0x20, 2},   {0x2C, 14},  {0x30, 17},  {0x3C, 29},  {0x40, 36},
        {0x44, 48},  {0x50, 60},  {0x67, 105}, {0x70, 108}, {0x80, 124}, {0x84, 132},
        {0x94, 140}, {0xA4, 152}, {0xC4, 161}, {0xA5, 170}, {0xC7, 215}, {0xD3, 224},
        {0xDC, 227}, {0x48, 230}, {0x58, 242}, {0x68, 254}, {0x78, 266}, {0x7B, 272},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(itemOffset(c.code), c.offset) << std::hex << int(c.code);
    }
    // Codes that the image does not hold, the terminator included.
    for (ItemCode absent : {0x00, 0x10, 0x24, 0x34, 0x90, 0xB4, 0xD0, 0xE0}) {
        EXPECT_FALSE(itemOffset(absent).has_value()) << std::hex << int(absent);
    }
}

TEST(ImageItemList, SizesAddUpToTheImageAndGroupsEndOnItems) {
    EXPECT_EQ(ImageItemList.back(), 0);
    std::int32_t total = 0;
    std::int32_t groupEnd = 0;
    std::size_t group = 0;
    for (std::size_t i = 0; i < ImageItemList.size() - 1; ++i) {
        ASSERT_NE(ImageItemList[i], 0) << "terminator inside the list at " << i;
        if (total == groupEnd) {
            // An item starts here, so the group boundary lies on it.
            ASSERT_NE(kImageGroupTable[group], 0) << "groups end before the image";
            groupEnd += kImageGroupTable[group++];
        }
        total += itemSize(ImageItemList[i]) & 0x0F;
        ASSERT_LE(total, groupEnd) << "item " << i << " crosses a group boundary";
    }
    EXPECT_EQ(total, kImageSize);
    EXPECT_EQ(groupEnd, kImageSize);
    EXPECT_EQ(kImageGroupTable[group], 0);
    EXPECT_EQ(group, kImageGroupTable.size() - 1);

    std::int32_t records = 0;
    for (std::uint8_t length : kImageGroupTable) {
        records += (length + 15) / 16;
    }
    EXPECT_EQ(records, kImageRecordCount);
}

// The squaring steps written out with doubles rounded to float after every step: an independent
// statement of the same arithmetic.
float squaringReference(int e) {
    unsigned n = e < 0 ? -e : e;
    float result = 1, base = 10;
    while (true) {
        if (n & 1) {
            result = static_cast<float>(double(result) * double(base));
        }
        if ((n >>= 1) == 0) {
            break;
        }
        base = static_cast<float>(double(base) * double(base));
    }
    return e < 0 ? static_cast<float>(1.0 / double(result)) : result;
}

TEST(PowerOfTen, FollowsTheSquaringSteps) {
    for (int e = -45; e <= 45; ++e) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(powerOfTen(e)),
                  std::bit_cast<std::uint32_t>(squaringReference(e)))
            << "10^" << e;
    }
    // Exact up to 10^10 and its reciprocal correctly rounded.
    for (int e = 0; e <= 10; ++e) {
        EXPECT_EQ(powerOfTen(e), static_cast<float>(std::pow(10.0, e))) << e;
        EXPECT_EQ(powerOfTen(-e), static_cast<float>(std::pow(10.0, -e))) << -e;
    }
    // The first exponents where squaring misses the correctly rounded power by one bit.
    struct OffByOne {
        int exponent;
        std::uint32_t squared, correctlyRounded;
    };
    for (const OffByOne& c :
         {OffByOne{18, 0x5D5E0B6C, 0x5D5E0B6B}, {-13, 0x29E12E14, 0x29E12E13}}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(powerOfTen(c.exponent)), c.squared) << c.exponent;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(std::pow(10.0, c.exponent))),
                  c.correctlyRounded);
    }

    EXPECT_EQ(powerOfTen(39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(powerOfTen(-39)), 0u); // zero, not a denormal
    EXPECT_EQ(powerOfTen(std::numeric_limits<std::int32_t>::min()), 0.0f);
    EXPECT_EQ(powerOfTen(std::numeric_limits<std::int32_t>::max()),
              std::numeric_limits<float>::infinity());
}

TEST(DecodeValue, Examples) {
    struct Case {
        std::uint8_t bytes[3];
        float value;
    };
    const Case scaled[] = {
        {{0x01, 0x09, 0xFF}, 230.5f},     {{0x24, 0xFA, 0x00}, -1500.0f},
        {{0x39, 0x30, 0x02}, 1234500.0f}, {{0x00, 0x00, 0x05}, 0.0f},
        {{0x00, 0x00, 0x00}, 0.0f},       {{0xFF, 0x7F, 0x00}, 32767.0f},
        {{0x00, 0x80, 0x00}, -32768.0f},  {{0x01, 0x00, 0xD9}, 0.0f}, // exponent -39
        {{0x05, 0x00, 0x80}, 0.0f},                                   // exponent -128
    };
    for (const Case& c : scaled) {
        EXPECT_EQ(decodeScaledValue(c.bytes), c.value) << c.value;
    }
    const std::uint8_t pf[] = {0xDB, 0x03};
    // 987 * powerOfTen(-3): the squaring's value, which prints as 0.987.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decodeFixedPoint(pf, -3)), 0x3F7CAC09u);
    const std::uint8_t minusOne[] = {0x18, 0xFC};
    EXPECT_EQ(decodeFixedPoint(minusOne, -3), -1.0f);
    const std::uint8_t frequency[] = {0x88, 0x13}; // 5000 * 10^-2
    EXPECT_EQ(decodeFixedPoint(frequency, -2), 50.0f);
}

TEST(DecodeValue, HugeExponentsOverflow) {
    const std::uint8_t positive[] = {0x01, 0x00, 39};
    const std::uint8_t negative[] = {0xFF, 0xFF, 127};
    const std::uint8_t zero[] = {0x00, 0x00, 39};
    EXPECT_EQ(decodeScaledValue(positive), std::numeric_limits<float>::infinity());
    EXPECT_EQ(decodeScaledValue(negative), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(decodeScaledValue(zero)));
}

TEST(DecodeValue, AllZeroImageIsZeroEverywhere) {
    const MeasurementImage image{};
    for (std::size_t i = 0; ImageItemList[i] != 0; ++i) {
        const ItemCode code = ImageItemList[i];
        const std::uint8_t entry = itemSize(code);
        const std::uint8_t* item = image.data() + *itemOffset(code);
        if ((entry & 0x0F) == 3) {
            EXPECT_EQ(decodeScaledValue(item), 0.0f);
        } else if ((entry & 0x0F) == 2) {
            EXPECT_EQ(decodeFixedPoint(item, static_cast<std::int8_t>(entry) >> 4), 0.0f);
        }
    }
}

} // namespace
} // namespace kelvane::test
