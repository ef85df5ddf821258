/*
 * Decides by Windows' naming rules whether a path names a device or a file. readWindowsName does
 * the work and returns the kind and the device's spelling together; the public kind and name
 * queries each hand out one half of that. The message and the renaming function are built on those
 * two queries, so their answers agree about which names are devices.
 */
#include "recording/device_names.h"

#include "serial/port_list.h"
#include "toolkit/argument_values.h"

#include <algorithm>

namespace kelvane::recording {

namespace {

// The names Windows keeps for its devices, in upper case; "¹", "²" and "³" in UTF-8.
constexpr std::string_view kReservedNames[] = {
    "CON",  "PRN",         "AUX",         "NUL",         "CONIN$",      "CONOUT$", "COM0",
    "COM1", "COM2",        "COM3",        "COM4",        "COM5",        "COM6",    "COM7",
    "COM8", "COM9",        "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT0",    "LPT1",
    "LPT2", "LPT3",        "LPT4",        "LPT5",        "LPT6",        "LPT7",    "LPT8",
    "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};
constexpr std::string_view kNullDevice = "NUL";
constexpr std::string_view kNonDeviceMark = "-port";

// Changes only a to z, whatever the locale, so the UTF-8 bytes of a superscript digit pass through
// and still match kReservedNames.
std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return upper;
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isDriveLetter(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The part of a path's last part that Windows compares with its reserved names: up to an
// extension or a colon, without trailing blanks.
std::string_view reservedStem(std::string_view part) {
    // Without a dot or colon, find_first_of gives npos and substr keeps the whole part. "com7
    // .log" becomes "com7 " here and "com7" after the loop.
    std::string_view base = part.substr(0, part.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    return base;
}

struct Reading {
    WindowsName kind = WindowsName::File;
    std::string device; // as Windows spells it; empty for a file
};

Reading device(std::string name) {
    // Braced initializers are evaluated left to right, so name is compared before it is moved
    // from.
    return {name == kNullDevice ? WindowsName::NullDevice : WindowsName::Device, std::move(name)};
}

Reading readWindowsName(std::string_view path) {
    // \\.\ and \\?\ open the device namespace; \\?\C:\... and \\?\UNC\... are still files.
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
        (path[2] == '.' || path[2] == '?') && isSeparator(path[3])) {
        const std::string_view rest = path.substr(4);
        if (!isDriveLetter(rest) && upperAscii(rest.substr(0, 4)) != "UNC\\") {
            return upperAscii(rest) == kNullDevice ? device(std::string(kNullDevice))
                                                   : device("\\\\.\\" + std::string(rest));
        }
        // A drive or UNC path still goes through the checks below: \\?\C:\logs\aux.csv continues
        // as C:\logs\aux.csv, whose last part gives AUX.
        path = rest;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            start = i + 1;
        }
    }
    std::string_view part = path.substr(start);
    if (start == 0 && isDriveLetter(part)) {
        part.remove_prefix(2); // "C:COM7", relative to drive C's folder
    }
    // Catches ports beyond the reserved list, such as "COM12:". When comPortNumber gives 0, the
    // part goes on to the list.
    if (part.ends_with(':')) {
        if (const int number = comPortNumber(part); number != 0) {
            return device("COM" + std::to_string(number));
        }
    }
    const std::string upper = upperAscii(reservedStem(part));
    for (const std::string_view name : kReservedNames) {
        // The whole stem has to match, so "COM10.csv" is a file: the list stops at COM9.
        if (upper == name) {
            return device(upper);
        }
    }
    return {};
}

} // namespace

WindowsName windowsNameKind(std::string_view path) {
    return readWindowsName(path).kind;
}

std::string windowsDeviceName(std::string_view path) {
    return readWindowsName(path).device;
}

std::string deviceFileNameProblem(std::string_view fileName) {
    const std::string device = windowsDeviceName(fileName);
    return device.empty() ? std::string()
                          : toolkit::quoted(fileName) + " is the device " + device + " on Windows";
}

std::string nonDeviceName(std::string_view name) {
    if (windowsNameKind(name) == WindowsName::File) {
        return std::string(name);
    }
    // With no dot or colon, npos is cut to the size, so substr yields an empty tail instead of
    // throwing. Blanks before the extension are lost: "com7 .log" gives "com7-port.log".
    const std::size_t end = std::min(name.find_first_of(".:"), name.size());
    return std::string(reservedStem(name)) + std::string(kNonDeviceMark) +
           std::string(name.substr(end));
}

} // namespace kelvane::recording
