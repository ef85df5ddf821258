/*
 * Simulates the analyzer's end of the serial protocol, with faults on request. receive frames
 * incoming bytes into commands and passes each to State::answer, which gives a busy reply, an
 * echo, a data record or silence. A transfer command makes startTransfer fix the image to send,
 * and each next-line command then fetches one record of it through nextLine, up to an empty
 * closing record. Faults come from the options or, in random mode, from a plan that drawPlan makes
 * for each readout. The public methods lock one mutex around the shared state, so a test can
 * inspect or change the model while another thread feeds it.
 */
#include "sim/analyzer_model.h"

#include "measurement/hex_digits.h"
#include "protocol/commands.h"
#include "protocol/group_records.h"
#include "protocol/line_record.h"
#include "sim/random.h"
#include "sim/realistic_image.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kelvane::sim {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

// The data records of a transfer of the image.
std::vector<RecordSlice> imageRecordSlices() {
    // A slice's position here becomes its record's sequence number in nextLine, and the vector's
    // size is the number of the closing record, so the table's order must be kept.
    std::vector<RecordSlice> slices;
    for (const RecordSlice slice : GroupRecords(kImageGroupTable.data())) {
        slices.push_back(slice);
    }
    return slices;
}

// Encodes into a buffer of the longest record and cuts it to the length reported; a negative
// length gives an empty line. A null data pointer with count 0 makes the empty record that closes
// a transfer.
std::vector<std::uint8_t> encodeRecord(std::uint16_t sequence, const std::uint8_t* data,
                                       std::int32_t count) {
    std::vector<std::uint8_t> line(kMaxRecordLength);
    const std::int32_t length = encodeLineRecord(sequence, data, count, line.data());
    line.resize(static_cast<std::size_t>(std::max(length, 0)));
    return line;
}

// Idle lasts until the first transfer starts. Running ends with the closing record or a stop
// command, and Finished holds until the next transfer.
enum class TransferPhase : std::uint8_t { Idle, Running, Finished };

// Upper bound of the busy replies that a drawn BusyShort gives before each command is answered.
constexpr std::int32_t kLongestShortBusy = 3;

// Random-mode faults as the fixed faults of one readout. BusyLong is not among them: it spares
// ESC A and is handled where the busy replies are.
AnalyzerFaults faultsOfPlan(const TransferPlan& plan) {
    AnalyzerFaults faults;
    switch (plan.fault) {
    case FaultKind::BusyShort:
        faults.busyReplies = plan.parameter;
        break;
    case FaultKind::BadCheckDigit:
        faults.badCheckDigitRecord = plan.parameter;
        break;
    case FaultKind::NoEchoStop:
        faults.noEchoStop = true;
        break;
    case FaultKind::WrongEchoStop:
        faults.wrongEchoStop = true;
        break;
    case FaultKind::NoEchoTransfer:
        faults.noEchoTransfer = true;
        break;
    case FaultKind::WrongEchoTransfer:
        faults.wrongEchoTransfer = true;
        break;
    case FaultKind::Silence:
        faults.silentFromRecord = plan.parameter;
        break;
    case FaultKind::Garbage:
        faults.garbageRecord = plan.parameter;
        break;
    case FaultKind::ExtraRecord:
        faults.extraDataRecord = true;
        break;
    case FaultKind::None:
    case FaultKind::BusyLong:
        break;
    }
    return faults;
}

// Must name exactly the kinds for which answer returns before startTransfer. drawPlan leaves the
// image out for these, so a kind missing here would log an image that was never served.
bool faultKeepsTransferFromStarting(FaultKind kind) {
    return kind == FaultKind::BusyLong || kind == FaultKind::NoEchoTransfer ||
           kind == FaultKind::WrongEchoTransfer;
}

} // namespace

// The parameter appears only for kinds that use it: BusyShort with 2 gives "busy-2", while
// BusyLong gives "busy-long" whatever the parameter.
std::string faultName(FaultKind kind, std::int32_t parameter) {
    const std::string number = std::to_string(parameter);
    switch (kind) {
    case FaultKind::None:
        return "none";
    case FaultKind::BusyShort:
        return "busy-" + number;
    case FaultKind::BusyLong:
        return "busy-long";
    case FaultKind::BadCheckDigit:
        return "bad-check-record-" + number;
    case FaultKind::NoEchoStop:
        return "no-echo-stop";
    case FaultKind::WrongEchoStop:
        return "wrong-echo-stop";
    case FaultKind::NoEchoTransfer:
        return "no-echo-transfer";
    case FaultKind::WrongEchoTransfer:
        return "wrong-echo-transfer";
    case FaultKind::Silence:
        return "silent-from-record-" + number;
    case FaultKind::Garbage:
        return "garbage-record-" + number;
    case FaultKind::ExtraRecord:
        return "extra-record";
    }
    return "unknown";
}

// Tells whether the host can still receive every data record under this fault. An extra record
// counts as whole, because it comes after all the real ones.
bool faultLeavesImageWhole(FaultKind kind, std::int32_t parameter) {
    switch (kind) {
    case FaultKind::None:
    case FaultKind::BusyShort:
    case FaultKind::NoEchoStop:
    case FaultKind::WrongEchoStop:
    case FaultKind::ExtraRecord:
        return true;
    case FaultKind::BadCheckDigit:
    case FaultKind::Silence:
    case FaultKind::Garbage:
        // Records count from 0, so a parameter equal to the slice count hits only the closing
        // record. With 5 slices, 4 spoils the last data record and 5 leaves all the data intact.
        return parameter >= static_cast<std::int32_t>(imageRecordSlices().size());
    default:
        return false;
    }
}

// One line per plan: number, fault, completeness, then the image in hex or "-" if no transfer can
// start. Plan 4 with BusyLong reads "transfer 4 busy-long incomplete -".
std::string describePlan(const TransferPlan& plan) {
    std::string text = "transfer " + std::to_string(plan.number) + " " +
                       faultName(plan.fault, plan.parameter) + " " +
                       (faultLeavesImageWhole(plan.fault, plan.parameter) ? "complete " : "incomplete ");
    if (!plan.image) {
        return text + "-";
    }
    return text + imageToHex(*plan.image);
}

// Everything the mutex guards. The member functions here do not lock; they rely on the caller
// holding the mutex, and locking it again inside them would deadlock.
struct AnalyzerModel::State {
    mutable std::mutex mutex;
    AnalyzerOptions options;
    std::vector<RecordSlice> slices = imageRecordSlices();
    std::vector<std::uint8_t> pending; // input not yet framed by CR LF
    std::int32_t busyAnswered = 0;     // busy replies given to the command now being repeated
    TransferPhase phase = TransferPhase::Idle;
    std::int32_t nextRecord = 0; // data records handed out in this transfer
    bool extraRecordSent = false;
    MeasurementImage current{};
    std::deque<MeasurementImage> served; // the most recent keptTransfers
    std::uint32_t transfers = 0;         // started in all

    // Random mode.
    Random faultRandom{0};
    std::deque<TransferPlan> plans; // the most recent keptTransfers
    std::int32_t plansDrawn = 0;
    AnalyzerFaults planFaults; // the current plan's faults
    bool busyUntilNextReadout = false;
    bool planAwaitsTransfer = false; // drawn, and its ESC M has not had its answer yet
    std::uint8_t lastLetter = 0;     // of the last command answered or answered busy

    const AnalyzerFaults& activeFaults() const {
        return options.randomFaults ? planFaults : options.faults;
    }
    // Numbers the image by the transfers started so far, the first being 0. A plan whose transfer
    // never starts uses up no number, so the next plan gets the same one.
    MeasurementImage nextImage() const {
        const std::uint32_t readoutNumber = transfers;
        return options.fixedImage ? *options.fixedImage
                                  : makeRealisticImage(options.seed, readoutNumber);
    }
    void drawPlan();
    std::vector<std::uint8_t> answer(const std::uint8_t* command);
    std::vector<std::uint8_t> nextLine();
    void startTransfer();
};

// Starts a new readout in random mode: picks its fault, fixes its image in advance and clears the
// busy state left by the previous one. The draws come from one random stream, so adding, removing
// or reordering one changes all later plans for the same seed.
void AnalyzerModel::State::drawPlan() {
    TransferPlan plan;
    plan.number = plansDrawn++;
    if (faultRandom.between(0.0, 1.0) < options.faultRate) {
        // Adding 1 skips the value 0, so a readout chosen to fail gets a real fault. The
        // enumerators' order decides which fault a given draw means.
        plan.fault = static_cast<FaultKind>(1 + faultRandom.below(kFaultKindCount - 1));
        switch (plan.fault) {
        case FaultKind::BusyShort:
            plan.parameter = 1 + faultRandom.below(kLongestShortBusy);
            break;
        case FaultKind::BadCheckDigit:
        case FaultKind::Silence:
        case FaultKind::Garbage:
            // Any data record or the empty one that ends the transfer.
            plan.parameter = faultRandom.below(static_cast<std::int32_t>(slices.size()) + 1);
            break;
        default:
            break;
        }
    }
    if (!faultKeepsTransferFromStarting(plan.fault)) {
        plan.image = nextImage();
    }
    planFaults = faultsOfPlan(plan);
    busyUntilNextReadout = false;
    busyAnswered = 0;
    planAwaitsTransfer = true;
    plans.push_back(std::move(plan));
    // At least one plan stays even if keptTransfers is 0, because answer and startTransfer read
    // plans.back().
    if (plans.size() > std::max<std::size_t>(options.keptTransfers, 1)) {
        plans.pop_front();
    }
}

// Uses the image already logged in the plan, so the log and the bytes sent agree. The image must
// be taken before transfers is incremented, since nextImage numbers it by that count.
void AnalyzerModel::State::startTransfer() {
    current = options.randomFaults && plans.back().image ? *plans.back().image : nextImage();
    served.push_back(current);
    ++transfers;
    if (served.size() > std::max<std::size_t>(options.keptTransfers, 1)) {
        served.pop_front();
    }
    phase = TransferPhase::Running;
    nextRecord = 0;
    extraRecordSent = false;
}

// Gives the record for one next-line command and moves on, so a spoiled record is not sent again:
// the next request gets the following one.
std::vector<std::uint8_t> AnalyzerModel::State::nextLine() {
    const AnalyzerFaults& faults = activeFaults();
    // Outside a transfer the reply is an empty record: number 0 before any transfer, afterwards
    // the number where the last one ended. This path skips the record faults, so a spoiled closing
    // record comes out well formed when asked for again.
    if (phase != TransferPhase::Running) {
        const auto sequence =
            static_cast<std::uint16_t>(phase == TransferPhase::Idle ? 0 : nextRecord);
        return encodeRecord(sequence, nullptr, 0);
    }
    const std::int32_t record = nextRecord;
    // A negative setting turns silence off. nextRecord does not advance here, so the silence lasts
    // until a stop command or a new transfer.
    if (faults.silentFromRecord >= 0 && record >= faults.silentFromRecord) {
        return {};
    }
    const auto sequence = static_cast<std::uint16_t>(record);
    const auto recordCount = static_cast<std::int32_t>(slices.size());
    std::vector<std::uint8_t> line;
    if (record < recordCount) {
        const RecordSlice slice = slices[static_cast<std::size_t>(record)];
        line = encodeRecord(sequence, current.data() + slice.offset, slice.length);
    } else if (faults.extraDataRecord && !extraRecordSent) {
        // A record the group table has no room for: the last group's bytes once more.
        const RecordSlice slice = slices.back();
        line = encodeRecord(sequence, current.data() + slice.offset, slice.length);
        extraRecordSent = true;
    } else {
        line = encodeRecord(sequence, nullptr, 0);
        phase = TransferPhase::Finished;
    }
    if (record == faults.garbageRecord) {
        // Same length, no record: '?' for the colon, then 'x' up to CR LF.
        std::fill(line.begin(), line.end() - 2, static_cast<std::uint8_t>('x'));
        line[0] = '?';
    } else if (record == faults.badCheckDigitRecord && line.size() >= 3) {
        // The check digit is the last character before CR LF. Raising it by one, such as '4' to
        // '5', makes the check fail while length and data stay right.
        std::uint8_t& check = line[line.size() - 3];
        const std::int32_t value = hexDigitValue(check);
        check = static_cast<std::uint8_t>(hexDigitOf(static_cast<std::uint32_t>(value + 1)));
    }
    // The closing record has already set Finished, so its number stays for repeats. With 5 slices
    // it is 5 each time, or 6 when an extra record took number 5.
    if (phase == TransferPhase::Running) {
        ++nextRecord;
    }
    return line;
}

// Takes the four bytes of a framed command; an empty result means the analyzer stays silent.
// Unknown letters return before they can touch the plan, the busy count or lastLetter.
std::vector<std::uint8_t> AnalyzerModel::State::answer(const std::uint8_t* command) {
    const std::uint8_t letter = command[1];
    if (letter != stopCommand[1] && letter != transferCommand[1] && letter != nextLineCommand[1]) {
        return {};
    }
    if (options.randomFaults) {
        // Only the first of several stop commands in a row begins a readout, so a host that
        // repeats an unanswered stop keeps its plan. A transfer command draws one only if the
        // current plan's transfer was already answered; busy replies do not count as an answer.
        const bool readoutBegins = letter == stopCommand[1] && lastLetter != stopCommand[1];
        const bool transferWithoutDraw = letter == transferCommand[1] && !planAwaitsTransfer;
        if (readoutBegins || transferWithoutDraw) {
            drawPlan();
        }
        lastLetter = letter;
        // Set before the busy check below, so that the first transfer command is already refused.
        // A transfer command always finds a plan here, because one was drawn above if none was
        // waiting.
        if (letter == transferCommand[1] && plans.back().fault == FaultKind::BusyLong) {
            busyUntilNextReadout = true;
        }
    }
    const AnalyzerFaults& faults = activeFaults();
    // The count restarts after each real answer, so with busyReplies 2 every command gets two busy
    // replies and is answered on the third try.
    if (faults.busyForever || busyUntilNextReadout || busyAnswered < faults.busyReplies) {
        ++busyAnswered;
        return {busyReply.begin(), busyReply.end()};
    }
    busyAnswered = 0;
    const std::vector<std::uint8_t> echo(command, command + 4);
    // Setting bit 0x20 turns the capital into its small letter, 'A' (0x41) into 'a' (0x61). Length
    // and line end stay right, so only a comparison of the letter shows the error.
    const std::vector<std::uint8_t> wrongEcho{kEsc, static_cast<std::uint8_t>(letter | 0x20), kCr,
                                              kLf};
    if (letter == stopCommand[1]) {
        // The stop takes effect even when its echo is then withheld or wrong.
        if (phase == TransferPhase::Running) {
            phase = TransferPhase::Finished;
        }
        if (faults.noEchoStop) {
            return {};
        }
        return faults.wrongEchoStop ? wrongEcho : echo;
    }
    if (letter == transferCommand[1]) {
        planAwaitsTransfer = false;
        if (faults.noEchoTransfer) {
            return {};
        }
        if (faults.wrongEchoTransfer) {
            return wrongEcho;
        }
        startTransfer();
        return echo;
    }
    return nextLine();
}

AnalyzerModel::AnalyzerModel(AnalyzerOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (state_->options.randomFaults) {
        // Faults have their own seed, apart from options.seed for the images. Widening before the
        // shift keeps the upper bits of a narrower seed.
        state_->faultRandom.state =
            0x46415554ull ^ (std::uint64_t{*state_->options.randomFaults} << 24);
    }
}

// Returns the replies to all commands completed by these bytes, joined in order.
std::vector<std::uint8_t> AnalyzerModel::receive(const std::uint8_t* bytes, std::size_t count) {
    State& state = *state_;
    const std::lock_guard lock(state.mutex);
    std::vector<std::uint8_t> reply;
    for (std::size_t i = 0; i < count; ++i) {
        // Input stays here between calls, so a command may arrive split at any byte.
        state.pending.push_back(bytes[i]);
        const std::size_t size = state.pending.size();
        if (size >= 2 && state.pending[size - 2] == kCr && state.pending[size - 1] == kLf) {
            // A command is ESC, a letter, CR LF; anything before its ESC is noise.
            if (size >= 4 && state.pending[size - 4] == kEsc) {
                // The pointer leads into pending, so answer must not change that buffer; it is
                // cleared only afterwards.
                const std::vector<std::uint8_t> answer = state.answer(&state.pending[size - 4]);
                reply.insert(reply.end(), answer.begin(), answer.end());
            }
            state.pending.clear();
        } else if (size > kMaxPendingInput) {
            // Keep what could still be the start of a command.
            state.pending.erase(state.pending.begin(),
                                state.pending.end() - static_cast<std::ptrdiff_t>(3));
        }
    }
    return reply;
}

// The image of the latest transfer started, even if it was cut short; before the first, the
// value-initialized image.
MeasurementImage AnalyzerModel::servedImage() const {
    const std::lock_guard lock(state_->mutex);
    return state_->current;
}

// Oldest first, and limited by keptTransfers, unlike the count from transfersStarted.
std::vector<MeasurementImage> AnalyzerModel::servedImages() const {
    const std::lock_guard lock(state_->mutex);
    return {state_->served.begin(), state_->served.end()};
}

std::int32_t AnalyzerModel::transfersStarted() const {
    const std::lock_guard lock(state_->mutex);
    return static_cast<std::int32_t>(state_->transfers);
}

// Plans numbered first or higher that are still kept. With two kept out of 0 to 4, asking from 1
// returns only 3 and 4.
std::vector<TransferPlan> AnalyzerModel::transferPlans(std::size_t first) const {
    const std::lock_guard lock(state_->mutex);
    std::vector<TransferPlan> plans;
    for (const TransferPlan& plan : state_->plans) {
        if (plan.number >= 0 && static_cast<std::size_t>(plan.number) >= first) {
            plans.push_back(plan);
        }
    }
    return plans;
}

// Applies from the next command, even in the middle of a transfer. In random mode it has no
// effect, as activeFaults then uses the plan's faults.
void AnalyzerModel::setFaults(const AnalyzerFaults& faults) {
    const std::lock_guard lock(state_->mutex);
    state_->options.faults = faults;
}

} // namespace kelvane::sim
