// The serial ports of the machine and what identifies each of them, for a person choosing the
// analyzer's port and for scripts. The enumeration is per platform (port_list_posix.cpp,
// port_list_win32.cpp); the record and its text and JSON forms are portable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

enum class PortAccess : std::uint8_t {
    Unknown, // not checked (Windows: only opening a COM port would tell, and that takes it)
    Allowed, // the user may open it for reading and writing
    Denied,
};

struct SerialPortInfo {
    std::string device;      // the name a port option takes: /dev/ttyUSB0, COM3
    std::string stableName;  // /dev/serial/by-id/… where there is one; empty otherwise
    std::string description; // the system's name for the device (Windows friendly name)
    std::string driver;      // ftdi_sio, cdc_acm, serial8250; the driver service on Windows
    std::string usbVendorId; // four hexadecimal digits; empty when not a USB device
    std::string usbProductId;
    std::string manufacturer; // USB strings as the device reports them
    std::string product;
    std::string serialNumber;
    PortAccess access = PortAccess::Unknown;
    std::string accessGroup; // when denied: the group whose members may open it (dialout)
};

// The machine's serial ports: on Linux those under /sys and /dev (port_list_posix.h takes other
// roots), on Windows the COM ports the port dialog lists.
std::vector<SerialPortInfo> listSerialPorts();

// One line per port: the device, its stable name, description, driver, USB identity and
// access. Control characters from device strings are shown as \xNN, never sent.
std::string portListText(std::span<const SerialPortInfo> ports);
// {"ports":[{"device":…,"by_id":…,"description":…,"driver":…,"usb":{…}|null,"access":…,
// "group":…}]} with null for what a port does not have, followed by a line feed.
std::string portListJson(std::span<const SerialPortInfo> ports);

// The 0-based index of a COM port name: the decimal number read from the fourth character on
// ("COM3" gives 2, "COM10" 9), or -1 when the name does not begin with C or carries no number
// from 1 to 256 (the index must fit its settings byte and an entry must name the port it opens).
int comPortIndex(const char* name);

// The number of a COM port as a person names it on a command line: "COM3", "com12", the device
// form "COM40:" (one colon, as Windows' own tools take it for every port) or the device path
// "\\.\COM12" or "\\?\COM12" (either case); 0 for anything else, and for numbers outside 1 to
// 256, with a sign, leading zeros or anything else after the digits.
int comPortNumber(std::string_view name);
// The one form of every spelling comPortNumber takes ("com40:", "\\?\COM40" give "COM40"), so
// that one port given twice is seen as one; empty for no COM port name.
std::string comPortCanonicalName(std::string_view name);

// The USB vendor and product of a Windows device instance id ("USB\VID_0403&PID_6001\…",
// "FTDIBUS\VID_0403+PID_6001+…"): four lower-case hexadecimal digits each (as sysfs writes
// them), both empty when the id lacks one.
void usbIdsFromInstanceId(std::string_view instanceId, std::string& vendorId,
                          std::string& productId);

} // namespace kelvane
