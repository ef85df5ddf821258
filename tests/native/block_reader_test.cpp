/*
 * Feeds readBlock with scripted replies and checks the result code, the accepted count, the
 * destination bytes and the commands sent. The record builders encode data bytes that depend on
 * their block offset, so a byte stored in the wrong place is noticed. The script, the position in
 * it and the string of command letters are globals, because the exchange is a plain function; the
 * parameterised test must reset them before it calls readBlock. Further tests check how a group
 * table splits into records, what it totals, and that the result codes have distinct phrases.
 */
#include "protocol/block_reader.h"

#include "measurement/measurement_image.h"
#include "protocol/commands.h"
#include "protocol/line_record.h"
#include "protocol/result_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The data byte at a given offset of the block; distinct from the destination's fill.
std::uint8_t blockByte(std::int32_t offset) {
    // Offset 0 gives 0x40 and offset 34, the highest that a case stores, gives 0x62, so block data
    // never equals the fill 0xEE.
    return static_cast<std::uint8_t>(0x40 + offset);
}

// One prepared reply of the playback exchange: bytes, or a negative exchange code.
struct Reply {
    Bytes bytes;
    // Only a negative value takes effect; at 0 the bytes above are the reply and their number is
    // the exchange's result.
    std::int32_t code = 0;
};

// A record of k data bytes that belong at block offset start.
Reply record(std::uint16_t sequence, std::int32_t start, std::int32_t k) {
    Bytes data(k);
    for (std::int32_t i = 0; i < k; ++i) {
        data[i] = blockByte(start + i);
    }
    // The buffer starts at the largest record size because the encoder reports the real length
    // only once it has written; the resize then cuts off the unused rest.
    Bytes line(kMaxRecordLength);
    line.resize(encodeLineRecord(sequence, data.data(), k, line.data()));
    return {line};
}
// The default sequence number continues none of the scripts, so the cases that succeed with it
// show that the number of the closing empty record does not matter.
Reply emptyRecord(std::uint16_t sequence = 0x3A7) {
    return record(sequence, 0, 0);
}
Reply withWrongCheckDigit(Reply r) {
    // Alters the third byte from the end and leaves the two after it alone. Swapping between '0'
    // and '1' guarantees a change whatever digit was there.
    std::uint8_t& check = r.bytes[r.bytes.size() - 3];
    check = check == '0' ? '1' : '0';
    return r;
}
Reply raw(Bytes bytes) {
    return {std::move(bytes)};
}
Reply failure(std::int32_t code) {
    return {{}, code};
}

// The playback exchange: an ExchangeFn is a plain function, so its script lives here.
std::vector<Reply> playback;
std::size_t nextReply = 0;
std::string commandsSeen; // the letter of every command, e.g. "OOOA"

// Answers each command with the next scripted reply and notes the command's letter. Past the end
// of the script it reports 0 bytes, so a surplus command appears in commandsSeen instead of
// reading beyond the vector.
std::int32_t playbackExchange(const std::uint8_t* command, std::int32_t length, std::uint8_t* reply,
                              std::int32_t capacity) {
    EXPECT_EQ(length, 4);
    EXPECT_EQ(capacity, kMaxRecordLength);
    commandsSeen += static_cast<char>(command[1]);
    if (nextReply >= playback.size()) {
        return 0; // nothing came back
    }
    const Reply& r = playback[nextReply++];
    if (r.code < 0) {
        return r.code;
    }
    // Nothing limits this copy, so a scripted reply must not be longer than kMaxRecordLength.
    std::copy(r.bytes.begin(), r.bytes.end(), reply);
    return static_cast<std::int32_t>(r.bytes.size());
}

const Bytes kStopEcho(stopCommand.begin(), stopCommand.end());

// The records a table stands for, e.g. {3, 20, 0} -> {0,3} {3,16} {19,4}.
constexpr std::vector<RecordSlice> recordsOf(GroupTable table) {
    std::vector<RecordSlice> records;
    for (const RecordSlice record : GroupRecords(table)) {
        records.push_back(record);
    }
    return records;
}

TEST(GroupRecords, EachGroupAsFullRecordsThenOneWithTheRest) {
    constexpr std::uint8_t kMixed[] = {3, 20, 32, 16, 0, 99};
    // The vector is built and freed within the constant evaluation, which also proves that the
    // walk over a table works at compile time. The groups 3, 20, 32 and 16 give 1 + 2 + 2 + 1
    // records.
    static_assert(recordsOf(kMixed).size() == 6); // nothing after the table's 0
    EXPECT_EQ(recordsOf(kMixed),
              (std::vector<RecordSlice>{{0, 3}, {3, 16}, {19, 4}, {23, 16}, {39, 16}, {55, 16}}));
    // A null table counts as an empty one.
    EXPECT_TRUE(recordsOf(nullptr).empty());
    constexpr std::uint8_t kEmpty[] = {0};
    EXPECT_TRUE(recordsOf(kEmpty).empty());
    // The image: 22 records of 274 bytes in all.
    const std::vector<RecordSlice> image = recordsOf(kImageGroupTable.data());
    EXPECT_EQ(static_cast<std::int32_t>(image.size()), kImageRecordCount);
    EXPECT_EQ(image.back().offset + image.back().length, kImageSize);
    EXPECT_EQ(groupTableTotal(kImageGroupTable.data()), kImageSize);
}
constexpr std::uint8_t kTable3_20[] = {3, 20, 0};
constexpr std::uint8_t kTableEmpty[] = {0};
// An exact multiple of 16 gives two full records and no short one after them.
constexpr std::uint8_t kTable32[] = {32, 0};

// The three good records of the table 3, 20 from a given first sequence number.
std::vector<Reply> goodRecords(std::uint16_t first = 0) {
    // The offsets follow the table: 3 bytes at 0, then the group of 20 as 16 bytes at 3 and 4
    // bytes at 19.
    return {record(first, 0, 3), record(first + 1, 3, 16), record(first + 2, 19, 4)};
}
std::vector<Reply> operator+(std::vector<Reply> a, const std::vector<Reply>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BlockCase {
    const char* name;
    std::vector<Reply> replies;
    const std::uint8_t* table = kTable3_20;
    std::int32_t capacity = 23;
    std::int32_t firstSequence = 0;
    // The block's byte total on success, otherwise a negative code. A failure of the exchange
    // itself arrives lowered by 256: -11 becomes -267 and -10 becomes -266.
    std::int32_t result = 0;
    // Bytes of the records that passed every check. It is below stored when a rejected record had
    // already been written (3 against 19), and above it when the block outgrows the destination
    // (23 against 20).
    std::int32_t accepted = 0;
    std::int32_t stored = 0; // destination bytes 0..stored-1 hold the block's bytes
    std::string commands;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(ReadBlock, ResultDestinationAndCommands) {
    const BlockCase& c = GetParam();
    playback = c.replies;
    nextReply = 0;
    commandsSeen.clear();
    constexpr std::uint8_t kUntouched = 0xEE;
    std::array<std::uint8_t, 48> destination; // larger than any capacity, to see overruns
    destination.fill(kUntouched);
    // No case expects -1, so a count that readBlock left unwritten would fail.
    std::int32_t accepted = -1;

    const BlockRequest request{destination.data(), c.capacity, playbackExchange, c.table,
                               c.firstSequence};
    EXPECT_EQ(readBlock(request, &accepted), c.result);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(commandsSeen, c.commands);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(destination.size()); ++i) {
        EXPECT_EQ(destination[i], i < c.stored ? blockByte(i) : kUntouched) << "byte " << i;
    }
}

// With capacity 20, records of 3, 16 and 4 bytes reach 19 and then 23, so the third overflows: the
// first 20 bytes are kept, all 23 are counted, and the stop command replaces the next request. Its
// exact echo gives 23, which is above the capacity; different bytes or a fifth byte give -14. A
// record whose length disagrees with the table gives -15, such as 15 bytes where 16 are due or 16
// where 4 are left. That last case has capacity 48, so the table decides and not the space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBlock,
    testing::Values(
        BlockCase{"Complete", goodRecords() + std::vector{emptyRecord()}, kTable3_20, 23, 0, 23, 23,
                  23, "OOOO"},
        BlockCase{"FirstSequenceFive", goodRecords(5) + std::vector{emptyRecord()}, kTable3_20, 23,
                  5, 23, 23, 23, "OOOO"},
        BlockCase{"SequenceJumpStoresRejectedRecord",
                  {record(0, 0, 3), record(2, 3, 16)},
                  kTable3_20,
                  23,
                  0,
                  -7,
                  3,
                  19,
                  "OO"},
        BlockCase{"ShortRecordNotRestOfGroup",
                  {record(0, 0, 3), record(1, 3, 15)},
                  kTable3_20,
                  23,
                  0,
                  -15,
                  3,
                  18,
                  "OO"},
        BlockCase{"SixteenWithFewerLeftInGroup",
                  {record(0, 0, 3), record(1, 3, 16), record(2, 19, 16)},
                  kTable3_20,
                  48,
                  0,
                  -15,
                  19,
                  35,
                  "OOO"},
        BlockCase{"EmptyBeforeTableEnds",
                  {record(0, 0, 3), emptyRecord()},
                  kTable3_20,
                  23,
                  0,
                  -15,
                  3,
                  3,
                  "OO"},
        BlockCase{"DataRecordAfterLastGroup", goodRecords() + std::vector{record(3, 23, 2)},
                  kTable3_20, 23, 0, -15, 23, 23, "OOOO"},
        BlockCase{"ExchangeBusyTooLong",
                  {record(0, 0, 3), failure(-11)},
                  kTable3_20,
                  23,
                  0,
                  -267,
                  3,
                  3,
                  "OO"},
        BlockCase{"NoReply", {raw({})}, kTable3_20, 23, 0, -2, 0, 0, "O"},
        BlockCase{"ParseCodePassedOn",
                  {record(0, 0, 3), withWrongCheckDigit(record(1, 3, 16))},
                  kTable3_20,
                  23,
                  0,
                  -5,
                  3,
                  3,
                  "OO"},
        BlockCase{"OverflowStopEchoed", goodRecords() + std::vector{raw(kStopEcho)}, kTable3_20, 20,
                  0, 23, 23, 20, "OOOA"},
        BlockCase{"OverflowStopOtherBytes",
                  goodRecords() + std::vector{raw({0x1B, 'K', 0x0D, 0x0A})}, kTable3_20, 20, 0, -14,
                  23, 20, "OOOA"},
        BlockCase{"OverflowStopFiveBytes",
                  goodRecords() + std::vector{raw({0x1B, 'A', 0x0D, 0x0A, 0x0A})}, kTable3_20, 20,
                  0, -14, 23, 20, "OOOA"},
        BlockCase{"OverflowStopWriteFailed", goodRecords() + std::vector{failure(-10)}, kTable3_20,
                  20, 0, -266, 23, 20, "OOOA"},
        BlockCase{"EmptyTable", {emptyRecord()}, kTableEmpty, 23, 0, 0, 0, 0, "O"},
        BlockCase{"EmptyTableRejectsData", {record(0, 0, 3)}, kTableEmpty, 23, 0, -15, 0, 3, "O"},
        BlockCase{"TwoFullRecordsOneGroup",
                  {record(0, 0, 16), record(1, 16, 16), emptyRecord()},
                  kTable32,
                  32,
                  0,
                  32,
                  32,
                  32,
                  "OOO"}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(GroupTable, Totals) {
    constexpr std::uint8_t kMaxGroups[] = {255, 255, 1, 0};
    EXPECT_EQ(groupTableTotal(kTable3_20), 23);
    EXPECT_EQ(groupTableTotal(kTableEmpty), 0);
    // 255 + 255 + 1 is more than a byte holds, so the sum needs a wider type than the table's
    // entries.
    EXPECT_EQ(groupTableTotal(kMaxGroups), 511);
}

// The command-line tool tells a person what failed: every code of the vocabulary has words of
// its own, and nothing else is mistaken for one of them.
TEST(ResultText, EveryCodeHasItsOwnPhrase) {
    const std::int32_t codes[] = {-1, -2, -3, -4, -5, -7, -10, -11, -12, -13, -14, -15, -266, -267};
    // -6 is not in the list above, so its text serves as the sample of the fallback phrase.
    const std::string unknown = protocolResultText(-6);
    std::set<std::string> phrases;
    for (const std::int32_t code : codes) {
        const std::string phrase = protocolResultText(code);
        EXPECT_NE(phrase, unknown) << code;
        // The insertion fails when an earlier code already had the same phrase.
        EXPECT_TRUE(phrases.insert(phrase).second) << code << ": " << phrase;
    }
    EXPECT_EQ(protocolResultText(-8), unknown);
    // -256 is the offset of the exchange failures with no failure code added, so it has no phrase
    // of its own.
    EXPECT_EQ(protocolResultText(-256), unknown);
    EXPECT_STREQ(protocolResultText(274), "ok");
}

} // namespace
} // namespace kelvane::test
