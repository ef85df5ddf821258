/*
 * Checks two ways of sending a command: exchangeCommand hands back the reply as it came, while
 * sendCommand accepts nothing but an echo of the command. One table gives the result and the
 * number of writes expected from both for the same scripted replies, and two parameterized tests
 * walk it. Neither call takes a link as an argument, so a MemoryLink has to be set up before the
 * call. Its fake clock moves with the reads, so the busy limit is reached without waiting. Two
 * plain tests add a missing port and bytes left over from a longer reply.
 */
#include "protocol/command_exchange.h"

#include "protocol/commands.h"
#include "protocol/line_record.h"
#include "tests/support/memory_link.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

const Bytes kTransfer(transferCommand.begin(), transferCommand.end());
const Bytes kNextLine(nextLineCommand.begin(), nextLineCommand.end());
const Bytes kBusy(busyReply.begin(), busyReply.end());
// Seven bytes is the longest command sendCommand is shown to take; kEight is one more and gets -12
// with nothing written.
const Bytes kSeven = {0x1B, 'Z', 'Z', 'Z', 'Z', 0x0D, 0x0A};
const Bytes kEight = {0x1B, 'Z', 'Z', 'Z', 'Z', 'Z', 0x0D, 0x0A};

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The data bytes after the first four are zero, and the record fills kMaxRecordLength exactly, so
// it also fills the reply buffer to its last byte.
Bytes longestRecord() {
    const std::array<std::uint8_t, kMaxRecordDataBytes> data{0xDE, 0xAD, 0xBE, 0xEF};
    Bytes line(kMaxRecordLength);
    encodeLineRecord(0x1234, data.data(), kMaxRecordDataBytes, line.data());
    return line;
}

// Each read takes this long on the fake clock, so a busy analyzer runs into the limit after
// eight attempts: 7 x 400 = 2800 ms is below 3000, 8 x 400 = 3200 is not.
constexpr std::uint32_t kReadMs = 400;
// Used as the expected number of writes, since each attempt writes the command once; it has to
// follow any change of kReadMs.
constexpr std::int32_t kAttemptsUntilBusyLimit = 8;

// The rows below fill this by position, so a new field belongs at the end or in every row.
struct ExchangeCase {
    const char* name;
    Bytes command;
    std::vector<Bytes> replies; // one per write
    bool busyForever = false;
    // Bytes a write may take; negative means no limit, and 0 lets nothing through.
    std::int32_t writeLimit = -1;
    std::uint32_t startTick = 0;
    // Positive results are byte counts. 0 is no reply, -10 a short write, -11 the busy limit, -12
    // a command too long and -13 a reply that is no echo.
    std::int32_t exchangeResult = 0;
    std::int32_t exchangeWrites = 0;
    std::int32_t sendResult = 0;
    std::int32_t sendWrites = 0;
};

// GoogleTest finds this by argument lookup and names the case in a failure instead of dumping its
// bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

void prepare(MemoryLink& link, const ExchangeCase& c) {
    link.script(c.replies);
    if (c.busyForever) {
        link.setResponder([](const Bytes&) { return kBusy; });
    }
    link.limitWrites(c.writeLimit);
    link.setTick(c.startTick);
    link.setTickPerRead(kReadMs);
}

class CommandExchange : public testing::TestWithParam<ExchangeCase> {};

TEST_P(CommandExchange, ExchangeCommand) {
    const ExchangeCase& c = GetParam();
    MemoryLink link;
    prepare(link, c);
    std::array<std::uint8_t, kMaxRecordLength> reply{};
    const auto length = static_cast<std::int32_t>(c.command.size());
    EXPECT_EQ(exchangeCommand(c.command.data(), length, reply.data(), kMaxRecordLength),
              c.exchangeResult);
    // Has to end the test on a mismatch, because the count is used below as an index into the
    // replies.
    ASSERT_EQ(static_cast<std::int32_t>(link.writes().size()), c.exchangeWrites);
    for (const Bytes& written : link.writes()) {
        // A short write records fewer bytes, which must still be the beginning of the command.
        EXPECT_EQ(written, Bytes(c.command.begin(), c.command.begin() + written.size()));
    }
    // With BusyOnceThenEcho two writes were made, so replies[1], the echo, is expected and not the
    // busy reply before it.
    if (c.exchangeResult > 0) {
        // The reply to the last attempt, untouched.
        const Bytes& last = c.replies[c.exchangeWrites - 1];
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.exchangeResult), last);
    }
    if (c.writeLimit >= 0) {
        EXPECT_EQ(link.readCount(), 0) << "nothing is read after a short write";
    }
}

// Same rows, stricter outcome: OtherFourBytes gives 4 in the exchange but -13 here, because four
// bytes came back that are not the command.
TEST_P(CommandExchange, SendCommand) {
    const ExchangeCase& c = GetParam();
    MemoryLink link;
    prepare(link, c);
    EXPECT_EQ(sendCommand(c.command.data(), static_cast<std::uint32_t>(c.command.size())),
              c.sendResult);
    EXPECT_EQ(static_cast<std::int32_t>(link.writes().size()), c.sendWrites);
}

// Only a reply that is exactly the busy reply causes a retry: with one byte more it is returned as
// 5 bytes after a single write. The start tick 0xFFFFFE00 is 512 ms before the 32-bit wrap, so the
// second read of 400 ms crosses it and elapsed time must still come out right.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandExchange,
    testing::Values(
        ExchangeCase{"EchoAtOnce", kTransfer, {kTransfer}, false, -1, 0, 4, 1, 4, 1},
        ExchangeCase{"BusyOnceThenEcho", kTransfer, {kBusy, kTransfer}, false, -1, 0, 4, 2, 4, 2},
        ExchangeCase{"BusyForever",
                     kTransfer,
                     {},
                     true,
                     -1,
                     0,
                     -11,
                     kAttemptsUntilBusyLimit,
                     -11,
                     kAttemptsUntilBusyLimit},
        ExchangeCase{"BusyForeverAcrossTickWrap",
                     kTransfer,
                     {},
                     true,
                     -1,
                     0xFFFFFE00u,
                     -11,
                     kAttemptsUntilBusyLimit,
                     -11,
                     kAttemptsUntilBusyLimit},
        ExchangeCase{"NoReply", kTransfer, {}, false, -1, 0, 0, 1, -13, 1},
        ExchangeCase{"ShortWrite", kTransfer, {kTransfer}, false, 3, 0, -10, 1, -10, 1},
        ExchangeCase{"NothingWritten", kTransfer, {kTransfer}, false, 0, 0, -10, 1, -10, 1},
        ExchangeCase{"FiveBytesBeginningBusy",
                     kTransfer,
                     {joined(kBusy, {'x'})},
                     false,
                     -1,
                     0,
                     5,
                     1,
                     -13,
                     1},
        ExchangeCase{"OtherFourBytes", kTransfer, {kNextLine}, false, -1, 0, 4, 1, -13, 1},
        ExchangeCase{"RecordReplyUntouched",
                     kNextLine,
                     {longestRecord()},
                     false,
                     -1,
                     0,
                     kMaxRecordLength,
                     1,
                     -13,
                     1},
        ExchangeCase{"SevenByteCommand", kSeven, {kSeven}, false, -1, 0, 7, 1, 7, 1},
        ExchangeCase{"EightByteCommandNotSent", kEight, {kEight}, false, -1, 0, 8, 1, -12, 0}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// A missing port takes 0 bytes, which both calls report like a short write, -10.
TEST(CommandExchange, NoPortWritesNothingAndFails) {
    const ScopedSerialLink noPort{nullptr};
    EXPECT_EQ(serialWrite(kTransfer.data(), 4), 0);
    std::array<std::uint8_t, 8> reply{};
    EXPECT_EQ(serialRead(reply.data(), 8), 0);
    EXPECT_EQ(exchangeCommand(kTransfer.data(), 4, reply.data(), 8), -10);
    EXPECT_EQ(sendCommand(kTransfer.data(), 4), -10);
}

// The echo and two more bytes arrive, but the buffer holds 4. The second exchange gets an empty
// reply from the script and returns the 2 waiting bytes, so input is not discarded before a
// command is written.
TEST(CommandExchange, BytesBeyondCapacityStartTheNextReply) {
    MemoryLink link;
    link.script({joined(kTransfer, {'x', 'y'}), {}});
    std::array<std::uint8_t, 8> reply{};
    EXPECT_EQ(exchangeCommand(kTransfer.data(), 4, reply.data(), 4), 4);
    EXPECT_EQ(link.pendingBytes(), 2u);
    EXPECT_EQ(exchangeCommand(kTransfer.data(), 4, reply.data(), 8), 2);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{'x', 'y'}));
}

} // namespace
} // namespace kelvane::test
