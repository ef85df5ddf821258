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
// read waits at most readWaitMs(portSettings) for a line feed (500 ms from 1200 bit/s up) and
// takes what has arrived, up to its capacity, leaving the rest in the driver. A transfer that
// fails clears the port's communication error, so that the next exchange works again, or, when
// the device has gone, marks the port lost.
void openSerialPort(std::uint8_t portIndex, PortSettings portSettings);

// True while a port is open (for tests).
bool serialPortIsOpen();

// The port is lost when its device went away while it was open (a USB serial adapter pulled
// out): a transfer or a look at its status failed in a way that says so. The handle is then
// closed, and the port is opened again, with the same index and settings, by the next readout
// or a port's arrival. A port that failed to open in openSerialPort is not lost, only absent.
bool serialPortIsLost();

// A lost port: one attempt to open it again. True when the port is not lost (any more).
bool reopenLostSerialPort();

// Before each readout: finds a device that went away since the last transfer, and then opens a
// lost port again (one attempt). False when the port stays lost, so the readout cannot run.
bool serialPortReadyForReadout();

// How many times a device handle was opened, for the tests.
std::uint32_t serialPortOpenings();

// The overlapped record's event: created by the first openSerialPort and kept for the process.
HANDLE serialPortEvent();

} // namespace kelvane
