// The in-memory trend history of one analyzer: for every whole readout its time and the values of
// the plotted items, in a ring that keeps the newest readouts up to a fixed capacity. A readout
// costs 8 bytes of time and 4 per item (the single-precision number nearest to the decimal sent,
// which reads back as that decimal), and the ring
// grows only as readouts arrive, so a short run holds little.
#pragma once

#include "measurement/measurement_image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent {

// The plotted items, named as in the machine formats.
inline constexpr std::array<std::string_view, 10> kTrendItems = {
    "voltage_l1",           "voltage_l2",           "voltage_l3",           "current_l1",
    "current_l2",           "current_l3",           "active_power_inst_l1", "active_power_inst_l2",
    "active_power_inst_l3", "active_power_inst_sum"};

// The index of a plotted item in kTrendItems; nothing for any other name.
std::optional<std::size_t> trendItemIndex(std::string_view name);

// What a client needs to show a plotted item, all from the image's own item and the program's
// table labels: the label of its table row ("Spannung [V]"), its quantity, phase ("l1", "sum"),
// kind ("inst", or empty where the quantity has one kind) and unit.
struct TrendItemInfo {
    std::string_view name;
    std::string_view label;
    std::string_view quantity;
    std::string_view phase;
    std::string_view stat;
    std::string_view unit;
};
const TrendItemInfo& trendItemInfo(std::size_t trendIndex);

// At most this many readouts are kept per analyzer (a day at one readout a second, 4.15 MB),
// whatever the history duration asks for.
inline constexpr std::size_t kMaxTrendReadouts = 86400;

// The readouts a history of historySeconds holds at intervalSeconds, within kMaxTrendReadouts.
std::size_t trendCapacity(double historySeconds, double intervalSeconds);

// The plotted values of one readout, in the order of kTrendItems.
using TrendValues = std::array<float, kTrendItems.size()>;

// The plotted values of an image as the decimals the analyzer sent (the double nearest to
// each), in the order of kTrendItems; NaN for an item that holds no number.
using TrendDecimals = std::array<double, kTrendItems.size()>;
TrendDecimals trendDecimals(const MeasurementImage& image);

struct TrendPoint {
    std::int64_t epochMs;
    float value;
};

// The kept readouts after a time, the times once and one column of values per plotted item.
struct TrendColumns {
    std::optional<std::int64_t> oldestMs; // the oldest readout held; nothing while empty
    std::vector<std::int64_t> epochMs;
    std::array<std::vector<float>, kTrendItems.size()> values;
};

class TrendHistory {
  public:
    // Keeps at most capacity readouts, and gives only those of the last spanMs before the newest:
    // readouts that come further apart than the interval (each longer than it) would otherwise
    // make a history of capacity readouts span more than asked.
    explicit TrendHistory(std::size_t capacity,
                          std::int64_t spanMs = std::numeric_limits<std::int64_t>::max());

    // Keeps the plotted values of a whole readout taken at epochMs; the oldest readout goes when
    // the ring is full.
    void add(std::int64_t epochMs, const MeasurementImage& image);
    void add(std::int64_t epochMs, const TrendValues& values);
    // The kept points of one plotted item within the span, oldest first.
    std::vector<TrendPoint> points(std::size_t trendIndex) const;
    // The readouts taken after afterMs (all of them for nothing), oldest first.
    TrendColumns columns(std::optional<std::int64_t> afterMs) const;
    // The kept readouts taken from fromMs to toMs (both included), oldest first.
    std::vector<std::pair<std::int64_t, TrendValues>> readouts(std::int64_t fromMs,
                                                               std::int64_t toMs) const;
    std::size_t size() const { return times_.size(); }
    std::size_t capacity() const { return capacity_; }

  private:
    // Whether the readout at index at is within the span before the newest.
    bool withinSpan(std::size_t at) const;

    std::size_t capacity_;
    std::int64_t spanMs_;
    std::size_t oldest_ = 0; // once full, where the oldest readout sits (and the next goes)
    std::vector<std::int64_t> times_;
    std::array<std::vector<float>, kTrendItems.size()> values_;
};

} // namespace kelvane::agent
