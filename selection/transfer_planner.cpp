/*
 * Turns selection flags into the cheapest way to fetch the wanted values and its cost. In
 * estimateSelection, collectSelectedItems walks the tariff periods and item codes, selectionWeight
 * decides whether a code is wanted, and collectSources finds which transfers carry it and how
 * deep. planTransfer then tries costFromStart from each source and keeps the cheapest result. The
 * lookups rest on the constant source catalogue, whose item order and line tables must match the
 * real transfers, because line numbers are computed from summed item sizes.
 */
#include "selection/transfer_planner.h"

#include "resources/texts.h"

#include <algorithm>
#include <cstdio>

namespace kelvane {

// This is the transfer order, in which 0xA4 is followed by 0xC4 and not by 0xA5. locateInSource
// adds up sizes in this order, so sorting the list would shift the computed lines.
constexpr std::array<ItemCode, 16> kTariffBlockItems{0x84, 0x85, 0x86, 0x87, 0x94, 0x95, 0x96, 0x97,
                                                    0xA4, 0xC4, 0xA5, 0xC5, 0xA6, 0xC6, 0xA7, 0xC7};
constexpr std::array<std::uint8_t, 10> kTariffBlockGroupTable{14, 15, 9, 9, 9, 9, 9, 9, 9, 0};

namespace {

constexpr std::uint32_t linesUpTo(GroupTable table, std::int32_t n) {
    if (n <= 0) {
        return 0;
    }
    std::uint32_t lines = 0;
    for (const RecordSlice record : GroupRecords(table)) {
        ++lines;
        if (record.offset + record.length >= n) {
            return lines;
        }
    }
    return 0;
}

// Sources 1-4: voltage, current, active power and power factor of one channel, instantaneous.
constexpr std::array<ItemCode, 4> channelSourceItems(int channel) {
    // The low nibble of a code is kind * 4 + channel, so kind 0 leaves just the channel: channel 2
    // gives 0x32, 0x22, 0x42 and 0x82.
    const auto k = static_cast<ItemCode>(channel);
    return {ItemCode(0x30 + k), ItemCode(0x20 + k), ItemCode(0x40 + k), ItemCode(0x80 + k)};
}

// Sources 6-9: the twelve codes of one quantity, value kinds 0-2, channels 0-3, ascending.
constexpr std::array<ItemCode, 12> kindsAndChannels(int quantity) {
    std::array<ItemCode, 12> codes{};
    for (int i = 0; i < 12; ++i) {
        codes[i] = static_cast<ItemCode>(quantity * 16 + i);
    }
    return codes;
}

// The catalogue keeps spans into these arrays, so they need static storage; temporaries would
// leave the spans dangling.
constexpr std::array<std::array<ItemCode, 4>, 4> kChannelSources{
    channelSourceItems(0), channelSourceItems(1), channelSourceItems(2), channelSourceItems(3)};
constexpr std::array<ItemCode, 3> kExtraChannelSource{0x3C, 0x2C, 0x1C};
constexpr std::array<std::array<ItemCode, 12>, 3> kPowerSources{
    kindsAndChannels(4), kindsAndChannels(5), kindsAndChannels(6)};
constexpr std::array<ItemCode, 12> kDistortionSource = kindsAndChannels(7);
constexpr std::array<ItemCode, 2> kAuxSource{0xD3, 0xDC};

constexpr std::array<std::uint8_t, 4> kPowerGroupTable{15, 15, 6, 0};
constexpr std::array<std::uint8_t, 2> kDistortionGroupTable{24, 0};

// Source 0 is the memory read from its start: the image, then the tariff blocks of the
// stored periods 1 to 4, one after the other.
constexpr std::uint32_t kTariffBlockLines = 9;
constexpr std::uint32_t kTariffBlockBytes = 92;
constexpr std::uint32_t kFirstStoredPeriodSource = 10; // source 10 + t holds period t
constexpr std::uint32_t kStoredPeriodCount = 4;

// The sources of the present values (period 0).
constexpr std::array<SourceEntry, kSourceCount> kPresentCatalogue{{
    {std::span<const ItemCode>(ImageItemList.data(), kImageItemCount), kImageGroupTable.data(), 0},
    {kChannelSources[0], nullptr, 0},
    {kChannelSources[1], nullptr, 0},
    {kChannelSources[2], nullptr, 0},
    {kChannelSources[3], nullptr, 0},
    {kExtraChannelSource, nullptr, 0},
    {kPowerSources[0], kPowerGroupTable.data(), 0},
    {kPowerSources[1], kPowerGroupTable.data(), 0},
    {kPowerSources[2], kPowerGroupTable.data(), 0},
    {kDistortionSource, kDistortionGroupTable.data(), 0},
    {kTariffBlockItems, kTariffBlockGroupTable.data(), 0},
    {},
    {},
    {},
    {},
    {kAuxSource, nullptr, 0},
}};

std::uint32_t itemBytes(ItemCode code) {
    return itemSize(code) & 0x0F;
}

bool isEnergy(std::uint32_t quantity) {
    return quantity >= 10 && quantity <= 12;
}

} // namespace

static_assert(linesUpTo(kTariffBlockGroupTable.data(), kTariffBlockBytes) == kTariffBlockLines);
static_assert(linesUpTo(kTariffBlockGroupTable.data(), kTariffBlockBytes + 1) == 0);

// An entry without items stands for an unknown source, an unknown period or a source with nothing
// in that period, so callers can loop over it unchecked. In a stored period t exactly two sources
// answer: 0 and 10 + t.
SourceEntry sourceCatalogueEntry(int source, std::uint32_t period) {
    if (source < 0 || source >= kSourceCount) {
        return {};
    }
    if (period == 0) {
        return kPresentCatalogue[source];
    }
    if (period > kStoredPeriodCount) {
        return {};
    }
    const SourceEntry storedBlock{kTariffBlockItems, kTariffBlockGroupTable.data(), 0};
    if (source == 0) {
        SourceEntry fromStart = storedBlock;
        // For period 3 the block lies behind the image and two earlier blocks, so 9 * 2 = 18 lines
        // are added to kImageRecordCount. Read through source 13, the same block has line base 0.
        fromStart.lineBase =
            static_cast<std::uint8_t>(kImageRecordCount + kTariffBlockLines * (period - 1));
        return fromStart;
    }
    if (static_cast<std::uint32_t>(source) == kFirstStoredPeriodSource + period) {
        return storedBlock;
    }
    return {};
}

std::uint32_t countLines(GroupTable table, std::int32_t n) {
    return linesUpTo(table, n);
}

std::optional<std::uint8_t> locateInSource(int source, ItemCode code, std::uint32_t period) {
    const SourceEntry entry = sourceCatalogueEntry(source, period);
    std::int32_t end = 0;
    for (ItemCode listed : entry.items) {
        // The size is added before the comparison, so end is the position of the item's last byte
        // and the result is the line that completes the item, even when it starts in an earlier
        // one.
        end += static_cast<std::int32_t>(itemBytes(listed));
        if (listed == code) {
            if (entry.groupTable == nullptr) {
                return 1; // a source without a table sends its few items in one line
            }
            return static_cast<std::uint8_t>(entry.lineBase + countLines(entry.groupTable, end));
        }
    }
    return std::nullopt;
}

SourceLines collectSources(ItemCode code, std::uint32_t period) {
    SourceLines found{};
    for (int source = 0; source < kSourceCount && found.count < kMaxSourcesPerItem; ++source) {
        if (const auto line = locateInSource(source, code, period)) {
            found.lines[found.count++] = {static_cast<std::uint8_t>(source), *line};
        }
    }
    return found;
}

std::uint32_t selectionWeight(SelectionFlags flags, ItemCode code, std::uint32_t period) {
    const std::uint32_t quantity = itemQuantity(code);
    const std::uint32_t low = code & 0x0F;
    const auto has = [flags](int b) { return (flags & bit(b)) != 0; };
    const bool instantaneous = has(kFirstValueKindBit);

    // A tariff block holds only codes with these low nibbles.
    if (period > 0 && (low < 4 || low > 7)) {
        return 0;
    }
    if (!has(static_cast<int>(quantity))) {
        return 0;
    }
    if (low == 0x0C) {
        switch (quantity) {
        case 1: // frequency
            return (flags & 0xF0000) != 0 && instantaneous ? 1 : 0;
        case 2: // neutral current
            return has(kNeutralCurrentBit) && instantaneous ? 1 : 0;
        case 3: // the three line-to-line voltages in one item
            return has(kLineVoltagesBit) && instantaneous ? 3 : 0;
        case 13: // aux channel
            return (flags & 0x70000) != 0 && instantaneous ? 1 : 0;
        default:
            return 0;
        }
    }
    if (low > 0x0B) {
        return 0; // no item has a low nibble of 0xD to 0xF
    }
    // 0x46 has the low nibble 6, kind 1 and channel 2, so it needs bits 25 and 18 besides its
    // quantity bit. In a stored period the nibbles 4 to 7 are all kind 1, so bit 25 decides there,
    // except for the energies.
    const int kind = static_cast<int>(low >> 2);
    const int channel = static_cast<int>(low & 3);
    // The energies are selected without a value kind.
    if (!isEnergy(quantity) && !has(kFirstValueKindBit + kind)) {
        return 0;
    }
    return has(kFirstChannelBit + channel) ? 1 : 0;
}

std::uint8_t collectSelectedItems(SelectionFlags flags, std::vector<PlannedItem>& items) {
    items.clear();
    std::uint32_t valueCount = 0;
    // The top four bits can hold up to 15; periods above 4 find no source and add nothing.
    const std::uint32_t lastPeriod = tariffPeriods(flags);
    for (std::uint32_t period = 0; period <= lastPeriod; ++period) {
        for (std::uint32_t code = 0x10; code < 0xF0; code += (code & 0x0F) == 0x0C ? 4 : 1) {
            const std::uint32_t weight =
                selectionWeight(flags, static_cast<ItemCode>(code), period);
            if (weight == 0) {
                continue;
            }
            const SourceLines found = collectSources(static_cast<ItemCode>(code), period);
            if (found.count == 0) {
                continue; // selected, but no source delivers it
            }
            items.push_back({static_cast<ItemCode>(code), static_cast<std::uint8_t>(period),
                             found.count, found.lines});
            // Added only once a source is found, so undeliverable values are not counted. The
            // line-to-line voltages add 3 for one item, so the total can exceed the number of
            // items.
            valueCount += weight;
        }
    }
    return static_cast<std::uint8_t>(valueCount);
}

SelectionEstimate estimateSelection(SelectionFlags flags) {
    std::vector<PlannedItem> items;
    items.reserve(kPlannedItemCapacity);
    const std::uint8_t valueCount = collectSelectedItems(flags, items);
    return {valueCount, planTransfer(items)};
}

TransferEstimate costFromStart(std::span<const PlannedItem> items, int startSource) {
    // Asking the sources in cyclic order from startSource, an item is covered by the first of
    // its sources in that order; each asked source costs its deepest line among the items it
    // covers, not among those it could have delivered.
    std::array<std::uint32_t, kSourceCount> deepestLine{};
    std::array<bool, kSourceCount> asked{};
    for (const PlannedItem& item : items) {
        const SourceLine* first = nullptr;
        int firstDistance = kSourceCount;
        const int count = std::min<int>(item.sourceCount, kMaxSourcesPerItem);
        for (int i = 0; i < count; ++i) {
            const SourceLine& candidate = item.sources[i];
            if (candidate.source >= kSourceCount) {
                continue;
            }
            // C++ remainders keep the sign, so 16 is added and the sum reduced again: source 2
            // from start 14 gives -12, then 4.
            const int distance =
                ((candidate.source - startSource) % kSourceCount + kSourceCount) % kSourceCount;
            if (distance < firstDistance) {
                firstDistance = distance;
                first = &candidate;
            }
        }
        if (first == nullptr) {
            continue;
        }
        // Items of different periods share one request to source 0, because their lines all count
        // from the start of the same transfer; only the deepest one matters.
        asked[first->source] = true;
        deepestLine[first->source] =
            std::max<std::uint32_t>(deepestLine[first->source], first->line);
    }
    std::uint32_t requests = 0;
    std::uint32_t records = 0;
    for (int source = 0; source < kSourceCount; ++source) {
        if (asked[source]) {
            ++requests;
            records += deepestLine[source];
        }
    }
    return {static_cast<std::uint8_t>(requests), static_cast<std::uint8_t>(records),
            static_cast<std::uint16_t>(kRequestCostMs * requests + kRecordCostMs * records)};
}

// The start matters because each cover is greedy: from start 0, whatever source 0 has is taken
// from it, however far down, while from start 1 source 0 comes last. An empty item list costs 0
// from every start.
TransferEstimate planTransfer(std::span<const PlannedItem> items) {
    TransferEstimate best = costFromStart(items, 0);
    for (int start = 1; start < kSourceCount; ++start) {
        const TransferEstimate candidate = costFromStart(items, start);
        if (candidate.milliseconds < best.milliseconds) {
            best = candidate;
        }
    }
    return best;
}

std::string estimateText(const SelectionEstimate& estimate) {
    char text[160];
    // TEXT_ESTIMATE_FORMAT has to take one int and then three unsigned values in this order. A
    // negative result means failure and yields an empty string.
    const int length = std::snprintf(text, sizeof text, TEXT_ESTIMATE_FORMAT,
                                     static_cast<int>(estimate.valueCount),
                                     static_cast<unsigned>(estimate.transfer.requests),
                                     static_cast<unsigned>(estimate.transfer.records),
                                     static_cast<unsigned>(estimate.transfer.milliseconds));
    // The widest numbers of the fields' types fit easily, so the text is never cut.
    return length > 0 ? std::string(text, std::min<std::size_t>(length, sizeof text - 1))
                      : std::string();
}

} // namespace kelvane
