// What opening a serial port came to, on every platform: a small closed set of results, the
// system's own error code apart, and one line for a person.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

enum class PortOpenResult : std::uint8_t {
    Ok,
    NotFound,         // no such device
    PermissionDenied, // the user may not open it (dialout group)
    Busy,             // another program holds it
    NotATerminal,     // the path is not a terminal device (not a serial port)
    UnsupportedLine,  // the system cannot set the rate or framing
    Failed,           // anything else; message says what
};

struct PortOpenStatus {
    PortOpenResult result;
    int systemError;     // errno (Windows: GetLastError) of the failing call, 0 when none
    std::string message; // one line for a person: what failed and on which path
};

} // namespace kelvane
