#include "toolkit/stop_signals.h"

#include <windows.h>

#include <algorithm>

namespace kelvane::toolkit {

namespace {

// Ctrl-C and Ctrl-Break are stop requests as SIGINT is natively. Closing the console window,
// logging off and shutting down are too, but the system ends the process once the handler returns
// (for a closed console after 5 s at the latest): the handler then waits for the command to
// finish, and asks for the second stage (abandon the readout in progress) when that takes long.
constexpr DWORD kFirstStageMs = 2500;
constexpr DWORD kSecondStageMs = 1500;

HANDLE stopEvent = nullptr;     // manual reset: set by the first stop request
HANDLE finishedEvent = nullptr; // manual reset: set when the StopSignals ends
HANDLE waitingThread = nullptr; // the thread that made the StopSignals

void requestStop() {
    countStopRequest();
    SetEvent(stopEvent);
    // A write blocked on a stalled standard output returns, so that the stop is seen.
    CancelSynchronousIo(waitingThread);
}

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requestStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestStop();
        if (WaitForSingleObject(finishedEvent, kFirstStageMs) != WAIT_OBJECT_0) {
            requestStop();
            WaitForSingleObject(finishedEvent, kSecondStageMs);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

struct StopSignals::Previous {};

StopSignals::StopSignals(HangUp) { // Windows has no SIGHUP
    clearStopRequests();
    // One pair of events for the process; each StopSignals starts them afresh.
    if (stopEvent == nullptr) {
        stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        finishedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ResetEvent(stopEvent);
    ResetEvent(finishedEvent);
    if (waitingThread != nullptr) {
        CloseHandle(waitingThread);
    }
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &waitingThread, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
    // A console close waiting in the handler may now let the process end. The events stay for
    // that handler and are released at process exit.
    SetEvent(finishedEvent);
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    clearStopRequests();
}

void sleepUntilStopRequest(std::int64_t ms) {
    WaitForSingleObject(stopEvent, static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1)));
}

// The console's control handler runs on a thread of its own that the system starts: no thread
// of the command takes a stop request, and there is nothing to block.
struct StopSignalsBlocked::Mask {};

StopSignalsBlocked::StopSignalsBlocked() = default;

StopSignalsBlocked::~StopSignalsBlocked() = default;

} // namespace kelvane::toolkit
