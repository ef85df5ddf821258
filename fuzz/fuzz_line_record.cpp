// Any line, length and room: the decoder returns a documented code or a count of 0..16, writes
// nothing beyond min(count, room) bytes of its destination, and agrees with the record encoder.
#include "protocol/line_record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::int32_t room = static_cast<std::int8_t>(data[0]) % 24; // negative rooms too
    const std::uint8_t* line = data + 1;
    const auto n = static_cast<std::int32_t>(size - 1);

    constexpr std::uint8_t kCanary = 0xA5;
    std::uint8_t destination[64];
    std::memset(destination, kCanary, sizeof destination);
    std::int32_t sequence = -12345;
    const std::int32_t k = parseLineRecord(line, n, &sequence, destination, room);

    if (k < -5 || k > kMaxRecordDataBytes) {
        std::abort();
    }
    // Stores go from the destination's start, at most room bytes and at most the record's.
    const std::int32_t usableRoom = room > 0 ? room : 0;
    const std::int32_t recordBytes = k >= 0 ? k : kMaxRecordDataBytes;
    const std::int32_t limit = recordBytes < usableRoom ? recordBytes : usableRoom;
    for (std::int32_t i = limit; i < 64; ++i) {
        if (destination[i] != kCanary) {
            std::abort();
        }
    }
    if (k >= 0) {
        if (sequence < 0 || sequence > 0xFFFF || n != kMinRecordLength + 2 * k) {
            std::abort();
        }
        // A record that passes is exactly what the encoder makes of its fields.
        std::uint8_t all[kMaxRecordDataBytes];
        if (parseLineRecord(line, n, nullptr, all, kMaxRecordDataBytes) != k) {
            std::abort();
        }
        std::uint8_t again[kMaxRecordLength];
        const std::int32_t length =
            encodeLineRecord(static_cast<std::uint16_t>(sequence), all, k, again);
        if (length != n || std::memcmp(again, line, static_cast<std::size_t>(n)) != 0) {
            std::abort();
        }
    }
    return 0;
}
