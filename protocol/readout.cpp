#include "protocol/readout.h"

#include "protocol/block_reader.h"
#include "protocol/command_exchange.h"
#include "protocol/commands.h"
#include "resources/texts.h"
#include "serial/serial_link.h"

#include <cstdio>

namespace kelvane {

namespace {

constexpr std::int32_t kTitleCapacity = 64;

void beepIfHost(const ReadoutHost* host) {
    if (host != nullptr && host->beep != nullptr) {
        host->beep(host->context);
    }
}

// The readout's steps; host, when given, hears a failed stop command at the moment it fails.
ReadoutResult readoutSteps(MeasurementImage& image, const ReadoutHost* host) {
    ReadoutResult result{};
    const std::uint32_t start = tickCount();

    // Nothing that arrived before the readout began can be an answer to it (a line from an
    // analyzer that was reset, from another program on the line, a reply nobody read): left in
    // place, it would be taken for the stop command's echo and keep every reply one behind.
    serialDiscardInput();
    result.stopResult = sendCommand(stopCommand.data(), stopCommand.size());
    if (result.stopResult != static_cast<std::int32_t>(stopCommand.size())) {
        beepIfHost(host); // a transfer may still start
    }
    result.transferResult = sendCommand(transferCommand.data(), transferCommand.size());
    if (result.transferResult != static_cast<std::int32_t>(transferCommand.size())) {
        result.elapsedMs = tickCount() - start;
        return result;
    }

    // A block that fails half-way must not leave a mix of two readouts in the image, so the
    // transfer goes into a scratch copy that replaces the image only when it arrived whole.
    MeasurementImage scratch{};
    const BlockRequest request{scratch.data(), kImageSize, exchangeCommand, kImageGroupTable.data(),
                               0};
    result.blockResult = readBlock(request, &result.acceptedBytes);
    result.elapsedMs = tickCount() - start;

    // Every byte of the image arrived and passed its checks exactly when all of it was accepted,
    // whatever ended the block after that: the empty record, a further data record, or a closing
    // record that timed out, was garbled or failed its check digit.
    if (result.acceptedBytes == kImageSize) {
        image = scratch;
        result.imageTaken = true;
    }
    return result;
}

} // namespace

ReadoutResult performReadout(MeasurementImage& image) {
    return readoutSteps(image, nullptr);
}

ReadoutResult runReadout(const ReadoutHost& host, MeasurementImage& image) {
    void* previousCursor =
        host.showWaitCursor != nullptr ? host.showWaitCursor(host.context) : nullptr;
    const ReadoutResult result = readoutSteps(image, &host);
    // One beep for a transfer that did not start or a block that did not arrive whole; title,
    // image and table then stay as they were.
    if (!result.imageTaken) {
        beepIfHost(&host);
    }
    if (host.restoreCursor != nullptr) {
        host.restoreCursor(host.context, previousCursor);
    }
    if (!result.imageTaken) {
        return result;
    }
    char title[kTitleCapacity];
    formatElapsedTitle(result.elapsedMs, title, kTitleCapacity);
    if (host.setTitle != nullptr) {
        host.setTitle(host.context, title);
    }
    if (host.refreshTable != nullptr) {
        host.refreshTable(host.context);
    }
    return result;
}

void formatElapsedTitle(std::uint32_t elapsedMs, char* out, std::int32_t capacity) {
    if (out == nullptr || capacity <= 0) {
        return;
    }
    std::snprintf(out, static_cast<std::size_t>(capacity), TITLE_ELAPSED_FORMAT,
                  static_cast<unsigned>(elapsedMs));
}

} // namespace kelvane
