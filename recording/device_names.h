// What Windows takes a file name for, written once for every name the tools make or are given:
// a log named on the command line, and every file serve names after an analyzer (its log, its
// energy state, their temporary and set-aside names). The rule is portable and applies on every
// build, since a config written on Linux may be used on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::recording {

// A file, Windows' null device (NUL, which takes rows and drops them, as /dev/null does
// natively), or another device (a COM port, the console, a printer), which is no place for
// rows. The rules are Windows' own: the reserved names CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also
// with the superscript digits 1, 2, 3), CONIN$ and CONOUT$, in any case, as the last part of a
// path, before an extension or a colon and trailing blanks ("COM7.csv", "com7 .log", "COM7:" are
// all the port COM7); and the device namespace (\\.\COM12, \\?\COM12). "COMn:" names a COM port
// for every n, as the tool itself takes it. A colon after a file name starts a stream name
// ("x.csv:COM7" is a stream of x.csv), no device.
enum class WindowsName : std::uint8_t { File, NullDevice, Device };
WindowsName windowsNameKind(std::string_view path);

// The device that path names on Windows, as Windows spells it ("COM7" for "com7 .csv" and
// "COM7:", "AUX", "NUL", "\\.\PhysicalDrive0"); empty for a file.
std::string windowsDeviceName(std::string_view path);

// For a file named after something given (an analyzer's name): empty when fileName is a file on
// every system, else why not, for a message: "'COM5.energy.json' is the device COM5 on Windows".
std::string deviceFileNameProblem(std::string_view fileName);

// A form of name whose files are no device: the part that Windows reads as a device gets
// "-port" ("COM5" gives "COM5-port", "aux.2" "aux-port.2"); any other name stays as it is.
std::string nonDeviceName(std::string_view name);

} // namespace kelvane::recording
