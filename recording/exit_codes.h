// The exit codes of kelvane-cli, written once: the code uses them and --help and the
// documentation list them from this table.
#pragma once

#include <array>
#include <string_view>

namespace kelvane::recording {

enum class ExitCode : int {
    Ok = 0,
    OtherError = 1,  // any other input/output failure
    Usage = 2,       // a malformed or missing argument
    PortMissing = 3, // no such device, or not a serial port
    PermissionDenied = 4,
    PortBusy = 5,
    NoAnswer = 6,       // the analyzer does not echo its commands
    BusyTooLong = 7,    // the analyzer kept answering busy
    TransferFailed = 8, // a record of the transfer was rejected
    NoReadout = 9,      // watch ended without one good readout
};

struct ExitCodeEntry {
    ExitCode code;
    std::string_view meaning;
};

inline constexpr std::array<ExitCodeEntry, 10> kExitCodes{{
    {ExitCode::Ok, "success"},
    {ExitCode::OtherError, "other input/output error (a rate the port cannot set, a log file)"},
    {ExitCode::Usage, "usage error: a malformed or missing argument"},
    {ExitCode::PortMissing, "the serial port does not exist or is not a serial port"},
    {ExitCode::PermissionDenied, "no permission to open the port (join the dialout group)"},
    {ExitCode::PortBusy, "the port is in use by another program"},
    {ExitCode::NoAnswer, "the analyzer does not answer (no echo of a command)"},
    {ExitCode::BusyTooLong, "the analyzer stayed busy for too long"},
    {ExitCode::TransferFailed, "the transfer failed: a record was rejected (which, and why)"},
    {ExitCode::NoReadout, "watch ended without a good readout (each failure was reported)"},
}};

constexpr int exitValue(ExitCode code) {
    return static_cast<int>(code);
}

} // namespace kelvane::recording
