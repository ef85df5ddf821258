// Where an analyzer is read: its port and line parameters, or the built-in simulated analyzer.
// The one record for read, watch and serve (serve's analyzers carry it with their names).
#pragma once

#include "serial/port_settings.h"

#include <cstdint>
#include <string>

namespace kelvane::recording {

struct LineTarget {
    std::string path; // the device; for a simulated analyzer what is shown as its port
    PortSettings settings = kDefaultPortSettings;
    // Above 0: no device, but the built-in simulated analyzer with this seed on a line of its own
    // in memory, paced at the rate of settings.
    std::uint32_t simulatedSeed = 0;
};

} // namespace kelvane::recording
