#include "protocol/block_reader.h"

#include "protocol/commands.h"
#include "protocol/line_record.h"

#include <algorithm>

namespace kelvane {

namespace {

bool isStopEcho(const std::uint8_t* reply, std::int32_t length) {
    return length == static_cast<std::int32_t>(stopCommand.size()) &&
           std::equal(stopCommand.begin(), stopCommand.end(), reply);
}

} // namespace

std::int32_t groupTableTotal(GroupTable table) {
    std::int32_t total = 0;
    for (const RecordSlice record : GroupRecords(table)) {
        total += record.length;
    }
    return total;
}

std::int32_t readBlock(BlockRequest request, std::int32_t* acceptedBytes) {
    std::uint8_t reply[kMaxRecordLength];
    std::int32_t total = 0;
    std::int32_t room = request.capacity;
    std::int32_t expectedSequence = request.firstSequence;
    // The record the table says comes next; a missing table describes a block without data.
    GroupRecords::Iterator expected = GroupRecords(request.groupTable).begin();

    const auto finish = [&](std::int32_t result) {
        if (acceptedBytes != nullptr) {
            *acceptedBytes = total;
        }
        return result;
    };

    for (;;) {
        const std::int32_t replyLength = request.exchange(
            nextLineCommand.data(), static_cast<std::int32_t>(nextLineCommand.size()), reply,
            kMaxRecordLength);
        if (replyLength < 0) {
            return finish(replyLength - kExchangeCodeOffset);
        }
        // The write position is only formed while there is room, so it never points past the
        // destination; past that point the decoder validates and drops the data.
        std::uint8_t* writePosition = room > 0 ? request.destination + total : nullptr;
        std::int32_t sequence = 0;
        const std::int32_t k = parseLineRecord(reply, replyLength, &sequence, writePosition, room);
        if (k < 0) {
            return finish(k);
        }
        if (k == 0) {
            // The empty record's sequence number is not compared with anything.
            return finish(expected != std::default_sentinel ? kBlockGroupMismatch : total);
        }
        if (expected == std::default_sentinel || k != (*expected).length) {
            return finish(kBlockGroupMismatch);
        }
        ++expected;
        if (sequence != expectedSequence) {
            return finish(kBlockSequenceJump);
        }
        total += k;
        room -= k;
        ++expectedSequence;
        if (room < 0) {
            break;
        }
    }

    // The data outgrew the destination: end the transfer and report how much there was.
    std::uint8_t stopReply[kMaxRecordLength];
    const std::int32_t stopLength =
        request.exchange(stopCommand.data(), static_cast<std::int32_t>(stopCommand.size()),
                         stopReply, kMaxRecordLength);
    if (stopLength < 0) {
        return finish(stopLength - kExchangeCodeOffset);
    }
    if (!isStopEcho(stopReply, stopLength)) {
        return finish(kBlockStopNotEchoed);
    }
    return finish(total);
}

} // namespace kelvane
