// The program's one COM port, overlapped, behind the serial seam.
#pragma once

#include "serial/port_settings.h"
#include "serial/serial_link.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// The fixed device control block every configuration starts from: 9600 bit/s 7E1, CTS output
// flow control, DTR on, RTS handshake, abort on error, line feed as the event character.
extern const DCB dcbTemplate;
// Reads return at once with what has arrived; a write may take 10 ms per byte plus 100 ms.
extern const COMMTIMEOUTS portTimeouts;

// The fixed device control block every configuration starts from, with the settings byte's
// rate, parity, data bits and stop bits put in.
DCB settingsToDcb(PortSettings settings);
PortSettings dcbToSettings(const DCB& dcb);

// The link to the program's one COM port (without an open port, writes and reads return 0),
// and GetTickCount as a tick source; the program installs both once for its thread.
const SerialLink& comPortLink();
TickSource windowsTickSource();

// Closes the open port, if any, and opens "\\.\COM<portIndex + 1>" with the settings; on
// failure the program has no port.
//
// Through the link, a write returns when it has gone out (or failed) with the count written; a
// read waits at most 500 ms for a line feed and takes what has arrived, up to its capacity,
// leaving the rest in the driver. A transfer that fails clears the port's communication error,
// so that the next exchange works again.
void openSerialPort(std::uint8_t portIndex, PortSettings portSettings);

// True while a port is open (for tests and the port dialog's reopen rule).
bool serialPortIsOpen();

// The overlapped record's event: created by the first openSerialPort and kept for the process.
HANDLE serialPortEvent();

} // namespace kelvane
