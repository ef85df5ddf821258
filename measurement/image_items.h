// The items of the image as the machine formats, the metrics and the publishers name them: each
// item's name, unit, coding and place, and its value as the exact decimal the analyzer sent.
#pragma once

#include "measurement/measurement_image.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

enum class ItemCoding : std::uint8_t { Scaled, FixedPoint, Raw };

struct ImageItem {
    ItemCode code;
    std::string name;      // such as "voltage_l1", "active_power_peak_sum", "line_voltages"
    std::string_view unit; // empty for ratios and for raw items
    ItemCoding coding;
    std::int8_t exponent; // of FixedPoint items
    std::int32_t offset;
    std::int32_t size;
    // Items of a known quantity and coding (not the raw items, not aux) are the ones exported
    // as measurements: quantity ("voltage"), phase ("l1", "l2", "l3", "sum", "n"; empty for
    // frequency) and stat ("inst", "mean", "peak"; empty where the quantity has one kind).
    bool measured;
    std::string_view quantity;
    std::string_view phase;
    std::string_view stat;
};

// The channels of a phase quantity without the neutral: phases 1-3 and the sum, as the item
// names, labels and energy counters spell them.
inline constexpr std::array<std::string_view, 4> kPhaseChannels = {"l1", "l2", "l3", "sum"};
// One value per channel, in the order of kPhaseChannels (the energy counters, in J or Wh).
using PhaseValues = std::array<double, kPhaseChannels.size()>;

// The 81 items of the image in image order.
std::span<const ImageItem> imageItems();

// The item's value in single precision.
float itemValue(const ImageItem& item, const MeasurementImage& image);
// The item's value as the analyzer sent it (4.363, not 4.3630004), times 10^exponentShift (-2
// turns a percentage into a ratio); "inf" or "-inf" for a value beyond the single-precision
// range, "0" for a mantissa of 0 whatever the exponent.
std::string itemNumber(const ImageItem& item, const MeasurementImage& image,
                       std::int32_t exponentShift = 0);
// The same, or nothing for a value beyond the single-precision range (which the formats write as
// an infinity or null, and the line protocol not at all).
std::optional<std::string> itemExactNumber(const ImageItem& item, const MeasurementImage& image,
                                           std::int32_t exponentShift = 0);
// The item's bytes as upper-case hexadecimal digits.
std::string itemRawHex(const ImageItem& item, const MeasurementImage& image);

// Shortest text that reads back as the same single-precision value, "." as separator; "inf",
// "-inf" or "nan" for the values without a number. The machine formats write itemNumber.
std::string machineNumber(float value);

} // namespace kelvane
