// The simulator's pseudo-random source, shared by the fault draws and the realistic values.
#pragma once

#include <cstdint>

namespace kelvane::sim {

// splitmix64: small, good enough to vary values, the same on every platform.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high).
    double between(double low, double high) {
        return low + (high - low) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }
    // Uniform in [0, count).
    std::int32_t below(std::int32_t count) {
        return static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(count));
    }
};

} // namespace kelvane::sim
