/*
 * Runs whole readouts against a scripted analyzer in memory and checks the result codes, the
 * commands sent, the window's events and the image left behind. An AnalyzerScript becomes a
 * responder that answers each write, and the link a test constructs is the one the readout code
 * uses without being handed it. The image starts with the previous content and must end either
 * fully replaced or untouched. Expected values default to those of a complete readout, so a case
 * states only how it differs.
 */
#include "protocol/readout.h"

#include "protocol/commands.h"
#include "protocol/group_records.h"
#include "protocol/line_record.h"
#include "tests/support/memory_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

const Bytes kStop(stopCommand.begin(), stopCommand.end());
const Bytes kTransfer(transferCommand.begin(), transferCommand.end());
// As long as the stop command and with the same first and last bytes, so only comparing the
// content can tell it from an echo.
const Bytes kNotAnEcho = {0x1B, 'X', 0x0D, 0x0A};

// Byte i is i * 7 + 3 modulo 256: byte 0 is 3, byte 36 is 255 and byte 37 is 6. The values repeat
// only after 256 bytes, so a record stored at a wrong offset nearly always shows.
MeasurementImage freshImage() {
    MeasurementImage image{};
    for (std::int32_t i = 0; i < kImageSize; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return image;
}

MeasurementImage previousImage() {
    MeasurementImage image;
    image.fill(0x5A);
    return image;
}

// The image's records as the analyzer sends them: each group as 16-byte records and the rest.
std::vector<Bytes> imageRecords(const MeasurementImage& image) {
    std::vector<Bytes> records;
    // The sequence number is the count of records so far, so it runs on across groups instead of
    // restarting. Each buffer starts at the maximum length and is cut to what the encoder returns.
    for (const RecordSlice slice : GroupRecords(kImageGroupTable.data())) {
        Bytes line(kMaxRecordLength);
        const auto sequence = static_cast<std::uint16_t>(records.size());
        line.resize(
            encodeLineRecord(sequence, image.data() + slice.offset, slice.length, line.data()));
        records.push_back(line);
    }
    return records;
}

// The defaults describe an analyzer that answers correctly.
struct AnalyzerScript {
    std::optional<Bytes> stopReply{};     // instead of the echo
    std::optional<Bytes> transferReply{}; // instead of the echo
    // Index from 0 of the record to spoil, or -1 for none. kImageRecordCount selects the closing
    // record, which exists only when silentEnd is false.
    std::int32_t badCheckRecord = -1;
    bool extraDataRecord = false; // a further data record in place of the empty one
    bool silentEnd = false;       // no reply in place of the empty one
};

// Answers like the analyzer: echoes, then the image's records, then the empty record.
MemoryLink::Responder analyzer(const AnalyzerScript& script) {
    // The records and the read position are shared pointers, so copies of the responder continue
    // in the same place. A stop command doesn't rewind the position, so one responder serves one
    // readout.
    auto records = std::make_shared<std::vector<Bytes>>(imageRecords(freshImage()));
    Bytes last(kMaxRecordLength);
    const std::uint8_t extra[5] = {1, 2, 3, 4, 5};
    // Length 0 makes this the empty record, and the extra bytes then go unused. Its sequence
    // number follows that of the last data record.
    last.resize(encodeLineRecord(static_cast<std::uint16_t>(records->size()), extra,
                                 script.extraDataRecord ? 5 : 0, last.data()));
    if (!script.silentEnd) {
        records->push_back(last);
    }
    // Comes after the closing record is appended, so that record can be spoiled too. A '0' becomes
    // '1' and anything else becomes '0', so the digit always changes but is still a digit.
    if (script.badCheckRecord >= 0) {
        std::uint8_t& check = (*records)[script.badCheckRecord].end()[-3];
        check = check == '0' ? '1' : '0';
    }
    auto next = std::make_shared<std::size_t>(0);
    return [script, records, next](const Bytes& written) -> Bytes {
        if (written == kStop) {
            return script.stopReply.value_or(kStop);
        }
        if (written == kTransfer) {
            return script.transferReply.value_or(kTransfer);
        }
        // Any other write fetches the next record. Once they run out the reply is empty, which is
        // how a silent analyzer looks to the reader.
        return *next < records->size() ? (*records)[(*next)++] : Bytes{};
    };
}

// What the window sees, in order: W wait cursor, B beep, R cursor back, T title, F redraw.
struct WindowRecorder {
    std::string events;
    std::string title;
    void* restoredCursor = nullptr;
    // Only its address matters: it stands for the cursor handle, so the test can tell whether the
    // same handle comes back.
    int waitCursorToken = 0;

    // The callbacks capture nothing and reach the recorder through the self pointer, so the
    // recorder must outlive the host and stay where it is.
    ReadoutHost host() {
        return ReadoutHost{
            this,
            [](void* self) -> void* {
                static_cast<WindowRecorder*>(self)->events += 'W';
                return &static_cast<WindowRecorder*>(self)->waitCursorToken;
            },
            [](void* self, void* previous) {
                static_cast<WindowRecorder*>(self)->events += 'R';
                static_cast<WindowRecorder*>(self)->restoredCursor = previous;
            },
            [](void* self) { static_cast<WindowRecorder*>(self)->events += 'B'; },
            [](void* self, const char* text) {
                static_cast<WindowRecorder*>(self)->events += 'T';
                static_cast<WindowRecorder*>(self)->title = text;
            },
            [](void* self) { static_cast<WindowRecorder*>(self)->events += 'F'; },
        };
    }
};

constexpr std::uint32_t kReadMs = 3; // every read takes 3 ms on the fake clock
// One request for each image record and one more for the empty record that closes the block.
const std::string kAllLines(kImageRecordCount + 1, 'O');

// The title's 25 reads are two echoes, 22 data records and the empty record, at 3 ms each.
struct ReadoutCase {
    const char* name;
    AnalyzerScript script{};
    bool noPort = false;
    std::uint32_t startTick = 1000;
    // Expected:
    std::int32_t stopResult = 4;
    std::int32_t transferResult = 4;
    std::int32_t blockResult = kImageSize;
    std::int32_t acceptedBytes = kImageSize;
    bool imageTaken = true;
    std::string commands = "AM" + kAllLines;
    std::string events = "WRTF";
    std::string title = "75 ms"; // 25 reads
};

// GoogleTest finds this by argument-dependent lookup, so failures show the case's name instead of
// a dump of its bytes.
void PrintTo(const ReadoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RunReadout : public testing::TestWithParam<ReadoutCase> {};

TEST_P(RunReadout, WhatTheUserSees) {
    const ReadoutCase& c = GetParam();
    MemoryLink link;
    link.setResponder(analyzer(c.script));
    link.setTick(c.startTick);
    link.setTickPerRead(kReadMs);
    std::optional<ScopedSerialLink> noPort;
    // Constructed after the memory link, so it takes that link's place, and destroyed before it.
    // The memory link then sees no writes, which is why this case expects no commands.
    if (c.noPort) {
        noPort.emplace(nullptr);
    }
    WindowRecorder window;
    MeasurementImage image = previousImage();

    const ReadoutResult result = runReadout(window.host(), image);

    EXPECT_EQ(result.stopResult, c.stopResult);
    EXPECT_EQ(result.transferResult, c.transferResult);
    EXPECT_EQ(result.blockResult, c.blockResult);
    EXPECT_EQ(result.acceptedBytes, c.acceptedBytes);
    EXPECT_EQ(result.imageTaken, c.imageTaken);
    std::string commands;
    for (const Bytes& written : link.writes()) {
        // Byte 1 is the letter after the escape character, so a complete readout reads as A, M and
        // then a row of O.
        commands += static_cast<char>(written.at(1));
    }
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(window.events, c.events);
    EXPECT_EQ(window.title, c.title);
    EXPECT_EQ(window.restoredCursor, &window.waitCursorToken);
    EXPECT_EQ(image, c.imageTaken ? freshImage() : previousImage());
}

// Whether the image is taken depends on all 274 bytes being accepted, not on blockResult, so the
// cases that fail after the last data record neither beep nor lose the image. A missing stop echo
// beeps, but the readout goes on; a missing transfer echo ends it. In the wrap case the tick runs
// from 0xFFFFFFF0 to 59, and the unsigned difference is still 75.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunReadout,
    testing::Values(ReadoutCase{"Complete"},
                    ReadoutCase{"TickWrapsDuringReadout", {}, false, 0xFFFFFFF0u},
                    ReadoutCase{.name = "StopNotEchoed",
                                .script = {.stopReply = kNotAnEcho},
                                .stopResult = -13,
                                .events = "WBRTF"},
                    ReadoutCase{.name = "TransferNotEchoed",
                                .script = {.transferReply = Bytes{}},
                                .transferResult = -13,
                                .blockResult = 0,
                                .acceptedBytes = 0,
                                .imageTaken = false,
                                .commands = "AM",
                                .events = "WBR",
                                .title = ""},
                    ReadoutCase{.name = "BadCheckDigitInRecord9",
                                .script = {.badCheckRecord = 9},
                                .blockResult = -5,
                                .acceptedBytes = 134, // records 0 to 8
                                .imageTaken = false,
                                .commands = "AM" + std::string(10, 'O'),
                                .events = "WBR",
                                .title = ""},
                    ReadoutCase{.name = "FurtherDataRecordInsteadOfEmpty",
                                .script = {.extraDataRecord = true},
                                .blockResult = -15},
                    // All 274 bytes were accepted; only what closes the block fails. The image
                    // is whole and is taken.
                    ReadoutCase{.name = "BadCheckDigitInTheEmptyRecord",
                                .script = {.badCheckRecord = kImageRecordCount},
                                .blockResult = -5},
                    ReadoutCase{
                        .name = "NoEmptyRecord", .script = {.silentEnd = true}, .blockResult = -2},
                    ReadoutCase{.name = "NoPort",
                                .noPort = true,
                                .stopResult = -10,
                                .transferResult = -10,
                                .blockResult = 0,
                                .acceptedBytes = 0,
                                .imageTaken = false,
                                .commands = "",
                                .events = "WBBR",
                                .title = ""}),
    [](const testing::TestParamInfo<ReadoutCase>& info) { return std::string(info.param.name); });

// Whatever waits on the line when a readout begins is dropped before its stop command, so the
// stop command's echo is the first reply read: one stray line, or a long junk line.
TEST(Readout, BytesWaitingBeforeTheReadoutAreDropped) {
    // The short stray equals the stop command's echo. Left on the line, it would be taken for that
    // echo and each later reply would be read one step late. The long one shows that dropping
    // isn't limited to a small buffer.
    const std::vector<Bytes> strays = {Bytes{0x1B, 'A', 0x0D, 0x0A}, Bytes(100000, 'x')};
    for (const Bytes& stray : strays) {
        SCOPED_TRACE(stray.size());
        MemoryLink link;
        link.setResponder(analyzer({}));
        link.deliver(stray);
        MeasurementImage image = previousImage();
        const ReadoutResult result = performReadout(image);
        EXPECT_EQ(result.stopResult, 4);
        EXPECT_TRUE(result.imageTaken);
        EXPECT_EQ(image, freshImage());
        // One discard, made when nothing had been written yet. A discard after the stop command
        // could throw away its echo.
        EXPECT_EQ(link.discardedAfterWrites(), std::vector<std::size_t>{0});
    }
}

TEST(Readout, ElapsedTitle) {
    struct Case {
        std::uint32_t ms;
        const char* title;
    };
    // The last value is the largest 32-bit count, which would come out as -1 if it were formatted
    // as signed.
    const Case cases[] = {{0, "0 ms"}, {1234, "1234 ms"}, {4294967295u, "4294967295 ms"}};
    for (const Case& c : cases) {
        char title[64];
        formatElapsedTitle(c.ms, title, sizeof title);
        EXPECT_STREQ(title, c.title);
    }
}

} // namespace
} // namespace kelvane::test
