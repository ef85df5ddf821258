// Any selection word: the estimate stays within its documented bounds and its text parses back.
#include "selection/transfer_planner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    // The first four bytes become the word as they lie in memory; memcpy is used because the input
    // pointer promises no alignment for a 32-bit read. Bytes after the fourth are ignored.
    std::uint32_t flags;
    std::memcpy(&flags, data, 4);
    const SelectionEstimate estimate = estimateSelection(flags);
    const TransferEstimate& t = estimate.transfer;
    if (estimate.valueCount > 147 || t.requests > kSourceCount || t.records > 120 ||
        t.milliseconds != kRequestCostMs * t.requests + kRecordCostMs * t.records) {
        std::abort();
    }
    // Values, requests and records are zero together or nonzero together: a selection without
    // values must cost nothing, and one with values needs at least one request and one record.
    if ((estimate.valueCount == 0) != (t.requests == 0) || (t.requests == 0) != (t.records == 0)) {
        std::abort();
    }
    // Periods beyond the fourth have no values.
    if (tariffPeriods(flags) > 4 && !(estimateSelection(withTariffPeriods(flags, 4)) == estimate)) {
        std::abort();
    }
    const std::string text = estimateText(estimate);
    unsigned values = 0, requests = 0, records = 0, ms = 0;
    // sscanf must convert all three numbers, but the line break in its format matches any run of
    // white space, so the exact line ends go unchecked.
    if (std::sscanf(text.c_str(), "Anzahl Messwerte: %u\r\nAnfragen: %u, Records: %u", &values,
                    &requests, &records) != 3 ||
        values != estimate.valueCount || requests != t.requests || records != t.records) {
        std::abort();
    }
    // The time is found by its label, so text between it and the record count does not matter.
    const char* time = std::strstr(text.c_str(), "Transferzeit: ");
    if (time == nullptr || std::sscanf(time, "Transferzeit: %u ms", &ms) != 1 ||
        ms != t.milliseconds) {
        std::abort();
    }
    return 0;
}
