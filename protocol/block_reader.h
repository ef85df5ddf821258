// Reads one block (a transfer of the analyzer's memory) record by record.
#pragma once

#include "protocol/group_records.h"

#include <cstdint>

namespace kelvane {

// Sends a command and places the reply into reply (at most capacity bytes). Returns the reply
// length or a negative code.
using ExchangeFn = std::int32_t (*)(const std::uint8_t* command, std::int32_t length,
                                    std::uint8_t* reply, std::int32_t capacity);


struct BlockRequest {
    std::uint8_t* destination;
    std::int32_t capacity;
    ExchangeFn exchange;
    GroupTable groupTable;
    std::int32_t firstSequence;
};

inline constexpr std::int32_t kBlockSequenceJump = -7;
inline constexpr std::int32_t kBlockStopNotEchoed = -14;
inline constexpr std::int32_t kBlockGroupMismatch = -15;
// An exchange failure c is returned as c - 256.
inline constexpr std::int32_t kExchangeCodeOffset = 256;

// Returns the number of data bytes received (above capacity when the transfer was cut with
// stopCommand) or a negative code: -1..-5 from parseLineRecord, -7, -14, -15, or c - 256.
// acceptedBytes, when given, receives the data bytes of the records accepted before the call
// ended, on success and on failure alike.
std::int32_t readBlock(BlockRequest request, std::int32_t* acceptedBytes = nullptr);

// Sum of a table's group lengths.
std::int32_t groupTableTotal(GroupTable table);

} // namespace kelvane
