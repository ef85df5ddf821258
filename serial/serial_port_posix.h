// A serial port on a POSIX terminal device (a USB serial adapter, a pseudo-terminal) behind the
// serial seam. The header carries no system header; the terminal state lives in the .cpp.
#pragma once

#include "serial/port_settings.h"
#include "serial/serial_link.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane {

enum class PortOpenResult : std::uint8_t {
    Ok,
    NotFound,         // no such device
    PermissionDenied, // the user may not open it (dialout group)
    Busy,             // another program holds it
    NotATerminal,     // the path is not a terminal device
    UnsupportedLine,  // the system cannot set the rate or framing
    Failed,           // anything else; message says what
};

struct PortOpenStatus {
    PortOpenResult result;
    int systemError;     // errno of the failing call, 0 when none
    std::string message; // one line for a person: what failed and on which path
};

struct PosixSerialPort; // open descriptor, saved terminal settings

struct PosixPortDeleter {
    void operator()(PosixSerialPort* port) const; // restores the terminal settings and closes
};
using PosixPortHandle = std::unique_ptr<PosixSerialPort, PosixPortDeleter>;

// Opens path exclusively in raw mode with the line parameters of settings.
PortOpenStatus openPosixSerialPort(const char* path, PortSettings settings, PosixPortHandle& port);

// A link whose read keeps the seam's contract: waits at most readWaitMs of the port's settings
// for a line feed, takes what has arrived, leaves bytes beyond capacity for the next read. Valid
// while port lives.
SerialLink posixSerialLink(PosixSerialPort& port);

// True once the device has gone away (adapter unplugged): reads and writes fail for good.
bool posixPortLost(const PosixSerialPort& port);

} // namespace kelvane
