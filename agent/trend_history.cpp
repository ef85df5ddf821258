/*
 * Keeps the latest readouts of the plotted items in memory, in a ring of parallel arrays: one of
 * times and one of values for each item, all indexed alike. add appends until the capacity is
 * reached and then overwrites the slot at oldest_, and the reading methods start at oldest_ to
 * return the readouts in the order they were added. readouts and points leave out what is older
 * than the span, while columns returns what the ring holds. Nothing here takes a lock, so add must
 * not run alongside another call on the same history.
 */
#include "agent/trend_history.h"

#include "display/labels.h"
#include "measurement/image_items.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelvane::agent {

namespace {

// The image items of kTrendItems, looked up once by name.
const std::array<const ImageItem*, kTrendItems.size()>& trendImageItems() {
    // Built at the first call and kept. A name without a matching image item would leave a null
    // pointer, and the users dereference without asking, so each name in kTrendItems has to exist
    // in imageItems().
    static const auto items = [] {
        std::array<const ImageItem*, kTrendItems.size()> found{};
        for (std::size_t i = 0; i < kTrendItems.size(); ++i) {
            for (const ImageItem& item : imageItems()) {
                if (item.name == kTrendItems[i]) {
                    found[i] = &item;
                }
            }
        }
        return found;
    }();
    return items;
}

// The single-precision number nearest to the decimal the analyzer sent: it reads back as that
// decimal (228.02), where the decoded value may not (228.01999).
float sentValue(const ImageItem& item, const MeasurementImage& image) {
    // Text that is no number, or has anything after the number, falls back to the decoded value.
    const std::string text = itemNumber(item, image);
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value
                                                                    : itemValue(item, image);
}

} // namespace

// Parses the text straight to double. Going through sentValue would not do: the float nearest to
// 228.02, widened to double, is about 228.020004.
TrendDecimals trendDecimals(const MeasurementImage& image) {
    const auto& items = trendImageItems();
    TrendDecimals values{};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string text = itemNumber(*items[i], image);
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        values[i] = error == std::errc() && end == text.data() + text.size()
                        ? value
                        : static_cast<double>(itemValue(*items[i], image));
    }
    return values;
}

// The table is made once and lives until the program ends, so the reference stays valid. An index
// past the last item throws std::out_of_range.
const TrendItemInfo& trendItemInfo(std::size_t trendIndex) {
    static const auto infos = [] {
        std::array<TrendItemInfo, kTrendItems.size()> made{};
        const auto& items = trendImageItems();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const ImageItem& item = *items[i];
            made[i] = {kTrendItems[i], labelTextUtf8(quantityLabelId(item.code)),
                       item.quantity,  item.phase,
                       item.stat,      item.unit};
        }
        return made;
    }();
    return infos.at(trendIndex);
}

std::optional<std::size_t> trendItemIndex(std::string_view name) {
    for (std::size_t i = 0; i < kTrendItems.size(); ++i) {
        if (kTrendItems[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Rounds up so that the whole history fits: 3600 s at 7 s is 514.3, so 515 readouts.
std::size_t trendCapacity(double historySeconds, double intervalSeconds) {
    const double readouts = std::ceil(historySeconds / intervalSeconds);
    // Written as a negation so that NaN, as from 0 / 0, also ends up as 1.
    if (!(readouts >= 1)) {
        return 1;
    }
    // Compared before the cast, since converting a double too large for the integer is undefined.
    // An interval of 0 gives infinity and so the maximum.
    return readouts >= static_cast<double>(kMaxTrendReadouts) ? kMaxTrendReadouts
                                                              : static_cast<std::size_t>(readouts);
}

// The ring is sized once for the whole history: growing it by doubling would leave the freed
// halves in the heap (two and a half times the live data while it fills). The pages are only
// touched as readouts arrive, so a fresh agent stays small.
TrendHistory::TrendHistory(std::size_t capacity, std::int64_t spanMs)
    : capacity_(std::max<std::size_t>(capacity, 1)), spanMs_(spanMs) {
    // capacity_ is at least 1 here, which add needs for its modulo.
    times_.reserve(capacity_);
    for (auto& values : values_) {
        values.reserve(capacity_);
    }
}

void TrendHistory::add(std::int64_t epochMs, const MeasurementImage& image) {
    const auto& items = trendImageItems();
    TrendValues values{};
    for (std::size_t i = 0; i < items.size(); ++i) {
        values[i] = sentValue(*items[i], image);
    }
    add(epochMs, values);
}

void TrendHistory::add(std::int64_t epochMs, const TrendValues& values) {
    // While the ring fills, slots are in order of arrival and oldest_ does not move.
    if (times_.size() < capacity_) {
        times_.push_back(epochMs);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values_[i].push_back(values[i]);
        }
        return;
    }
    // With capacity 3, oldest_ at 0 and times 1, 2, 3, adding 4 gives 4, 2, 3 and oldest_ 1; read
    // from there the order is 2, 3, 4.
    times_[oldest_] = epochMs;
    for (std::size_t i = 0; i < values.size(); ++i) {
        values_[i][oldest_] = values[i];
    }
    oldest_ = (oldest_ + 1) % capacity_;
}

// Age is measured against the newest readout and not the clock, so a history that gets no more
// readouts does not run empty. An age of exactly spanMs_ still counts. There must be at least one
// readout, or the modulo divides by zero.
bool TrendHistory::withinSpan(std::size_t at) const {
    const std::int64_t newest = times_[(oldest_ + times_.size() - 1) % times_.size()];
    return newest - times_[at] <= spanMs_;
}

std::vector<std::pair<std::int64_t, TrendValues>> TrendHistory::readouts(std::int64_t fromMs,
                                                                         std::int64_t toMs) const {
    std::vector<std::pair<std::int64_t, TrendValues>> rows;
    for (std::size_t n = 0; n < times_.size(); ++n) {
        const std::size_t at = (oldest_ + n) % times_.size();
        // Both ends of the range are included. Each slot is tested instead of stopping at the
        // first miss, so times that jump back after a clock change do not cut the result short.
        if (times_[at] < fromMs || times_[at] > toMs || !withinSpan(at)) {
            continue;
        }
        TrendValues values{};
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = values_[i][at];
        }
        rows.emplace_back(times_[at], values);
    }
    return rows;
}

std::vector<TrendPoint> TrendHistory::points(std::size_t trendIndex) const {
    std::vector<TrendPoint> points;
    // An unknown item gives an empty list, the same answer as an empty history.
    if (trendIndex >= values_.size()) {
        return points;
    }
    if (times_.empty()) {
        return points;
    }
    points.reserve(times_.size());
    for (std::size_t n = 0; n < times_.size(); ++n) {
        const std::size_t at = (oldest_ + n) % times_.size();
        if (withinSpan(at)) {
            points.push_back({times_[at], values_[trendIndex][at]});
        }
    }
    return points;
}

// Without afterMs all readouts are returned, otherwise those later than it.
TrendColumns TrendHistory::columns(std::optional<std::int64_t> afterMs) const {
    TrendColumns columns;
    const std::size_t count = times_.size();
    if (count == 0) {
        return columns;
    }
    const auto timeAt = [&](std::size_t n) { return times_[(oldest_ + n) % count]; };
    // Set even when no readout is later than afterMs, so it always tells how far back a non-empty
    // ring reaches.
    columns.oldestMs = timeAt(0);
    // The newest readouts are the ones asked for after the first answer: counted from the end.
    std::size_t first = count;
    // With times 10, 20, 30, 40 and afterMs 20, first goes from 4 down to 2 and stops, as 20 is
    // not later than 20; 30 and 40 are returned.
    while (first > 0 && (!afterMs || timeAt(first - 1) > *afterMs)) {
        --first;
    }
    columns.epochMs.reserve(count - first);
    for (std::size_t n = first; n < count; ++n) {
        columns.epochMs.push_back(timeAt(n));
    }
    // Each column starts at the same first, so entry k of a column belongs to entry k of epochMs.
    for (std::size_t item = 0; item < values_.size(); ++item) {
        auto& column = columns.values[item];
        column.reserve(count - first);
        for (std::size_t n = first; n < count; ++n) {
            column.push_back(values_[item][(oldest_ + n) % count]);
        }
    }
    return columns;
}

} // namespace kelvane::agent
