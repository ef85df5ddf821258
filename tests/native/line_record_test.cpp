#include "protocol/line_record.h"

#include "measurement/hex_digits.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The worked examples, written out character by character.
const std::string kThreeBytes = ":60321021BA50A\r\n"; // seq 0x0123, data 12 AB 05
const std::string kSixteenBytes =
    ":02100000102030405060708090A0B0C0D0E0F00\r\n"; // seq 1, data 00..0F
const std::string kEmpty22 = ":0061007\r\n";
const std::string kEmpty0 = ":000000F\r\n";

// body is a record without its check digit and CR LF; the check digit is computed for it.
std::string withCheck(const std::string& body) {
    const std::uint8_t check = recordCheckValue(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                static_cast<std::int32_t>(body.size()));
    return body + hexDigitOf(check) + "\r\n";
}

std::string replaced(std::string line, std::size_t offset, char character) {
    line[offset] = character;
    return line;
}

TEST(LineRecord, HexDigitValue) {
    struct Case {
        std::uint8_t character;
        std::int32_t value; // -1: any negative value
    };
    const Case cases[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {0x00, -1}, {'/', -1},  {':', -1},
        {'@', -1}, {'G', -1}, {'V', -1}, {'a', -1}, {'f', -1},  {0xB6, -1}, {0xFF, -1},
    };
    for (const Case& c : cases) {
        const std::int32_t value = hexDigitValue(c.character);
        if (c.value < 0) {
            EXPECT_LT(value, 0) << "character 0x" << std::hex << int{c.character};
        } else {
            EXPECT_EQ(value, c.value) << "character " << c.character;
        }
    }
}

TEST(LineRecord, WorkedExamplesEncodeAndCheck) {
    struct Case {
        std::uint16_t sequence;
        Bytes data;
        std::string line;
        std::uint8_t check;
    };
    const Case cases[] = {
        {0x0123, {0x12, 0xAB, 0x05}, kThreeBytes, 0xA},
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, kSixteenBytes, 0x0},
        {22, {}, kEmpty22, 0x7},
        {0, {}, kEmpty0, 0xF},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, kMaxRecordLength> out{};
        const auto count = static_cast<std::int32_t>(c.data.size());
        const std::int32_t n = encodeLineRecord(c.sequence, c.data.data(), count, out.data());
        EXPECT_EQ(std::string(out.begin(), out.begin() + std::max(n, 0)), c.line);
        EXPECT_EQ(recordCheckValue(out.data(), n - 3), c.check) << c.line;
    }
    std::array<std::uint8_t, kMaxRecordLength + 2> out{};
    const std::array<std::uint8_t, 17> tooMany{};
    EXPECT_EQ(encodeLineRecord(0, tooMany.data(), 17, out.data()), kRecordBadLength);
    EXPECT_EQ(encodeLineRecord(0, tooMany.data(), -1, out.data()), kRecordBadLength);
}

struct ParseCase;
void PrintTo(const ParseCase& c, std::ostream* os);

struct ParseCase {
    const char* name;
    std::string line;
    std::int32_t room;
    std::int32_t result;
    std::int32_t sequence; // -1: the sequence reference is left untouched
    Bytes stored;          // the destination bytes written, from its start
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseLineRecord : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLineRecord, ResultAndStores) {
    const ParseCase& c = GetParam();
    constexpr std::uint8_t kUntouched = 0xEE;
    std::array<std::uint8_t, 40> destination;
    destination.fill(kUntouched);
    std::int32_t sequence = -1;
    const auto* line = reinterpret_cast<const std::uint8_t*>(c.line.data());
    EXPECT_EQ(parseLineRecord(line, static_cast<std::int32_t>(c.line.size()), &sequence,
                              destination.data(), c.room),
              c.result);
    EXPECT_EQ(sequence, c.sequence);
    for (std::size_t i = 0; i < destination.size(); ++i) {
        const std::uint8_t expected = i < c.stored.size() ? c.stored[i] : kUntouched;
        EXPECT_EQ(destination[i], expected) << "destination byte " << i;
    }
}

const Bytes kCounting16 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLineRecord,
    testing::Values(
        ParseCase{"ThreeBytes", kThreeBytes, 32, 3, 0x0123, {0x12, 0xAB, 0x05}},
        ParseCase{"RoomTwo", kThreeBytes, 2, 3, 0x0123, {0x12, 0xAB}},
        ParseCase{"RoomZeroStillStoresSequence", kThreeBytes, 0, 3, 0x0123, {}},
        ParseCase{"RoomNegative", kThreeBytes, -5, 3, 0x0123, {}},
        ParseCase{"SixteenBytes", kSixteenBytes, 32, 16, 1, kCounting16},
        ParseCase{"Empty22", kEmpty22, 32, 0, 22, {}}, ParseCase{"Empty0", kEmpty0, 32, 0, 0, {}},
        ParseCase{"Length44", withCheck(":221000" + std::string(34, '0')), 32, -2, -1, {}},
        ParseCase{"Length43", kSixteenBytes + "\n", 32, -2, -1, {}},
        ParseCase{"Length9", kEmpty0.substr(1), 32, -2, -1, {}},
        ParseCase{"Length8", kEmpty0.substr(2), 32, -2, -1, {}},
        ParseCase{"NoReply", "", 32, -2, -1, {}},
        ParseCase{"OddLengthAndNoColonGivesLength", ";" + kEmpty0.substr(2), 32, -2, -1, {}},
        ParseCase{"ByteCountInsteadOfDigitCount", withCheck(":30321021BA50"), 32, -3, -1, {}},
        ParseCase{"WrongDigitCountAndCheckDigit",
                  replaced(replaced(kThreeBytes, 1, '4'), 13, 'B'),
                  32,
                  -5,
                  -1,
                  {}},
        ParseCase{"InvalidDigitCount", withCheck(":6/321021BA50"), 32, -3, -1, {}},
        ParseCase{"WrongCheckDigit", replaced(kThreeBytes, 13, 'B'), 32, -5, -1, {}},
        ParseCase{"SemicolonForColon", replaced(kThreeBytes, 0, ';'), 32, -3, -1, {}},
        ParseCase{"EndsLfLf", replaced(kThreeBytes, 14, '\n'), 32, -4, -1, {}},
        ParseCase{"EndsCrCr", replaced(kThreeBytes, 15, '\r'), 32, -4, -1, {}},
        ParseCase{"SlashInData", withCheck(":60321021B/50"), 32, -1, 0x0123, {0x12}},
        ParseCase{"ColonInData", withCheck(":60321021BA5:"), 32, -1, 0x0123, {0x12, 0xAB}},
        ParseCase{"ColonAsCheckDigit", replaced(kThreeBytes, 13, ':'), 32, -5, -1, {}},
        ParseCase{"InvalidSequenceDigit", withCheck(":60321@21BA50"), 32, -1, -1, {}},
        ParseCase{"LowerCaseDigitIsInvalid", withCheck(":60321021bA50"), 32, -1, 0x0123, {0x12}},
        ParseCase{"LetterGIsInvalid", withCheck(":60321021BA5G"), 32, -1, 0x0123, {0x12, 0xAB}},
        ParseCase{"HighSequence", withCheck(":00FEDC"), 32, 0, 0xCDEF, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(LineRecord, WithoutSequenceReference) {
    std::array<std::uint8_t, 3> destination{};
    EXPECT_EQ(parseLineRecord(reinterpret_cast<const std::uint8_t*>(kThreeBytes.data()),
                              static_cast<std::int32_t>(kThreeBytes.size()), nullptr,
                              destination.data(), 3),
              3);
    EXPECT_EQ(destination, (std::array<std::uint8_t, 3>{0x12, 0xAB, 0x05}));
}

TEST(LineRecord, EveryEncodedRecordParsesBack) {
    Bytes data(kMaxRecordDataBytes);
    for (std::int32_t count = 0; count <= kMaxRecordDataBytes; ++count) {
        for (std::int32_t i = 0; i < count; ++i) {
            data[i] = static_cast<std::uint8_t>(0xF1 - 17 * i - count);
        }
        const auto sequence = static_cast<std::uint16_t>(0x9A5C + 0x101 * count);
        std::array<std::uint8_t, kMaxRecordLength> line{};
        const std::int32_t n = encodeLineRecord(sequence, data.data(), count, line.data());
        ASSERT_EQ(n, kMinRecordLength + 2 * count);
        Bytes decoded(kMaxRecordDataBytes);
        std::int32_t decodedSequence = -1;
        ASSERT_EQ(parseLineRecord(line.data(), n, &decodedSequence, decoded.data(), 16), count);
        EXPECT_EQ(decodedSequence, sequence);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + count, decoded.begin()));
    }
}

} // namespace
} // namespace kelvane::test
