// The program's one COM port, overlapped, behind the serial seam.
#pragma once

#include "serial/port_settings.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// The fixed device control block every configuration starts from, with the settings byte's
// rate, parity, data bits and stop bits put in.
DCB settingsToDcb(PortSettings settings);
PortSettings dcbToSettings(const DCB& dcb);

// Closes the open port, if any, and opens "\\.\COM<portIndex + 1>" with the settings; on
// failure the program has no port. Installs the port as the current serial link.
void openSerialPort(std::uint8_t portIndex, PortSettings portSettings);

// True while a port is open (for tests and the port dialog's reopen rule).
bool serialPortIsOpen();

} // namespace kelvane
