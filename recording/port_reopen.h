// Reopening a port that went away (an unplugged USB adapter): first after a short wait, then at
// doubling intervals up to the longest, so a port that comes back is found soon and one that
// stays away costs little.
#pragma once

#include <algorithm>

namespace kelvane::recording {

inline constexpr int kFirstReopenWaitMs = 250;
inline constexpr int kLongestReopenWaitMs = 5000;

constexpr int nextReopenWaitMs(int waitMs) {
    return std::min(waitMs * 2, kLongestReopenWaitMs);
}

} // namespace kelvane::recording
