// The simulated analyzer, driven by the system's own protocol code over an in-process link.
#include "measurement/measurement_image.h"
#include "protocol/commands.h"
#include "protocol/line_record.h"
#include "protocol/readout.h"
#include "sim/analyzer_model.h"
#include "sim/realistic_image.h"
#include "tests/support/sim_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

using namespace kelvane::sim;

using Bytes = std::vector<std::uint8_t>;

// Data bytes per record. They add up to 274, the image size; the first five make 72 and the first
// nine 134, the accepted counts the fault cases expect.
constexpr std::int32_t kRecordLengths[kImageRecordCount] = {
    14, 15, 13, 15, 15, 15, 15, 16, 16, 15, 12, 9, 9, 9, 9, 9, 9, 15, 12, 12, 12, 8};

AnalyzerOptions withSeed(std::uint32_t seed, const AnalyzerFaults& faults = {}) {
    AnalyzerOptions options;
    options.seed = seed;
    options.faults = faults;
    return options;
}

// Hands over the command in one call; the model's reply comes back as the return value.
Bytes send(AnalyzerModel& model, const Command& command) {
    return model.receive(command.data(), command.size());
}

Bytes bytesOf(const Command& command) {
    return {command.begin(), command.end()};
}

// Parses a reply that must be one valid record; returns k and the sequence number.
std::pair<std::int32_t, std::int32_t> parseRecord(const Bytes& line,
                                                  std::uint8_t* destination = nullptr) {
    // Lets a caller that needs only k and the sequence number leave out the destination.
    std::uint8_t scratch[kMaxRecordDataBytes];
    if (destination == nullptr) {
        destination = scratch;
    }
    // Starts at a number no record can carry, so a sequence the parser did not set is not mistaken
    // for record 0.
    std::int32_t sequence = -1;
    const std::int32_t k = parseLineRecord(line.data(), static_cast<std::int32_t>(line.size()),
                                           &sequence, destination, kMaxRecordDataBytes);
    return {k, sequence};
}

// Plays a complete transfer by hand: stop, transfer, one request per record, and a last request
// that must bring the empty record.
TEST(AnalyzerModel, TransferHandsOutTheImageInTwentyTwoRecordsThenTheEmptyOne) {
    AnalyzerModel model(withSeed(3));
    EXPECT_EQ(send(model, stopCommand), bytesOf(stopCommand));
    EXPECT_EQ(send(model, transferCommand), bytesOf(transferCommand));
    MeasurementImage received{};
    std::int32_t offset = 0;
    for (std::int32_t record = 0; record < kImageRecordCount; ++record) {
        const auto [k, sequence] =
            parseRecord(send(model, nextLineCommand), received.data() + offset);
        // Fatal, because a wrong length would shift the offset of all records after it.
        ASSERT_EQ(k, kRecordLengths[record]) << "record " << record;
        EXPECT_EQ(sequence, record);
        offset += k;
    }
    EXPECT_EQ(parseRecord(send(model, nextLineCommand)).first, 0);
    EXPECT_EQ(offset, kImageSize);
    ASSERT_EQ(model.servedImages().size(), 1u);
    EXPECT_EQ(received, model.servedImages().front());
    // The first transfer serves readout number 0 of the model's seed.
    EXPECT_EQ(received, makeRealisticImage(3, 0));
}

TEST(AnalyzerModel, CommandsMayArriveSplitOrJoined) {
    // All models here have default options and so the same image, which makes their replies
    // comparable byte by byte.
    AnalyzerModel whole, pieces;
    // The literal is broken after \x1B because a hexadecimal escape runs on over further hex
    // digits: \x1BA would be the single value 0x1BA.
    const std::string stream = "\x1B"
                               "A\r\n\x1B"
                               "M\r\n\x1B"
                               "O\r\n";
    Bytes expected;
    for (const Command* command : {&stopCommand, &transferCommand, &nextLineCommand}) {
        const Bytes reply = send(whole, *command);
        expected.insert(expected.end(), reply.begin(), reply.end());
    }
    Bytes split;
    for (char c : "noise" + stream) { // bytes before a command's ESC are line noise
        // One byte per call, so the model has to keep an unfinished command from one call to the
        // next.
        const auto byte = static_cast<std::uint8_t>(c);
        const Bytes reply = pieces.receive(&byte, 1);
        split.insert(split.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(split, expected);

    AnalyzerModel joined;
    const Bytes all(stream.begin(), stream.end());
    // Three commands in one call must bring the three replies in order, joined together.
    EXPECT_EQ(joined.receive(all.data(), all.size()), expected);
}

TEST(AnalyzerModel, AnswersOutsideATransfer) {
    AnalyzerModel model;
    // Before any transfer and after a stop: the empty record; unknown commands: nothing.
    EXPECT_EQ(parseRecord(send(model, nextLineCommand)), std::make_pair(0, 0));
    // busyReply serves here as a command the model does not know.
    EXPECT_TRUE(send(model, busyReply).empty());
    send(model, transferCommand);
    EXPECT_EQ(parseRecord(send(model, nextLineCommand)).first, 14);
    EXPECT_EQ(send(model, stopCommand), bytesOf(stopCommand));
    // The empty record takes the next sequence number: one record, number 0, was handed out before
    // the stop, so this one is 1.
    EXPECT_EQ(parseRecord(send(model, nextLineCommand)), std::make_pair(0, 1));
    // A new transfer starts again at record 0 with the next readout's image.
    send(model, transferCommand);
    EXPECT_EQ(parseRecord(send(model, nextLineCommand)), std::make_pair(14, 0));
    // The transfer cut short by the stop counts as well.
    EXPECT_EQ(model.transfersStarted(), 2);
}

// ---- full readouts through the system's protocol code ----

struct FaultCase {
    const char* name;
    // The faults the model plays, followed by what the readout must report for them.
    AnalyzerFaults faults;
    // Kept apart because a transfer can fail after some records: a bad check digit in record 9
    // gives blockResult -5 with 134 bytes accepted. With an extra record the result is -15, yet
    // all 274 bytes were accepted and the image is taken.
    std::int32_t stopResult, transferResult, blockResult, acceptedBytes;
    bool imageTaken;
};

// Has no state of its own; each case builds its own model and link.
class ReadoutAgainstModel : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReadoutAgainstModel, EndsAsTheProtocolPredicts) {
    const FaultCase& c = GetParam();
    AnalyzerModel model(withSeed(11, c.faults));
    // performReadout gets only the image, so the link to the model has to exist before the call
    // and outlast it.
    SimLink link(model);
    MeasurementImage image{};
    // A filled image shows a partial write: a failed readout must leave the caller's bytes
    // untouched, even when 134 of them had been accepted.
    image.fill(0xEE);
    const MeasurementImage before = image;
    const ReadoutResult result = performReadout(image);
    EXPECT_EQ(result.stopResult, c.stopResult);
    EXPECT_EQ(result.transferResult, c.transferResult);
    EXPECT_EQ(result.blockResult, c.blockResult);
    EXPECT_EQ(result.acceptedBytes, c.acceptedBytes);
    EXPECT_EQ(result.imageTaken, c.imageTaken);
    if (c.imageTaken) {
        ASSERT_EQ(model.servedImages().size(), 1u);
        EXPECT_EQ(image, model.servedImages().front());
    } else {
        EXPECT_EQ(image, before);
    }
}

// Starts from the defaults and changes what set changes, so a table row names only its own fault.
// The lambdas in the table capture nothing, which is what lets them convert to a function pointer.
AnalyzerFaults faults(void (*set)(AnalyzerFaults&)) {
    AnalyzerFaults f;
    set(f);
    return f;
}

// Record 9 starts at byte 134; records 0 to 4 hold 72 bytes.
const FaultCase kFaultCases[] = {
    {"none", {}, 4, 4, 274, 274, true},
    {"busy3", faults([](AnalyzerFaults& f) { f.busyReplies = 3; }), 4, 4, 274, 274, true},
    {"busyForever", faults([](AnalyzerFaults& f) { f.busyForever = true; }), -11, -11, 0, 0, false},
    {"badCheckRecord9", faults([](AnalyzerFaults& f) { f.badCheckDigitRecord = 9; }), 4, 4, -5, 134,
     false},
    {"noEchoStop", faults([](AnalyzerFaults& f) { f.noEchoStop = true; }), -13, 4, 274, 274, true},
    {"wrongEchoStop", faults([](AnalyzerFaults& f) { f.wrongEchoStop = true; }), -13, 4, 274, 274,
     true},
    {"noEchoTransfer", faults([](AnalyzerFaults& f) { f.noEchoTransfer = true; }), 4, -13, 0, 0,
     false},
    {"wrongEchoTransfer", faults([](AnalyzerFaults& f) { f.wrongEchoTransfer = true; }), 4, -13, 0,
     0, false},
    {"silentFromRecord5", faults([](AnalyzerFaults& f) { f.silentFromRecord = 5; }), 4, 4, -2, 72,
     false},
    {"garbageRecord5", faults([](AnalyzerFaults& f) { f.garbageRecord = 5; }), 4, 4, -3, 72, false},
    {"extraRecord", faults([](AnalyzerFaults& f) { f.extraDataRecord = true; }), 4, 4, -15, 274,
     true},
};

// Turns each case's name into the end of its test name, as in EndsAsTheProtocolPredicts/busy3.
// GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, ReadoutAgainstModel, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzerModel, BusyForeverGivesUpAfterTheBusyLimit) {
    AnalyzerFaults busy;
    busy.busyForever = true;
    AnalyzerModel model(withSeed(1, busy));
    SimLink link(model);
    MeasurementImage image{};
    performReadout(image);
    // Two control commands, each repeated until 3000 ms had passed, and no next-line request.
    EXPECT_GE(link.elapsedMs(), 6000u);
    // The transfer command was never accepted, so asking for records would be wrong.
    EXPECT_TRUE(std::none_of(link.writes().begin(), link.writes().end(),
                             [](const Bytes& w) { return w == bytesOf(nextLineCommand); }));
}

TEST(AnalyzerModel, SuccessiveReadoutsDiffer) {
    AnalyzerModel model(withSeed(5));
    SimLink link(model);
    MeasurementImage first{}, second{};
    ASSERT_TRUE(performReadout(first).imageTaken);
    ASSERT_TRUE(performReadout(second).imageTaken);
    EXPECT_NE(first, second);
    // Served images are listed oldest first.
    EXPECT_EQ(model.servedImages(), (std::vector<MeasurementImage>{first, second}));
}

TEST(AnalyzerModel, KeepsOnlyTheMostRecentTransfersButCountsThemAll) {
    AnalyzerOptions options = withSeed(6);
    options.keptTransfers = 3;
    // Random faults are switched on at rate 0, so the readouts are planned but all five images
    // still arrive.
    options.randomFaults = 2;
    options.faultRate = 0;
    AnalyzerModel model(options);
    SimLink link(model);
    std::vector<MeasurementImage> images(5);
    for (MeasurementImage& image : images) {
        ASSERT_TRUE(performReadout(image).imageTaken);
    }
    EXPECT_EQ(model.transfersStarted(), 5);
    // Of the readouts 0 to 4 the last three stay, so the oldest one kept is number 2.
    EXPECT_EQ(model.servedImages(), (std::vector<MeasurementImage>(images.begin() + 2, images.end())));
    const std::vector<TransferPlan> plans = model.transferPlans();
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans.front().number, 2);
    // Asking with 4 leaves just the last transfer, whose image is the fifth one read.
    EXPECT_EQ(model.transferPlans(4).size(), 1u);
    EXPECT_EQ(model.transferPlans(4).front().image, images.back());
}

TEST(AnalyzerModel, ServesAFixedImageAsGiven) {
    MeasurementImage given{};
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Steps of 7 modulo 256 give 1, 8, 15 and so on and repeat only after 256 bytes, so bytes
        // moved to a wrong place show up.
        given[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    AnalyzerOptions options;
    options.fixedImage = given;
    AnalyzerModel model(options);
    SimLink link(model);
    // Two readouts, because a fixed image must not change with the readout number as realistic
    // ones do.
    for (int readout = 0; readout < 2; ++readout) {
        MeasurementImage image{};
        ASSERT_TRUE(performReadout(image).imageTaken);
        EXPECT_EQ(image, given);
    }
}

// For items that carry their own exponent. The code must be one itemOffset knows, as its result is
// dereferenced directly.
float scaled(const MeasurementImage& image, ItemCode code) {
    return decodeScaledValue(image.data() + *itemOffset(code));
}

// For items stored without an exponent, which the caller supplies: a stored 5000 with exponent -2
// reads as 50.
float fixed(const MeasurementImage& image, ItemCode code, std::int8_t exponent) {
    return decodeFixedPoint(image.data() + *itemOffset(code), exponent);
}

TEST(AnalyzerModel, RealisticImagesDecodeToPlausibleValues) {
    // The seeds include both ends of the 32-bit range, where arithmetic on the seed could wrap.
    for (std::uint32_t seed : {0u, 1u, 77u, 0xFFFFFFFFu}) {
        for (std::uint32_t readout : {0u, 1u, 1000u}) {
            // Names the seed and readout in a failure message, since the same checks run for
            // twelve images.
            SCOPED_TRACE("seed " + std::to_string(seed) + " readout " + std::to_string(readout));
            const MeasurementImage image = makeRealisticImage(seed, readout);
            EXPECT_NEAR(fixed(image, 0x1C, -2), 50.0f, 0.1f);
            for (ItemCode channel = 0; channel < 3; ++channel) {
                // The low bits of the code select the channel: 0x30, 0x31 and 0x32 are the three
                // voltages.
                EXPECT_NEAR(scaled(image, 0x30 | channel), 230.0f, 5.0f);
                EXPECT_GT(scaled(image, 0x20 | channel), 1.0f);
                EXPECT_LT(scaled(image, 0x20 | channel), 8.0f);
                EXPECT_NEAR(fixed(image, 0x80 | channel, -3), 0.95f, 0.03f);
            }
            for (ItemCode power : {0x40, 0x50, 0x60}) {
                // Four channels, since powers have a sum channel, 3, besides the phases. For
                // channel 1 of 0x40 the codes are 0x41 instantaneous, 0x45 mean and 0x49 peak.
                for (ItemCode channel = 0; channel < 4; ++channel) {
                    const float instantaneous = scaled(image, power | channel);
                    const float mean = scaled(image, power | 0x04 | channel);
                    const float peak = scaled(image, power | 0x08 | channel);
                    EXPECT_GT(mean, 0.0f);
                    // Were the two equal, a mix-up of their items would go unnoticed.
                    EXPECT_NE(instantaneous, mean);
                    EXPECT_GE(peak, mean);
                    EXPECT_GE(peak, instantaneous);
                }
            }
            // Sum channel of the active power: the phases' total.
            const float phases = scaled(image, 0x40) + scaled(image, 0x41) + scaled(image, 0x42);
            // The tolerance grows with the load: phases adding up to 3000 allow a difference of
            // 30.
            EXPECT_NEAR(scaled(image, 0x43), phases, phases * 0.01f);
        }
    }
}

} // namespace
} // namespace kelvane::test
