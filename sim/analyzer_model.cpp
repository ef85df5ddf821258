#include "sim/analyzer_model.h"

#include "protocol/commands.h"
#include "protocol/group_records.h"
#include "protocol/line_record.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kelvane::sim {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

// The data records of a transfer of the image.
std::vector<RecordSlice> imageRecordSlices() {
    std::vector<RecordSlice> slices;
    for (const RecordSlice slice : GroupRecords(kImageGroupTable.data())) {
        slices.push_back(slice);
    }
    return slices;
}

std::vector<std::uint8_t> encodeRecord(std::uint16_t sequence, const std::uint8_t* data,
                                       std::int32_t count) {
    std::vector<std::uint8_t> line(kMaxRecordLength);
    const std::int32_t length = encodeLineRecord(sequence, data, count, line.data());
    line.resize(static_cast<std::size_t>(std::max(length, 0)));
    return line;
}

enum class TransferPhase : std::uint8_t { Idle, Running, Finished };

// splitmix64: small, good enough to vary values, the same on every platform.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high).
    double between(double low, double high) {
        return low + (high - low) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }
    // Uniform in [0, count).
    std::int32_t below(std::int32_t count) {
        return static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(count));
    }
};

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

bool faultKeepsTransferFromStarting(FaultKind kind) {
    return kind == FaultKind::BusyLong || kind == FaultKind::NoEchoTransfer ||
           kind == FaultKind::WrongEchoTransfer;
}

} // namespace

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

bool faultLeavesImageWhole(FaultKind kind) {
    switch (kind) {
    case FaultKind::None:
    case FaultKind::BusyShort:
    case FaultKind::NoEchoStop:
    case FaultKind::WrongEchoStop:
    case FaultKind::ExtraRecord:
        return true;
    default:
        return false;
    }
}

std::string describePlan(const TransferPlan& plan) {
    std::string text = "transfer " + std::to_string(plan.number) + " " +
                       faultName(plan.fault, plan.parameter) + " " +
                       (faultLeavesImageWhole(plan.fault) ? "complete " : "incomplete ");
    if (!plan.image) {
        return text + "-";
    }
    return text + imageToHex(*plan.image);
}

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
    std::vector<MeasurementImage> served;

    // Random mode.
    Random faultRandom{0};
    std::vector<TransferPlan> plans;
    AnalyzerFaults planFaults; // the current plan's faults
    bool busyUntilNextReadout = false;
    bool planAwaitsTransfer = false; // drawn, and its ESC M has not had its answer yet
    std::uint8_t lastLetter = 0;     // of the last command answered or answered busy

    const AnalyzerFaults& activeFaults() const {
        return options.randomFaults ? planFaults : options.faults;
    }
    MeasurementImage nextImage() const {
        const auto readoutNumber = static_cast<std::uint32_t>(served.size());
        return options.fixedImage ? *options.fixedImage
                                  : makeRealisticImage(options.seed, readoutNumber);
    }
    void drawPlan();
    std::vector<std::uint8_t> answer(const std::uint8_t* command);
    std::vector<std::uint8_t> nextLine();
    void startTransfer();
};

void AnalyzerModel::State::drawPlan() {
    TransferPlan plan;
    plan.number = static_cast<std::int32_t>(plans.size());
    if (faultRandom.between(0.0, 1.0) < options.faultRate) {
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
}

void AnalyzerModel::State::startTransfer() {
    current = options.randomFaults && plans.back().image ? *plans.back().image : nextImage();
    served.push_back(current);
    phase = TransferPhase::Running;
    nextRecord = 0;
    extraRecordSent = false;
}

std::vector<std::uint8_t> AnalyzerModel::State::nextLine() {
    const AnalyzerFaults& faults = activeFaults();
    if (phase != TransferPhase::Running) {
        const auto sequence =
            static_cast<std::uint16_t>(phase == TransferPhase::Idle ? 0 : nextRecord);
        return encodeRecord(sequence, nullptr, 0);
    }
    const std::int32_t record = nextRecord;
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
        std::uint8_t& check = line[line.size() - 3];
        const std::int32_t value = hexDigitValue(check);
        check = static_cast<std::uint8_t>(hexDigitOf(static_cast<std::uint32_t>(value + 1)));
    }
    if (phase == TransferPhase::Running) {
        ++nextRecord;
    }
    return line;
}

std::vector<std::uint8_t> AnalyzerModel::State::answer(const std::uint8_t* command) {
    const std::uint8_t letter = command[1];
    if (letter != stopCommand[1] && letter != transferCommand[1] && letter != nextLineCommand[1]) {
        return {};
    }
    if (options.randomFaults) {
        const bool readoutBegins = letter == stopCommand[1] && lastLetter != stopCommand[1];
        const bool transferWithoutDraw = letter == transferCommand[1] && !planAwaitsTransfer;
        if (readoutBegins || transferWithoutDraw) {
            drawPlan();
        }
        lastLetter = letter;
        if (letter == transferCommand[1] && plans.back().fault == FaultKind::BusyLong) {
            busyUntilNextReadout = true;
        }
    }
    const AnalyzerFaults& faults = activeFaults();
    if (faults.busyForever || busyUntilNextReadout || busyAnswered < faults.busyReplies) {
        ++busyAnswered;
        return {busyReply.begin(), busyReply.end()};
    }
    busyAnswered = 0;
    const std::vector<std::uint8_t> echo(command, command + 4);
    const std::vector<std::uint8_t> wrongEcho{kEsc, static_cast<std::uint8_t>(letter | 0x20), kCr,
                                              kLf};
    if (letter == stopCommand[1]) {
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
        state_->faultRandom.state =
            0x46415554ull ^ (std::uint64_t{*state_->options.randomFaults} << 24);
    }
}

std::vector<std::uint8_t> AnalyzerModel::receive(const std::uint8_t* bytes, std::size_t count) {
    State& state = *state_;
    const std::lock_guard lock(state.mutex);
    std::vector<std::uint8_t> reply;
    for (std::size_t i = 0; i < count; ++i) {
        state.pending.push_back(bytes[i]);
        const std::size_t size = state.pending.size();
        if (size >= 2 && state.pending[size - 2] == kCr && state.pending[size - 1] == kLf) {
            // A command is ESC, a letter, CR LF; anything before its ESC is noise.
            if (size >= 4 && state.pending[size - 4] == kEsc) {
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

MeasurementImage AnalyzerModel::servedImage() const {
    const std::lock_guard lock(state_->mutex);
    return state_->current;
}

std::vector<MeasurementImage> AnalyzerModel::servedImages() const {
    const std::lock_guard lock(state_->mutex);
    return state_->served;
}

std::int32_t AnalyzerModel::transfersStarted() const {
    const std::lock_guard lock(state_->mutex);
    return static_cast<std::int32_t>(state_->served.size());
}

std::vector<TransferPlan> AnalyzerModel::transferPlans(std::size_t first) const {
    const std::lock_guard lock(state_->mutex);
    const std::vector<TransferPlan>& plans = state_->plans;
    if (first >= plans.size()) {
        return {};
    }
    return {plans.begin() + static_cast<std::ptrdiff_t>(first), plans.end()};
}

AnalyzerFaults& AnalyzerModel::faults() {
    return state_->options.faults;
}

void AnalyzerModel::setFaults(const AnalyzerFaults& faults) {
    const std::lock_guard lock(state_->mutex);
    state_->options.faults = faults;
}

// ---- realistic values ----

namespace {

void putInt16(MeasurementImage& image, std::int32_t offset, std::int32_t value) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    image[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(bits & 0xFF);
    image[static_cast<std::size_t>(offset) + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// The smallest exponent (at least -4) whose mantissa fits 16 bits: most digits kept.
std::int32_t scaledExponent(double value) {
    std::int32_t exponent = -4;
    while (std::fabs(std::round(value / std::pow(10.0, exponent))) > 32767.0) {
        ++exponent;
    }
    return exponent;
}

void putScaled(MeasurementImage& image, std::int32_t offset, double value) {
    const std::int32_t exponent = scaledExponent(value);
    putInt16(image, offset,
             static_cast<std::int32_t>(std::lround(value / std::pow(10.0, exponent))));
    image[static_cast<std::size_t>(offset) + 2] =
        static_cast<std::uint8_t>(static_cast<std::int8_t>(exponent));
}

void putFixed(MeasurementImage& image, std::int32_t offset, double value, std::int32_t exponent) {
    putInt16(image, offset,
             static_cast<std::int32_t>(std::lround(value / std::pow(10.0, exponent))));
}

void putEnergy(MeasurementImage& image, std::int32_t offset, double kilowattHours) {
    constexpr std::int32_t exponent = -3; // Wh resolution
    auto count = static_cast<std::uint64_t>(std::llround(kilowattHours * 1000.0));
    for (std::int32_t i = 0; i < 8; ++i) {
        image[static_cast<std::size_t>(offset + i)] = static_cast<std::uint8_t>(count & 0xFF);
        count >>= 8;
    }
    image[static_cast<std::size_t>(offset) + 8] =
        static_cast<std::uint8_t>(static_cast<std::int8_t>(exponent));
}

std::int32_t at(ItemCode code) {
    return itemOffset(code).value_or(0);
}

} // namespace

MeasurementImage makeRealisticImage(std::uint32_t seed, std::uint32_t readoutNumber) {
    // The installation: fixed by the seed.
    Random site{0x4B454C56ull ^ (static_cast<std::uint64_t>(seed) << 20)};
    // This readout: seed and readout number together.
    Random now{(static_cast<std::uint64_t>(seed) << 32) ^ readoutNumber ^ 0x5EEDull};

    MeasurementImage image{};
    putFixed(image, at(0x1C), 50.0 + now.between(-0.05, 0.05), -2);

    double voltage[3], current[3], factor[3], active[3], apparent[3], reactive[3];
    const double meanDrift = now.between(0.97, 0.995); // the mean lags a rising load
    for (int phase = 0; phase < 3; ++phase) {
        voltage[phase] = site.between(228.0, 232.0) + now.between(-1.5, 1.5);
        current[phase] = site.between(2.0, 6.0) * now.between(0.9, 1.1);
        factor[phase] = site.between(0.935, 0.965) + now.between(-0.01, 0.01);
        apparent[phase] = voltage[phase] * current[phase];
        active[phase] = apparent[phase] * factor[phase];
        reactive[phase] =
            std::sqrt(apparent[phase] * apparent[phase] - active[phase] * active[phase]);
    }
    const auto sum = [](const double(&values)[3]) { return values[0] + values[1] + values[2]; };
    const double activeSum = sum(active), apparentSum = sum(apparent), reactiveSum = sum(reactive);

    for (int phase = 0; phase < 3; ++phase) {
        const auto channel = static_cast<ItemCode>(phase);
        putScaled(image, at(0x20 | channel), current[phase]);
        putScaled(image, at(0x30 | channel), voltage[phase]);
        putFixed(image, at(0x80 | channel), factor[phase], -3);
        putFixed(image, at(0x84 | channel), factor[phase] * now.between(0.995, 1.0), -3);
        putScaled(image, at(0x94 | channel), reactive[phase] / active[phase]);
    }
    putScaled(image, at(0x23), sum(current));
    putScaled(image, at(0x33), sum(voltage) / 3.0);
    putFixed(image, at(0x83), activeSum / apparentSum, -3);
    putFixed(image, at(0x87), activeSum / apparentSum * now.between(0.995, 1.0), -3);
    putScaled(image, at(0x97), reactiveSum / activeSum);
    putScaled(image, at(0x2C), now.between(0.1, 0.6)); // neutral conductor: small imbalance

    // Line-to-line voltages: three mantissas and a shared exponent.
    const std::int32_t lineToLine = at(0x3C);
    for (int pair = 0; pair < 3; ++pair) {
        const double volts = (voltage[pair] + voltage[(pair + 1) % 3]) / 2.0 * std::sqrt(3.0);
        putInt16(image, lineToLine + 2 * pair,
                 static_cast<std::int32_t>(std::lround(volts * 10.0)));
    }
    image[static_cast<std::size_t>(lineToLine) + 6] = static_cast<std::uint8_t>(-1);

    // Powers: instantaneous, mean a little below, peak 5 to 20 % above both.
    struct PowerQuantity {
        std::uint8_t quantity;
        const double* phases;
        double total;
    };
    const PowerQuantity powers[] = {
        {0x40, active, activeSum}, {0x50, apparent, apparentSum}, {0x60, reactive, reactiveSum}};
    for (const PowerQuantity& power : powers) {
        for (int channel = 0; channel < 4; ++channel) {
            const double instantaneous = channel < 3 ? power.phases[channel] : power.total;
            const double mean = instantaneous * meanDrift;
            const double peak = std::max(instantaneous, mean) * now.between(1.05, 1.2);
            putScaled(image, at(static_cast<ItemCode>(power.quantity | channel)), instantaneous);
            putScaled(image, at(static_cast<ItemCode>(power.quantity | 0x04 | channel)), mean);
            putScaled(image, at(static_cast<ItemCode>(power.quantity | 0x08 | channel)), peak);
        }
    }

    // Harmonic distortion in percent.
    for (int channel = 0; channel < 4; ++channel) {
        const double distortion = site.between(1.5, 4.0) + now.between(-0.3, 0.3);
        putFixed(image, at(static_cast<ItemCode>(0x70 | channel)), distortion, -2);
        putFixed(image, at(static_cast<ItemCode>(0x74 | channel)), distortion * 0.98, -2);
        putFixed(image, at(static_cast<ItemCode>(0x78 | channel)), distortion * 1.3, -2);
    }

    // Energies: a meter reading that grows by about a minute's worth per readout.
    double activeEnergyTotal = 0.0, reactiveEnergyTotal = 0.0;
    for (int phase = 0; phase < 3; ++phase) {
        const double base = site.between(1000.0, 20000.0);
        const double activeEnergy = base + readoutNumber * active[phase] / 60000.0;
        const double reactiveEnergy = base * 0.3 + readoutNumber * reactive[phase] / 60000.0;
        putEnergy(image, at(static_cast<ItemCode>(0xA4 | phase)), activeEnergy);
        putEnergy(image, at(static_cast<ItemCode>(0xC4 | phase)), reactiveEnergy);
        activeEnergyTotal += activeEnergy;
        reactiveEnergyTotal += reactiveEnergy;
    }
    putEnergy(image, at(0xA7), activeEnergyTotal);
    putEnergy(image, at(0xC7), reactiveEnergyTotal);

    // Aux channel: a 4-20 mA input and its extra item, the sensor supply voltage.
    putScaled(image, at(0xD3), site.between(8.0, 16.0) + now.between(-0.2, 0.2));
    putScaled(image, at(0xDC), 24.0 + now.between(-0.1, 0.1));
    return image;
}

} // namespace kelvane::sim
