// Estimates what fetching just the selected values would cost: requests, line records, time.
// Pure functions; nothing is kept between calls.
#pragma once

#include "measurement/measurement_image.h"
#include "protocol/block_reader.h"
#include "selection/selection_flags.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

inline constexpr int kSourceCount = 16;
inline constexpr std::uint32_t kRequestCostMs = 250;
inline constexpr std::uint32_t kRecordCostMs = 80;
// Within one tariff period no code stands in more than three source lists.
inline constexpr int kMaxSourcesPerItem = 3;
// Room of the working list; the largest selection fills 145 entries.
inline constexpr std::size_t kPlannedItemCapacity = 256;

struct SourceLine {
    std::uint8_t source; // 0..15
    std::uint8_t line;   // 1..58: the last line of that source's transfer needed for the item
    friend bool operator==(const SourceLine&, const SourceLine&) = default;
};

// Every source that has one item in one tariff period, in ascending source order.
struct SourceLines {
    std::uint8_t count;
    std::array<SourceLine, kMaxSourcesPerItem> lines;
};

struct PlannedItem {
    ItemCode code;
    std::uint8_t period; // 0: present values, 1..4: stored tariff periods
    std::uint8_t sourceCount;
    std::array<SourceLine, kMaxSourcesPerItem> sources;
};

struct TransferEstimate {
    std::uint8_t requests;      // at most 16
    std::uint8_t records;       // at most 120
    std::uint16_t milliseconds; // 250 * requests + 80 * records
    friend bool operator==(const TransferEstimate&, const TransferEstimate&) = default;
};

struct SelectionEstimate {
    std::uint8_t valueCount; // "Anzahl Messwerte", at most 147
    TransferEstimate transfer;
    friend bool operator==(const SelectionEstimate&, const SelectionEstimate&) = default;
};

// The tariff block's 16 codes and its group table (9 lines, 92 bytes).
extern const std::array<ItemCode, 16> kTariffBlockItems;
extern const std::array<std::uint8_t, 10> kTariffBlockGroupTable;

// What one source delivers in one tariff period: its items in transfer order, how the transfer
// is split into lines (nullptr: all items in one line), and the number of lines that precede
// the items in its transfer. No items: the source has nothing in that period.
struct SourceEntry {
    std::span<const ItemCode> items;
    GroupTable groupTable;
    std::uint8_t lineBase;
};
SourceEntry sourceCatalogueEntry(int source, std::uint32_t period);

// The line in which byte n of a transfer split by table arrives; 0 for n <= 0 or beyond it.
std::uint32_t countLines(GroupTable table, std::int32_t n);
// The last line of the source's transfer that must be received to have the item, or nothing.
std::optional<std::uint8_t> locateInSource(int source, ItemCode code, std::uint32_t period);
SourceLines collectSources(ItemCode code, std::uint32_t period);
// How many values the code counts for under flags: 0, 1 or 3 (the line-to-line voltages).
std::uint32_t selectionWeight(SelectionFlags flags, ItemCode code, std::uint32_t period);
// Replaces items by the selected items that some source delivers; returns their value count.
std::uint8_t collectSelectedItems(SelectionFlags flags, std::vector<PlannedItem>& items);
SelectionEstimate estimateSelection(SelectionFlags flags);
// The greedy cover that asks the sources in the cyclic order startSource, ..., 15, 0, ....
TransferEstimate costFromStart(std::span<const PlannedItem> items, int startSource);
// The cheapest cover over all start sources; on equal time the lowest start source wins.
TransferEstimate planTransfer(std::span<const PlannedItem> items);
// The three lines of TEXT_ESTIMATE_FORMAT (resources/texts.h) filled in, UTF-8.
std::string estimateText(const SelectionEstimate& estimate);

} // namespace kelvane
