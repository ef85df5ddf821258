// The analyzer's side of the line, byte for byte: echoes the control commands, hands out the
// measurement image record by record, and can misbehave on purpose for tests.
#pragma once

#include "measurement/measurement_image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane::sim {

// Faults; each applies to every transfer unless said otherwise. Record numbers count data
// records of a transfer from 0.
struct AnalyzerFaults {
    std::int32_t busyReplies = 0;        // answer busy this many times to each command
    bool busyForever = false;            // answer busy to every command
    std::int32_t badCheckDigitRecord = -1;
    bool noEchoStop = false, wrongEchoStop = false;         // ESC A
    bool noEchoTransfer = false, wrongEchoTransfer = false; // ESC M
    std::int32_t silentFromRecord = -1;  // no reply for this record and every later one
    std::int32_t garbageRecord = -1;     // a reply that is no record
    bool extraDataRecord = false;        // a further data record instead of the empty one
};

struct AnalyzerOptions {
    std::uint32_t seed = 1;                      // values change from readout to readout
    std::optional<MeasurementImage> fixedImage;  // serve exactly this image every time
    AnalyzerFaults faults;
};

class AnalyzerModel {
public:
    explicit AnalyzerModel(AnalyzerOptions options = {});

    // Feeds bytes received from the line; returns the bytes to send back (possibly none).
    std::vector<std::uint8_t> receive(const std::uint8_t* bytes, std::size_t count);

    // The image of the current (or, between transfers, the last) transfer.
    const MeasurementImage& servedImage() const;
    // Every image handed out by a transfer that was started, in order.
    const std::vector<MeasurementImage>& servedImages() const;
    std::int32_t transfersStarted() const;

    AnalyzerFaults& faults();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A realistic image: about 230 V, a few A, powers whose instantaneous, mean and peak values
// differ, power factor about 0.95, 50 Hz, varied by seed and readout number.
MeasurementImage makeRealisticImage(std::uint32_t seed, std::uint32_t readoutNumber);

} // namespace kelvane::sim
