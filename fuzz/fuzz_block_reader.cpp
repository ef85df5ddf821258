// A fuzzed group table, capacity and sequence of replies played back by the exchange: the
// reader returns a documented code, never writes beyond its capacity, and a result at or below
// the capacity is the table's sum.
#include "protocol/block_reader.h"
#include "protocol/line_record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvane;

namespace {

struct Playback {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};
Playback playback;

// Each reply: one byte of kind, then either a record built from the next bytes or raw bytes.
std::int32_t playbackExchange(const std::uint8_t* command, std::int32_t length, std::uint8_t* reply,
                              std::int32_t capacity) {
    if (length != 4 || capacity < kMaxRecordLength || command[0] != 0x1B) {
        std::abort();
    }
    Playback& p = playback;
    if (p.position >= p.size) {
        return 0;
    }
    const std::uint8_t kind = p.data[p.position++];
    if (kind >= 0xF8) {
        return -static_cast<std::int32_t>(kind & 7) - 10; // exchange failure
    }
    if (kind & 0x80) {
        // A well-formed record: sequence byte, then (kind & 0x1F) % 17 data bytes.
        const std::int32_t count = (kind & 0x1F) % 17;
        if (p.position + 1 + static_cast<std::size_t>(count) > p.size) {
            return 0;
        }
        const std::uint16_t sequence = p.data[p.position++];
        const std::int32_t n = encodeLineRecord(sequence, p.data + p.position, count, reply);
        p.position += static_cast<std::size_t>(count);
        return n;
    }
    // Raw bytes as the reply.
    std::int32_t count = kind % (kMaxRecordLength + 1);
    if (p.position + static_cast<std::size_t>(count) > p.size) {
        count = static_cast<std::int32_t>(p.size - p.position);
    }
    std::memcpy(reply, p.data + p.position, static_cast<std::size_t>(count));
    p.position += static_cast<std::size_t>(count);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // Header: capacity, first sequence, table length, then the table entries (nonzero).
    const std::int32_t capacity = data[0];
    const std::int32_t firstSequence = data[1];
    std::size_t tableLength = data[2] % 8;
    std::size_t position = 3;
    if (position + tableLength > size) {
        return 0;
    }
    std::vector<std::uint8_t> table;
    for (std::size_t i = 0; i < tableLength; ++i) {
        if (data[position + i] != 0) {
            table.push_back(data[position + i]);
        }
    }
    table.push_back(0);
    position += tableLength;

    playback = Playback{data, size, position};
    constexpr std::uint8_t kCanary = 0x5A;
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(capacity) + 64, kCanary);
    std::int32_t accepted = -1;
    const std::int32_t result = readBlock(
        BlockRequest{destination.data(), capacity, playbackExchange, table.data(), firstSequence},
        &accepted);

    for (std::size_t i = static_cast<std::size_t>(capacity); i < destination.size(); ++i) {
        if (destination[i] != kCanary) {
            std::abort();
        }
    }
    const bool documented = result >= 0 || (result >= -5 && result <= -1) || result == -7 ||
                            result == -14 || result == -15 ||
                            (result >= -256 - 17 && result <= -256 - 10);
    if (!documented || accepted < 0) {
        std::abort();
    }
    if (result >= 0) {
        if (accepted != result) {
            std::abort();
        }
        if (result <= capacity && result != groupTableTotal(table.data())) {
            std::abort();
        }
    } else if (accepted > groupTableTotal(table.data())) {
        std::abort();
    }
    return 0;
}
