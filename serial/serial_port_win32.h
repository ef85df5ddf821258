// COM ports, overlapped, behind the serial seam: the program's one port, and ports of their own
// for the command-line tool (one per analyzer of serve), each record with its own handle, record
// and event, reached through its link's context.
#pragma once

#include "serial/port_open_status.h"
#include "serial/port_settings.h"
#include "serial/serial_link.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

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

// Puts the open port's line back as it was found and closes it, if there is one, and opens
// "\\.\COM<portIndex + 1>" with the settings; on failure the program has no port, and the port
// counts as lost. At process exit the port stays as set: the exit releases it.
//
// Through the link, a write returns when it has gone out (or failed) with the count written; a
// read waits at most readWaitMs(portSettings) for a line feed (500 ms from 1200 bit/s up) and
// takes what has arrived, up to its capacity, leaving the rest in the driver. A transfer that
// fails clears the port's communication error, so that the next exchange works again, or, when
// it fails as no working port does, marks the port lost (see serialPortIsLost).
void openSerialPort(std::uint8_t portIndex, PortSettings portSettings);

// True while a port is open (for tests).
bool serialPortIsOpen();

// The port is lost when it is no working port: it did not open (an adapter that is away, a
// port another program holds), its line cannot be read (no serial port), or its device went
// away while it was open (a USB serial adapter pulled out), which a transfer or a look at its
// status tells by failing in a way no working port does. The handle is then closed, and the
// port is opened again, with the same index and settings, by the next readout or a port's
// arrival, never in the step that found it lost.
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

// A port of the tool's own. Reads, writes and the loss of the device behave as for the
// program's port; unlike it, a port whose driver refuses the line parameters is not kept.
struct ComPort;
struct ComPortDeleter {
    void operator()(ComPort* port) const; // puts the line back as it was and closes
};
using ComPortHandle = std::unique_ptr<ComPort, ComPortDeleter>;

// Opens the COM port that name gives ("COM3", "com12", "\\.\COM12"; see comPortNumber)
// exclusively with the line parameters of settings; shownName is the port as the messages call
// it. A name that is no COM port, and a port that is missing, in use, no serial port or refuses
// the parameters, is an error that says so.
PortOpenStatus openComPort(const std::string& name, const std::string& shownName,
                           PortSettings settings, ComPortHandle& port);

// The port's link; valid while the port lives.
SerialLink comPortLink(ComPort& port);

// True once the device has gone away (an unplugged adapter): reads and writes fail until the
// port is opened again.
bool comPortLost(const ComPort& port);

} // namespace kelvane
