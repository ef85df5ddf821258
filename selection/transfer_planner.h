// Estimates what fetching just the selected values would cost: requests, line records, time.
#pragma once

#include "measurement/measurement_image.h"
#include "protocol/block_reader.h"
#include "selection/selection_flags.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

inline constexpr int kSourceCount = 16;
inline constexpr std::uint32_t kRequestCostMs = 250;
inline constexpr std::uint32_t kRecordCostMs = 80;

struct SourceLine {
    std::uint8_t source; // 0..15
    std::uint8_t line;   // 1..58
};

struct PlannedItem {
    ItemCode code;
    std::uint8_t period;
    std::uint8_t sourceCount;
    std::array<SourceLine, 3> sources;
};

struct TransferEstimate {
    std::uint8_t requests;
    std::uint8_t records;
    std::uint16_t milliseconds;
    friend bool operator==(const TransferEstimate&, const TransferEstimate&) = default;
};

struct SelectionEstimate {
    std::uint8_t valueCount;
    TransferEstimate transfer;
};

// The tariff block's 16 codes and its group table.
extern const std::array<ItemCode, 16> tariffBlockItems;
extern const std::array<std::uint8_t, 10> tariffBlockGroupTable;

// The line in which byte n of a transfer split by table arrives; 0 for n <= 0 or beyond it.
std::uint32_t countLines(GroupTable table, std::int32_t n);
std::optional<std::uint8_t> locateInSource(int source, ItemCode code, std::uint8_t period);
// Up to three sources, ascending.
std::vector<SourceLine> collectSources(ItemCode code, std::uint8_t period);
std::uint32_t selectionWeight(SelectionFlags flags, ItemCode code, std::uint32_t period);
SelectionEstimate estimateSelection(SelectionFlags flags);
TransferEstimate costFromStart(const std::vector<PlannedItem>& items, int startSource);
TransferEstimate planTransfer(const std::vector<PlannedItem>& items);
// "Anzahl Messwerte: %d\r\nAnfragen: %u, Records: %u\r\nGeschätzte Transferzeit: %u ms", UTF-8.
std::string estimateText(const SelectionEstimate& estimate);

} // namespace kelvane
