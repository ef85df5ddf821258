// kelvane.exe as a process the driver starts, commands and ends: its window, its title, the
// readout command, its GDI, user and handle counts, its exit code.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace kelvane::e2e {

inline constexpr DWORD kStartWaitMs = 30000;
inline constexpr DWORD kReadoutWaitMs = 60000; // the slowest faulty readout takes about 7 s
inline constexpr DWORD kExitWaitMs = 30000;

struct Program {
    PROCESS_INFORMATION process{};
    HWND window = nullptr;
};

// Starts the program (a host path) with the arguments and waits for its visible main window and
// for its port to have been opened; nothing, with the reason in error, when it does not come up
// (a program without its window is ended).
std::optional<Program> startProgram(const std::string& exe, const std::string& arguments,
                                    std::string& error);

// The window's title, asked with a time limit so that a hung window does not hang the driver.
std::string windowTitle(HWND window);

// The readout command as the menu gives it. Sent rather than posted so that the call returns
// once the readout has run to its end inside the window procedure; false when the window did
// not answer within kReadoutWaitMs.
bool runReadoutCommand(HWND window);

// GetGuiResources as the system gives it, the handle count, and the windows of the process
// (top-level and child), which stand in for user objects where GetGuiResources gives nothing.
// Wine 8 answers GetGuiResources with 0 (ERROR_CALL_NOT_IMPLEMENTED) and GetProcessHandleCount
// with a count of 0, even for the calling process; its process list has the real handle count.
struct ProcessCounts {
    DWORD gdiObjects = 0;
    DWORD userObjects = 0;
    DWORD handles = 0;
    DWORD windows = 0;
};

ProcessCounts processCounts(const PROCESS_INFORMATION& process);

// Closes the window as its close button does and returns the process's exit code (nothing when
// it did not end within kExitWaitMs; it is then ended).
std::optional<DWORD> closeProgram(Program& program);

// Ends a program that no longer answers.
void endProgram(Program& program);

// Closes every main window of the program as its close button does, for a program started by
// someone else; returns how many there were.
int closeProgramWindows();

} // namespace kelvane::e2e
