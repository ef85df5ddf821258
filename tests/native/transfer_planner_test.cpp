/*
 * Checks how a word of selection flags becomes an estimate of requests, records and transfer time.
 * The tests build up in the order of the calculation: the line on which a byte arrives, the items
 * each source holds, the sources and lines that can deliver an item, and the number of values an
 * item counts for. On these rest the cost of covering the items from a given start source and the
 * choice of the cheapest start. The expected times are 250 ms for a request and 80 ms for a
 * record, so one request of two records takes 410 ms.
 */
#include "selection/transfer_planner.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvane::test {
namespace {

struct CountLinesCase {
    std::vector<std::uint8_t> table;
    std::int32_t n;
    std::uint32_t line;
};

TEST(CountLines, LineOfAByte) {
    const std::vector<std::uint8_t> image(kImageGroupTable.begin(), kImageGroupTable.end());
    const std::vector<std::uint8_t> tariff(kTariffBlockGroupTable.begin(),
                                           kTariffBlockGroupTable.end());
    const CountLinesCase cases[] = {
        {image, 14, 1},   {image, 15, 2},   {image, 274, 22}, {image, 275, 0},  {image, 0, 0},
        {image, -1, 0},   {tariff, 8, 1},   {tariff, 92, 9},  {tariff, 93, 0},  {{24, 0}, 16, 1},
        {{24, 0}, 17, 2}, {{24, 0}, 24, 2}, {{24, 0}, 25, 0}, {{47, 0}, 32, 2}, {{47, 0}, 33, 3},
        {{47, 0}, 47, 3}, {{0}, 1, 0},
    };
    for (const CountLinesCase& c : cases) {
        EXPECT_EQ(countLines(c.table.data(), c.n), c.line)
            << "table of " << c.table.size() - 1 << " groups, byte " << c.n;
    }
}

// Every source's items fill exactly the bytes of its group table, so no item lies beyond it.
TEST(SourceCatalogue, ItemsFillTheirGroupTables) {
    // Indexed by source, for period 0. Sources 11 to 14 hold nothing there, because they serve
    // stored periods only.
    const std::int32_t presentBytes[kSourceCount] = {274, 11, 11, 11, 11, 12, 36, 36,
                                                     36,  24, 92, 0,  0,  0,  0,  6};
    for (std::uint32_t period = 0; period <= 5; ++period) {
        for (int source = 0; source < kSourceCount; ++source) {
            const SourceEntry entry = sourceCatalogueEntry(source, period);
            std::int32_t bytes = 0;
            for (ItemCode code : entry.items) {
                // Only the low four bits of itemSize are the byte count.
                bytes += itemSize(code) & 0x0F;
            }
            // Source 0 holds the stored periods 1 to 4, and each of them also has a source of its
            // own, 10 + period: period 2 is in source 12. Period 5 does not exist, so every source
            // must be empty for it.
            const bool storedBlock = period >= 1 && period <= 4 &&
                                     (source == 0 || source == 10 + static_cast<int>(period));
            const std::int32_t expected =
                period == 0 ? presentBytes[source] : (storedBlock ? 92 : 0);
            EXPECT_EQ(bytes, expected) << "source " << source << ", period " << period;
            if (entry.groupTable != nullptr) {
                // The last item byte must lie inside the table and the byte after it outside, so
                // the two sizes agree exactly. A source that has a table but no items fails here
                // too, since byte 0 has no line.
                EXPECT_NE(countLines(entry.groupTable, bytes), 0u) << "source " << source;
                EXPECT_EQ(countLines(entry.groupTable, bytes + 1), 0u) << "source " << source;
            }
        }
    }
}

struct LocateCase {
    int source;
    ItemCode code;
    std::uint32_t period;
    // The number of lines to read from the source until the item has arrived, or nothing if the
    // source does not hold it in that period.
    std::optional<std::uint8_t> line;
};

TEST(LocateInSource, LastLineNeededForAnItem) {
    const LocateCase cases[] = {
        {1, 0x30, 0, 1},
        {0, 0x30, 0, 2},
        {0, 0x40, 0, 3},
        {0, 0x6B, 0, 21},
        {0, 0x7B, 0, 22},
        {0, 0xA4, 0, 11},
        {5, 0x3C, 0, 1},
        {6, 0x44, 0, 1},
        {6, 0x45, 0, 2},
        {6, 0x4B, 0, 3},
        {9, 0x7B, 0, 2},
        {15, 0xDC, 0, 1},
        {10, 0xA4, 0, 2},
        {11, 0xA4, 1, 2},
        {0, 0x84, 1, 23},
        {0, 0xA4, 2, 33},
        {0, 0xC7, 4, 58},
        {14, 0xC7, 4, 9},
        // nothing: wrong channel, not in the source, not in this period, no such period
        {3, 0x30, 0, std::nullopt},
        {0, 0x24, 0, std::nullopt},
        {10, 0xA4, 1, std::nullopt},
        {11, 0xA4, 0, std::nullopt},
        {0, 0x80, 1, std::nullopt},
        {0, 0x84, 5, std::nullopt},
        {0, 0x00, 0, std::nullopt},
    };
    for (const LocateCase& c : cases) {
        EXPECT_EQ(locateInSource(c.source, c.code, c.period), c.line)
            << "source " << c.source << ", code 0x" << std::hex << int{c.code} << std::dec
            << ", period " << c.period;
    }
}

TEST(CollectSources, EverySourceOfAnItemInAscendingOrder) {
    const SourceLines activePower = collectSources(0x40, 0);
    ASSERT_EQ(activePower.count, 3);
    EXPECT_EQ(activePower.lines[0], (SourceLine{0, 3}));
    EXPECT_EQ(activePower.lines[1], (SourceLine{1, 1}));
    EXPECT_EQ(activePower.lines[2], (SourceLine{6, 1}));

    const SourceLines storedCosPhi = collectSources(0x84, 2);
    ASSERT_EQ(storedCosPhi.count, 2);
    EXPECT_EQ(storedCosPhi.lines[0], (SourceLine{0, 32}));
    EXPECT_EQ(storedCosPhi.lines[1], (SourceLine{12, 1}));

    // The planned items keep three sources: the catalogue must never offer more.
    for (std::uint32_t period = 0; period <= 5; ++period) {
        for (int code = 0; code < 256; ++code) {
            int found = 0;
            for (int source = 0; source < kSourceCount; ++source) {
                // Counts whether a line was found, not its number, which gives a count independent
                // of collectSources.
                found += locateInSource(source, static_cast<ItemCode>(code), period) ? 1 : 0;
            }
            EXPECT_LE(found, kMaxSourcesPerItem) << "code " << code << ", period " << period;
            EXPECT_EQ(collectSources(static_cast<ItemCode>(code), period).count, found);
        }
    }
}

struct WeightCase {
    SelectionFlags flags;
    ItemCode code;
    std::uint32_t period;
    // How many values the item adds to the total, 0 if it is not selected or not available in that
    // period.
    std::uint32_t weight;
};

TEST(SelectionWeight, QuantityKindAndChannelMustAllBeSelected) {
    // The low 16 bits of the flags select quantities, the next eight channels, the next four
    // kinds, and the top four give the number of stored periods. Item 0x3C counts as three values.
    // Item 0xA4 needs no kind bit, while 0x40 without one gets weight 0.
    const WeightCase cases[] = {
        {kSelectAll, 0x3C, 0, 3}, {kSelectAll, 0x3C, 1, 0}, {kSelectAll, 0x84, 1, 1},
        {kSelectAll, 0x80, 1, 0}, {kSelectAll, 0x1D, 0, 0}, {0x00010400, 0xA4, 0, 1},
        {0x00010010, 0x40, 0, 0}, {0x01000002, 0x1C, 0, 0}, {0x01080002, 0x1C, 0, 1},
        {0x01082000, 0xDC, 0, 0}, {0x01042000, 0xDC, 0, 1}, {0x01100004, 0x2C, 0, 1},
        {0x00100004, 0x2C, 0, 0}, {0x01010008, 0x31, 0, 0}, {0x07FF4000, 0xE0, 0, 1},
        {0x020F0200, 0x97, 3, 1},
    };
    for (const WeightCase& c : cases) {
        EXPECT_EQ(selectionWeight(c.flags, c.code, c.period), c.weight)
            << "flags 0x" << std::hex << c.flags << ", code 0x" << int{c.code} << std::dec
            << ", period " << c.period;
    }
}

struct ExampleCase {
    const char* name;
    SelectionFlags flags;
    // Counts items, while the estimate counts values: selecting everything gives 145 items but 147
    // values, because one item weighs 3.
    std::size_t items;
    SelectionEstimate estimate;
    const char* text;
};

// The estimate reads value count, then requests, records and milliseconds. Stored periods come on
// top of the present one: W with 2 periods is 3 items, each with its own request of 2 records, so
// 3 * 250 + 6 * 80 = 1230 ms. A stored count of 15 gives the same as 4, the number of periods that
// exist.
const ExampleCase kExamples[] = {
    {"nichts",
     0x00000000,
     0,
     {0, {0, 0, 0}},
     "Anzahl Messwerte: 0\r\nAnfragen: 0, Records: 0\r\nGeschätzte Transferzeit: 0 ms"},
    {"alles",
     0x473F3FFE,
     145,
     {147, {1, 58, 4890}},
     "Anzahl Messwerte: 147\r\nAnfragen: 1, Records: 58\r\nGeschätzte Transferzeit: 4890 ms"},
    {"U, phase 1, instantaneous",
     0x01010008,
     1,
     {1, {1, 1, 330}},
     "Anzahl Messwerte: 1\r\nAnfragen: 1, Records: 1\r\nGeschätzte Transferzeit: 330 ms"},
    {"U, all channels, instantaneous",
     0x010F0008,
     4,
     {4, {1, 2, 410}},
     "Anzahl Messwerte: 4\r\nAnfragen: 1, Records: 2\r\nGeschätzte Transferzeit: 410 ms"},
    {"U, line-to-line, instantaneous",
     0x01200008,
     1,
     {3, {1, 1, 330}},
     "Anzahl Messwerte: 3\r\nAnfragen: 1, Records: 1\r\nGeschätzte Transferzeit: 330 ms"},
    {"P, S, Q, all kinds and channels",
     0x070F0070,
     36,
     {36, {3, 9, 1470}},
     "Anzahl Messwerte: 36\r\nAnfragen: 3, Records: 9\r\nGeschätzte Transferzeit: 1470 ms"},
    {"cos phi, mean, all channels, 2 periods",
     0x220F0100,
     12,
     {12, {3, 3, 990}},
     "Anzahl Messwerte: 12\r\nAnfragen: 3, Records: 3\r\nGeschätzte Transferzeit: 990 ms"},
    {"W, phase 1, 2 periods",
     0x20010400,
     3,
     {3, {3, 6, 1230}},
     "Anzahl Messwerte: 3\r\nAnfragen: 3, Records: 6\r\nGeschätzte Transferzeit: 1230 ms"},
    {"I, phase 1, mean: no source",
     0x02010004,
     0,
     {0, {0, 0, 0}},
     "Anzahl Messwerte: 0\r\nAnfragen: 0, Records: 0\r\nGeschätzte Transferzeit: 0 ms"},
    {"W, phase 1, 4 periods",
     0x40010400,
     5,
     {5, {5, 10, 2050}},
     "Anzahl Messwerte: 5\r\nAnfragen: 5, Records: 10\r\nGeschätzte Transferzeit: 2050 ms"},
    {"W, phase 1, stored count 15",
     0xF0010400,
     5,
     {5, {5, 10, 2050}},
     "Anzahl Messwerte: 5\r\nAnfragen: 5, Records: 10\r\nGeschätzte Transferzeit: 2050 ms"},
};

TEST(EstimateSelection, WorkedExamples) {
    std::vector<PlannedItem> items;
    for (const ExampleCase& c : kExamples) {
        // The list is reused, so collectSelectedItems has to replace its old contents; otherwise
        // the 145 items of "alles" would be counted again in the next case.
        collectSelectedItems(c.flags, items);
        EXPECT_EQ(items.size(), c.items) << c.name;
        const SelectionEstimate estimate = estimateSelection(c.flags);
        EXPECT_EQ(estimate, c.estimate) << c.name;
        EXPECT_EQ(estimateText(estimate), c.text) << c.name;
    }
}

struct StartCase {
    SelectionFlags flags;
    int start;
    TransferEstimate cost;
};

TEST(CostFromStart, GreedyCoverFromOneStartSource) {
    const StartCase cases[] = {
        {0x01010008, 0, {1, 2, 410}},   {0x01010008, 1, {1, 1, 330}},
        {0x010F0008, 1, {4, 4, 1320}},  {0x070F0070, 0, {1, 21, 1930}},
        {0x070F0070, 5, {3, 9, 1470}},  {0x070F0070, 6, {3, 9, 1470}},
        {0x20010400, 0, {1, 33, 2890}}, {0x20010400, 10, {3, 6, 1230}},
    };
    std::vector<PlannedItem> items;
    for (const StartCase& c : cases) {
        collectSelectedItems(c.flags, items);
        EXPECT_EQ(costFromStart(items, c.start), c.cost)
            << "flags 0x" << std::hex << c.flags << std::dec << ", start " << c.start;
    }
}

// Builds an item by hand so that a test can choose its sources freely; the other fields are the
// same for every item. Pass at most kMaxSourcesPerItem sources, in ascending order as
// collectSources gives them.
PlannedItem item(std::initializer_list<SourceLine> sources) {
    PlannedItem planned{0x30, 0, 0, {}};
    for (const SourceLine& s : sources) {
        planned.sources[planned.sourceCount++] = s;
    }
    return planned;
}

TEST(CostFromStart, OnlyNewlyCoveredItemsSetTheDeepestLine) {
    // Source 2 could deliver the first item at line 30, but source 0 has covered it already.
    const std::vector<PlannedItem> items{item({{0, 1}, {2, 30}}), item({{2, 1}})};
    EXPECT_EQ(costFromStart(items, 0), (TransferEstimate{2, 2, 660}));
    // From source 2 both items are still open, so one request covers them and the deeper line
    // counts: 250 + 30 * 80 = 2650 ms.
    EXPECT_EQ(costFromStart(items, 2), (TransferEstimate{1, 30, 2650}));
    EXPECT_EQ(costFromStart({}, 7), (TransferEstimate{0, 0, 0}));
}

TEST(PlanTransfer, FirstStartWithTheSmallestTimeWins) {
    // Nine requests of one record and one request of 34 records both take 2970 ms. In the
    // first list starts 0 and 1 give the former and starts 10 to 15 the latter; in the second
    // start 0 gives the latter and starts 1 to 7 the former.
    std::vector<PlannedItem> manyRequestsFirst;
    std::vector<PlannedItem> oneDeepRequestFirst;
    for (std::uint8_t i = 0; i < 9; ++i) {
        // The cheap sources are 1 to 9 here and 7 to 15 in the second list, so which starts can
        // still reach all nine of them differs between the lists.
        manyRequestsFirst.push_back(item({{static_cast<std::uint8_t>(i + 1), 1}, {15, 34}}));
        oneDeepRequestFirst.push_back(item({{0, 34}, {static_cast<std::uint8_t>(i + 7), 1}}));
    }
    // 9 * 250 + 9 * 80 equals 250 + 34 * 80. On a tie the earlier start must stay, so a later one
    // may replace it only if it is strictly faster.
    EXPECT_EQ(planTransfer(manyRequestsFirst), (TransferEstimate{9, 9, 2970}));
    EXPECT_EQ(planTransfer(oneDeepRequestFirst), (TransferEstimate{1, 34, 2970}));
    EXPECT_EQ(planTransfer({}), (TransferEstimate{0, 0, 0}));
}

TEST(EstimateSelection, AnyWordStaysWithinTheBounds) {
    // The seed is fixed and the standard defines the generator's sequence, so a failing word comes
    // up again in the next run.
    std::mt19937 random(20261222);
    for (int i = 0; i < 2000; ++i) {
        const SelectionFlags flags = random();
        const SelectionEstimate estimate = estimateSelection(flags);
        const TransferEstimate& t = estimate.transfer;
        // 147 is the value count of the full selection, so no word may exceed it, whatever its
        // unused or contradictory bits.
        EXPECT_LE(estimate.valueCount, 147) << std::hex << flags;
        // Holds because one request to a source fetches all it can deliver, so no source is asked
        // twice.
        EXPECT_LE(t.requests, kSourceCount) << std::hex << flags;
        EXPECT_LE(t.records, 120) << std::hex << flags;
        EXPECT_EQ(t.milliseconds, kRequestCostMs * t.requests + kRecordCostMs * t.records)
            << std::hex << flags;
    }
}

} // namespace
} // namespace kelvane::test
