/*
 * Drives a program from outside, through its process handles and window messages. startProgram
 * yields a Program whose process and thread handles belong to the caller until closeProgram or
 * endProgram closes them and resets the struct, so one of the two has to follow each successful
 * start. In between, the title and the readout command go through sent messages with a time limit,
 * and processCounts reads the resource figures from the system without involving the window.
 * closeProgramWindows needs no Program and finds its targets by window class.
 */
#include "tests/windows/e2e/program_control.h"

#include "resources/resource_ids.h"
#include "resources/texts.h"
#include "tests/windows/host_paths.h"
#include "tests/windows/window_lookup.h"

#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::e2e {

namespace {

// EnumWindows visits top-level windows only and EnumChildWindows also reaches nested children, so
// no window is counted twice. A process with a main window holding one status bar, and a dialog
// holding three controls, gives 1 + 1 + 1 + 3 = 6. The lambdas capture nothing because they must
// convert to plain callbacks; the state travels through the LPARAM.
DWORD windowCount(DWORD processId) {
    struct Count {
        DWORD processId;
        DWORD windows;
    } count{processId, 0};
    EnumWindows(
        [](HWND candidate, LPARAM context) -> BOOL {
            auto* c = reinterpret_cast<Count*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (owner == c->processId) {
                ++c->windows;
                EnumChildWindows(
                    candidate,
                    [](HWND, LPARAM inner) -> BOOL {
                        ++reinterpret_cast<Count*>(inner)->windows;
                        return TRUE;
                    },
                    context);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count.windows;
}

// The handle count that the system's process list gives for processId, 0 when it is not there.
DWORD listedHandleCount(DWORD processId) {
    // The buffer is 1 MiB and is not grown: a list that does not fit makes the query return a
    // non-zero status, and the count then reads as 0.
    std::vector<std::uint8_t> buffer(1 << 20);
    ULONG needed = 0;
    if (NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), &needed) != 0) {
        return 0;
    }
    for (std::size_t offset = 0; offset < buffer.size();) {
        const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[offset]);
        if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId)) == processId) {
            return entry->HandleCount;
        }
        // NextEntryOffset is relative to the current entry and 0 in the last one; without this
        // break the loop would stay on that entry forever.
        if (entry->NextEntryOffset == 0) {
            break;
        }
        offset += entry->NextEntryOffset;
    }
    return 0;
}

} // namespace

std::optional<Program> startProgram(const std::string& exe, const std::string& arguments,
                                    std::string& error) {
    DWORD startError = 0;
    const std::optional<PROCESS_INFORMATION> process =
        test::startHostProgram(exe, arguments, kStartWaitMs, startError);
    if (!process) {
        error = "cannot start " + test::windowsPath(exe) + " (error " +
                std::to_string(startError) + ")";
        return std::nullopt;
    }
    // From here on the handles belong to started, so a failure below has to go through endProgram.
    Program started{*process,
                    test::waitForProcessWindow(process->dwProcessId, WINDOW_CLASS_NAME, true,
                                               kStartWaitMs)};
    if (started.window == nullptr) {
        error = std::string("no visible ") + WINDOW_CLASS_NAME + " window of " +
                test::windowsPath(exe);
        endProgram(started);
        return std::nullopt;
    }
    // The port opens from a posted message once the loop runs; a sent message is handled
    // after it.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(started.window, WM_NULL, 0, 0, SMTO_NORMAL, kStartWaitMs, &ignored);
    return started;
}

std::string windowTitle(HWND window) {
    // The zeroed buffer makes a timed-out request come back as an empty string. WM_GETTEXT counts
    // the terminator in its size, so at most 255 characters arrive and longer titles are cut.
    char title[256] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title),
                        SMTO_NORMAL, kReadoutWaitMs, &length);
    return title;
}

bool runReadoutCommand(HWND window) {
    DWORD_PTR ignored = 0;
    // The function's own result tells whether the message was handled in time. What the window
    // procedure returned lands in ignored, so true does not mean that the readout succeeded.
    return SendMessageTimeoutA(window, WM_COMMAND, MAKEWPARAM(CMD_READOUT, 0), 0, SMTO_NORMAL,
                               kReadoutWaitMs, &ignored) != 0;
}

ProcessCounts processCounts(const PROCESS_INFORMATION& process) {
    ProcessCounts counts;
    counts.gdiObjects = GetGuiResources(process.hProcess, GR_GDIOBJECTS);
    counts.userObjects = GetGuiResources(process.hProcess, GR_USEROBJECTS);
    // A call that succeeds with a count of 0 is treated like a failed one, and both fall back to
    // the process list.
    if (!GetProcessHandleCount(process.hProcess, &counts.handles) || counts.handles == 0) {
        counts.handles = listedHandleCount(process.dwProcessId);
    }
    counts.windows = windowCount(process.dwProcessId);
    return counts;
}

std::optional<DWORD> closeProgram(Program& program) {
    // Posted, so this call returns at once and the time limit lies in the wait on the process
    // below.
    PostMessageA(program.window, WM_CLOSE, 0, 0);
    std::optional<DWORD> exitCode;
    // The exit code is read only after the process has ended; before that GetExitCodeProcess would
    // report STILL_ACTIVE (259) as if it were a code.
    if (WaitForSingleObject(program.process.hProcess, kExitWaitMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(program.process.hProcess, &code);
        exitCode = code;
    } else {
        // The 3 given here never reaches the caller, as exitCode stays empty on this path.
        TerminateProcess(program.process.hProcess, 3);
    }
    CloseHandle(program.process.hThread);
    CloseHandle(program.process.hProcess);
    program = Program{};
    return exitCode;
}

void endProgram(Program& program) {
    TerminateProcess(program.process.hProcess, 3);
    // TerminateProcess only starts the ending, so this waits until the process is really gone or
    // the limit has passed.
    WaitForSingleObject(program.process.hProcess, kExitWaitMs);
    CloseHandle(program.process.hThread);
    CloseHandle(program.process.hProcess);
    program = Program{};
}

int closeProgramWindows() {
    int closed = 0;
    // With no parent given, FindWindowExA searches the top-level windows that come after the last
    // one found, which moves the loop on to the next match.
    for (HWND window = FindWindowA(WINDOW_CLASS_NAME, nullptr); window != nullptr;
         window = FindWindowExA(nullptr, window, WINDOW_CLASS_NAME, nullptr)) {
        PostMessageA(window, WM_CLOSE, 0, 0);
        ++closed;
    }
    return closed;
}

} // namespace kelvane::e2e
