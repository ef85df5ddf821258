// The analyzer's side of the line, byte for byte: echoes the control commands, hands out the
// measurement image record by record, and can misbehave on purpose for tests.
//
// Behaviour, command by command (a command is the bytes up to and including CR LF; commands may
// arrive split over several calls of receive or several in one call):
//   ESC A  echo (4 bytes as received); ends a running transfer.
//   ESC M  echo; starts a transfer of a fresh image (fixedImage, or the next realistic readout).
//          A transfer already running starts again from its first record.
//   ESC O  during a transfer: the next data record (sequence numbers from 0, split by the
//          image's group table), after the last one the empty record; the transfer is then
//          finished. Outside a transfer: the empty record, carrying the sequence number that a
//          next data record would have had (0 before the first transfer).
//   other  no reply, as the analyzer ignores what it does not understand. Bytes before the ESC of
//          a command (line noise) are dropped; a line without CR LF is dropped once it grows
//          beyond kMaxPendingInput bytes.
// Busy replies come before any other answer (and before an echo fault): a command answered busy
// has had no effect.
//
// Random faults (AnalyzerOptions::randomFaults): each readout draws its own fault, or none, from
// a seeded generator, so that a long run mixes good readouts with every kind of failure and the
// same seed gives the same run. A readout begins with an ESC A that follows some other command
// (the first ESC A, or one after ESC M or ESC O; repeats of a busy ESC A belong to the same
// readout); a client that starts with ESC M gets its draw there. Each draw is kept as a
// TransferPlan that says what the readout should come to.
#pragma once

#include "measurement/measurement_image.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::sim {

// Faults; each applies to every transfer. Record numbers count the data records of a transfer
// from 0 (the empty record that ends a full transfer of the image is number 22).
struct AnalyzerFaults {
    std::int32_t busyReplies = 0; // answer busy this many times to each command before its answer
    bool busyForever = false;     // answer busy to every command
    std::int32_t badCheckDigitRecord = -1; // this record carries a wrong check digit
    bool noEchoStop = false;               // ESC A: no reply at all (the transfer still ends)
    bool wrongEchoStop = false;            // ESC A: ESC 'a' CR LF instead of the echo
    bool noEchoTransfer = false;           // ESC M: no reply, and no transfer starts
    bool wrongEchoTransfer = false;        // ESC M: ESC 'm' CR LF, and no transfer starts
    std::int32_t silentFromRecord = -1;    // no reply for this record and every later one
    std::int32_t garbageRecord = -1;       // a line of record length that is no record
    bool extraDataRecord = false;          // a further data record before the empty one
};

// The faults a readout of the random mode can draw.
enum class FaultKind : std::uint8_t {
    None,
    BusyShort,         // busy 1 to 3 times before each answer: well within the busy limit
    BusyLong,          // ESC M and everything after it answered busy until the next readout
    BadCheckDigit,     // record R (0 to 22, 22 the empty record) has a wrong check digit
    NoEchoStop,        // ESC A unanswered
    WrongEchoStop,     // ESC A answered ESC 'a'
    NoEchoTransfer,    // ESC M unanswered, no transfer
    WrongEchoTransfer, // ESC M answered ESC 'm', no transfer
    Silence,           // no reply from record R on
    Garbage,           // record R replaced by a line that is no record
    ExtraRecord,       // a further data record before the empty one
};
inline constexpr std::int32_t kFaultKindCount = 11;

// "none", "busy-2", "busy-long", "bad-check-record-9", "no-echo-stop", "wrong-echo-stop",
// "no-echo-transfer", "wrong-echo-transfer", "silent-from-record-5", "garbage-record-5",
// "extra-record": one word, as the log writes it.
std::string faultName(FaultKind kind, std::int32_t parameter);

// Whether a readout with this fault still delivers the whole image: the control commands' echoes
// and a short busy spell cost time only, and an extra record, or a fault of the empty record
// (parameter 22), comes after all data records.
bool faultLeavesImageWhole(FaultKind kind, std::int32_t parameter);

// One readout's draw.
struct TransferPlan {
    std::int32_t number = 0; // from 0, in the order the readouts began
    FaultKind fault = FaultKind::None;
    std::int32_t parameter = 0; // busy count, or record number; 0 for the other kinds
    // The image the transfer serves; none when the fault keeps the transfer from starting.
    std::optional<MeasurementImage> image;
};

// One log line for a plan: "transfer <number> <fault> <complete|incomplete> <image hex or ->"
// (548 digits, high digit of each byte first).
std::string describePlan(const TransferPlan& plan);

struct AnalyzerOptions {
    std::uint32_t seed = 1;                     // values change from readout to readout
    std::optional<MeasurementImage> fixedImage; // serve exactly this image every time
    AnalyzerFaults faults;                      // ignored in the random mode
    std::optional<std::uint32_t> randomFaults;  // the random mode's seed
    double faultRate = 0.5;                     // share of readouts that draw a fault (0 to 1)
    // Served images and draws kept for inspection: the most recent this many, so that a model
    // that serves for days stays small.
    std::size_t keptTransfers = 256;
};

// Input kept while waiting for CR LF; a longer line is noise and dropped.
inline constexpr std::size_t kMaxPendingInput = 64;

// Copies share one analyzer (its state and its record of served images).
class AnalyzerModel {
  public:
    explicit AnalyzerModel(AnalyzerOptions options = {});

    // Feeds bytes received from the line; returns the bytes to send back (possibly none).
    // Safe to call from one thread while another inspects the model.
    std::vector<std::uint8_t> receive(const std::uint8_t* bytes, std::size_t count);

    // The image of the current (or, between transfers, the last) transfer; all zero before the
    // first one.
    MeasurementImage servedImage() const;
    // The images handed out by the transfers that were started, in order: the most recent
    // keptTransfers of them.
    std::vector<MeasurementImage> servedImages() const;
    std::int32_t transfersStarted() const;
    // The random mode's draws from number first on, in order, as far as they are still kept
    // (none outside that mode).
    std::vector<TransferPlan> transferPlans(std::size_t first = 0) const;

    // Thread-safe replacement of the faults.
    void setFaults(const AnalyzerFaults& faults);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kelvane::sim
