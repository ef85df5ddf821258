// The whole readout over a fuzzed serial link: whatever the other end sends, the image is taken
// only when complete, and otherwise keeps the previous readout's bytes exactly.
#include "protocol/block_reader.h"
#include "protocol/readout.h"
#include "tests/support/memory_link.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is cut into replies at each 0xFF byte; reply i answers write i.
    std::vector<test::Bytes> replies(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            replies.emplace_back();
        } else {
            replies.back().push_back(data[i]);
        }
    }
    test::MemoryLink link;
    link.setTickPerRead(7);
    link.script(std::move(replies));

    MeasurementImage image;
    image.fill(0xC3);
    const MeasurementImage before = image;
    const ReadoutResult result = performReadout(image);

    // Whole exactly when every byte was accepted, whatever ended the block.
    const bool complete = result.acceptedBytes == kImageSize;
    if (result.imageTaken != complete) {
        std::abort();
    }
    if (!result.imageTaken && image != before) {
        std::abort(); // a failed readout must not tear the shown image
    }
    if (result.acceptedBytes < 0 || result.acceptedBytes > kImageSize) {
        std::abort();
    }
    return 0;
}
