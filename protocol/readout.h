// A complete readout: stop any transfer, start the image transfer, read the whole image.
#pragma once

#include "measurement/measurement_image.h"

#include <cstdint>

namespace kelvane {

// What one readout came to, for callers that tell a person what happened.
struct ReadoutResult {
    std::int32_t stopResult;     // sendCommand(stopCommand): 4 or a negative code
    std::int32_t transferResult; // sendCommand(transferCommand): 4 or a negative code
    std::int32_t blockResult;    // readBlock, or 0 when the block was not started
    std::int32_t acceptedBytes;  // data bytes of the records accepted
    bool imageTaken;             // the new image replaced the previous one
    std::uint32_t elapsedMs;     // from before the stop command to the end of the block
};

// Empties the link's receive side, then reads the image into a scratch copy and takes it into
// image exactly when all 274 bytes were accepted, whatever ended the block afterwards (the empty
// record, a further data record, a closing record that failed). Otherwise image keeps the
// previous readout.
ReadoutResult performReadout(MeasurementImage& image);

// What the readout needs of the window that started it.
struct ReadoutHost {
    void* context;
    // Shows the wait cursor and returns what to put back afterwards.
    void* (*showWaitCursor)(void* context);
    void (*restoreCursor)(void* context, void* previous);
    void (*beep)(void* context);
    void (*setTitle)(void* context, const char* text);
    void (*refreshTable)(void* context);
};

// The menu command's readout: wait cursor, one beep for each control command that fails and
// for a block that failed, the elapsed time "N ms" as title and a redraw when the image was taken.
ReadoutResult runReadout(const ReadoutHost& host, MeasurementImage& image);

// "%u ms" of the elapsed time into out (at least 64 characters).
void formatElapsedTitle(std::uint32_t elapsedMs, char* out, std::int32_t capacity);

} // namespace kelvane
