// A stored settings value of any size and content: longer than the record is refused and
// changes nothing; otherwise exactly the leading bytes are replaced and the rest kept.
#include "app/instance_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstanceConfig config{};
    config.portSettings = kDefaultPortSettings;
    config.selectionFlags = 0x12345678;
    config.reserved.fill(0x77);
    const InstanceConfigImage before = configToBytes(config);

    const bool taken = loadConfigValue(config, data, size);
    const InstanceConfigImage after = configToBytes(config);
    if (taken != (size <= static_cast<std::size_t>(kInstanceConfigSize))) {
        std::abort();
    }
    if (!taken) {
        if (after != before) {
            std::abort();
        }
        return 0;
    }
    if (std::memcmp(after.data(), data, size) != 0 ||
        std::memcmp(after.data() + size, before.data() + size, after.size() - size) != 0) {
        std::abort();
    }
    // The record's image round-trips.
    if (configToBytes(configFromBytes(after)) != after) {
        std::abort();
    }
    return 0;
}
