/*
 * Wraps a serial link so that traffic is counted on its way through. Each callback gets the
 * LinkWatch as its context and hands the call on to watch.port. A write notes whether it asks for
 * the next record, and a later read uses that note to count the record and report it through
 * onRecord. Call startReadout before each readout, or the counts go on from the last one.
 */
#include "recording/watched_link.h"

#include "protocol/commands.h"

#include <algorithm>

namespace kelvane::recording {

namespace {

bool giveUp(const LinkWatch& watch) {
    return watch.abandoned != nullptr && watch.abandoned();
}

std::int32_t watchedWrite(void* context, const std::uint8_t* bytes, std::int32_t count) {
    auto& watch = *static_cast<LinkWatch*>(context);
    if (giveUp(watch)) {
        return 0;
    }
    watch.bytesSinceWrite = 0;
    // The lengths are compared first, so the byte comparison stays within count.
    watch.lastWriteAskedForRecord =
        count == static_cast<std::int32_t>(nextLineCommand.size()) &&
        std::equal(nextLineCommand.begin(), nextLineCommand.end(), bytes);
    return watch.port.write(watch.port.context, bytes, count);
}

std::int32_t watchedRead(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    auto& watch = *static_cast<LinkWatch*>(context);
    if (giveUp(watch)) {
        return 0;
    }
    const std::int32_t got = watch.port.read(watch.port.context, buffer, capacity);
    // Zero and negative results pass through uncounted, which also keeps buffer[got - 1] valid
    // below.
    if (got <= 0) {
        return got;
    }
    watch.bytesReceived += got;
    watch.bytesSinceWrite += got;
    const bool busy = got == static_cast<std::int32_t>(busyReply.size()) &&
                      std::equal(busyReply.begin(), busyReply.end(), buffer);
    // A record may come in pieces: reads of 20, 20 and 5 bytes count once, at the piece ending in
    // a line feed. A busy reply leaves the request open.
    if (watch.lastWriteAskedForRecord && !busy && buffer[got - 1] == 0x0A) {
        watch.bytesSinceWrite = 0;
        watch.lastWriteAskedForRecord = false;
        ++watch.recordsReceived;
        if (watch.onRecord != nullptr) {
            watch.onRecord(watch.context, watch.recordsReceived);
        }
    }
    return got;
}

void watchedDiscard(void* context) {
    auto& watch = *static_cast<LinkWatch*>(context);
    if (watch.port.discardInput != nullptr) {
        watch.port.discardInput(watch.port.context);
    }
}

} // namespace

SerialLink watchedLink(LinkWatch& watch) {
    return SerialLink{.write = watchedWrite,
                      .read = watchedRead,
                      .discardInput = watchedDiscard,
                      .context = &watch};
}

void startReadout(LinkWatch& watch) {
    watch.bytesReceived = 0;
    watch.bytesSinceWrite = 0;
    watch.recordsReceived = 0;
    watch.bytesSinceWrite = 0;
    watch.lastWriteAskedForRecord = false;
}

} // namespace kelvane::recording
