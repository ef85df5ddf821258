// The serial ports of a Linux machine, found through sysfs and /dev. The roots are parameters so
// that a test can hand over a tree of its own.
#pragma once

#include "serial/port_list.h"

#include <filesystem>
#include <vector>

namespace kelvane {

struct PortSearchRoots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
};

// Every terminal of sysfs class "tty" that has a device behind it and a node under roots.dev,
// except serial-core ports without a UART (a ttyS whose port type is unknown), sorted by device
// name with numbers in numeric order (ttyUSB2 before ttyUSB10). Stable names come from
// roots.dev/serial/by-id; access is judged for the calling process without opening the port.
std::vector<SerialPortInfo> listSerialPorts(const PortSearchRoots& roots);

} // namespace kelvane
