// Host paths (/...) as Windows programs under Wine reach them, through the drive Z: that Wine
// maps to the host's root, and starting a program given by such a path.
#pragma once

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kelvane::test {

inline std::string windowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

// Starts the program with the arguments and waits until it is ready for input (at most
// waitMs); nothing, with the system's error code in error, when it cannot be started.
inline std::optional<PROCESS_INFORMATION> startHostProgram(const std::string& exe,
                                                           const std::string& arguments,
                                                           DWORD waitMs, DWORD& error) {
    const std::string program = windowsPath(exe);
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty()) {
        commandLine += " " + arguments;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        error = GetLastError();
        return std::nullopt;
    }
    WaitForInputIdle(process.hProcess, waitMs);
    return process;
}

} // namespace kelvane::test
