/*
 * Builds a measurement image of plausible electrical values that agree with one another,
 * repeatable for the same seed and readout number. Two random streams feed it: one depends on the
 * seed alone and sets the levels that hold from readout to readout, the other adds the variation
 * of a single readout. Powers and their ratios are computed from the drawn voltages, currents and
 * power factors, so they stay consistent. Small helpers then encode each value at the offset its
 * item code maps to. The order of draws matters: one inserted in a stream changes every later draw
 * of that stream.
 */
#include "sim/realistic_image.h"

#include "sim/random.h"

#include <algorithm>
#include <cmath>

namespace kelvane::sim {

namespace {

// Little-endian two's complement: -2 is stored as FE FF. The narrowing cast does not clamp, so
// callers must keep value within 16 bits.
void putInt16(MeasurementImage& image, std::int32_t offset, std::int32_t value) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    image[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(bits & 0xFF);
    image[static_cast<std::size_t>(offset) + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// The smallest exponent (at least -4) whose mantissa fits 16 bits: most digits kept.
std::int32_t scaledExponent(double value) {
    // For 230.0 the mantissa would be 2300000 at -4 and 230000 at -3; 23000 at -2 is the first
    // that fits. Zero stays at -4.
    std::int32_t exponent = -4;
    while (std::fabs(std::round(value / std::pow(10.0, exponent))) > 32767.0) {
        ++exponent;
    }
    return exponent;
}

// Takes three bytes, the mantissa and then its signed exponent.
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

// Takes nine bytes: a 64-bit count, low byte first, then the exponent. 1234.567 kWh is the count
// 1234567, stored as 87 D6 12 and five zero bytes.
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

// Pass only codes that itemOffset knows: for others the fallback sends the write to the start of
// the image.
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
        // Stays between 0.925 and 0.975, which keeps the root below real and active power above
        // zero for the later division. With 230 V, 4 A and 0.95: 920 VA, 874 W and about 287 var.
        factor[phase] = site.between(0.935, 0.965) + now.between(-0.01, 0.01);
        apparent[phase] = voltage[phase] * current[phase];
        active[phase] = apparent[phase] * factor[phase];
        reactive[phase] =
            std::sqrt(apparent[phase] * apparent[phase] - active[phase] * active[phase]);
    }
    const auto sum = [](const double(&values)[3]) { return values[0] + values[1] + values[2]; };
    const double activeSum = sum(active), apparentSum = sum(apparent), reactiveSum = sum(reactive);

    for (int phase = 0; phase < 3; ++phase) {
        // The low two bits of an item code pick the channel: 0 to 2 are the phases, 3 is the total
        // or average.
        const auto channel = static_cast<ItemCode>(phase);
        putScaled(image, at(0x20 | channel), current[phase]);
        putScaled(image, at(0x30 | channel), voltage[phase]);
        putFixed(image, at(0x80 | channel), factor[phase], -3);
        putFixed(image, at(0x84 | channel), factor[phase] * now.between(0.995, 1.0), -3);
        putScaled(image, at(0x94 | channel), reactive[phase] / active[phase]);
    }
    putScaled(image, at(0x23), sum(current));
    putScaled(image, at(0x33), sum(voltage) / 3.0);
    // Weighted by power, as a ratio of sums, not the average of the three factors.
    putFixed(image, at(0x83), activeSum / apparentSum, -3);
    putFixed(image, at(0x87), activeSum / apparentSum * now.between(0.995, 1.0), -3);
    putScaled(image, at(0x97), reactiveSum / activeSum);
    putScaled(image, at(0x2C), now.between(0.1, 0.6)); // neutral conductor: small imbalance

    // Line-to-line voltages: three mantissas and a shared exponent.
    const std::int32_t lineToLine = at(0x3C);
    for (int pair = 0; pair < 3; ++pair) {
        // Exact for equal voltages 120 degrees apart: 230 V gives 398.4 V, stored as 3984. The
        // modulo pairs the last phase with the first.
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
            // The phase arrays hold three elements, so channel 3 must take the total instead.
            const double instantaneous = channel < 3 ? power.phases[channel] : power.total;
            const double mean = instantaneous * meanDrift;
            const double peak = std::max(instantaneous, mean) * now.between(1.05, 1.2);
            putScaled(image, at(static_cast<ItemCode>(power.quantity | channel)), instantaneous);
            // Bits 0x04 and 0x08 select mean and peak: the mean active power of phase index 2 goes
            // to 0x46.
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
        // Watts over one minute, divided by 60000, are kilowatt-hours: 1200 W adds 0.02 per
        // readout number.
        const double activeEnergy = base + readoutNumber * active[phase] / 60000.0;
        const double reactiveEnergy = base * 0.3 + readoutNumber * reactive[phase] / 60000.0;
        putEnergy(image, at(static_cast<ItemCode>(0xA4 | phase)), activeEnergy);
        putEnergy(image, at(static_cast<ItemCode>(0xC4 | phase)), reactiveEnergy);
        activeEnergyTotal += activeEnergy;
        reactiveEnergyTotal += reactiveEnergy;
    }
    // Summed before rounding, so it can differ by 1 Wh from the sum of the stored phases.
    putEnergy(image, at(0xA7), activeEnergyTotal);
    putEnergy(image, at(0xC7), reactiveEnergyTotal);

    // Aux channel: a 4-20 mA input and its extra item, the sensor supply voltage.
    putScaled(image, at(0xD3), site.between(8.0, 16.0) + now.between(-0.2, 0.2));
    putScaled(image, at(0xDC), 24.0 + now.between(-0.1, 0.1));
    return image;
}

} // namespace kelvane::sim
