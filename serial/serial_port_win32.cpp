#include "serial/serial_port_win32.h"

#include "serial/serial_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kelvane {

const DCB dcbTemplate = {
    .DCBlength = sizeof(DCB),
    .BaudRate = CBR_9600,
    .fBinary = 1,
    .fParity = 0,
    .fOutxCtsFlow = 1,
    .fOutxDsrFlow = 0,
    .fDtrControl = DTR_CONTROL_ENABLE,
    .fDsrSensitivity = 0,
    .fTXContinueOnXoff = 1,
    .fOutX = 0,
    .fInX = 0,
    .fErrorChar = 0,
    .fNull = 0,
    .fRtsControl = RTS_CONTROL_HANDSHAKE,
    .fAbortOnError = 1,
    .fDummy2 = 0,
    .wReserved = 0,
    .XonLim = 2048,
    .XoffLim = 512,
    .ByteSize = 7,
    .Parity = EVENPARITY,
    .StopBits = ONESTOPBIT,
    .XonChar = 0x11,
    .XoffChar = 0x13,
    .ErrorChar = 0,
    .EofChar = 0,
    .EvtChar = '\n', // the line feed ends the read wait
    .wReserved1 = 0,
};

const COMMTIMEOUTS portTimeouts = {
    .ReadIntervalTimeout = MAXDWORD,
    .ReadTotalTimeoutMultiplier = 0,
    .ReadTotalTimeoutConstant = 0,
    .WriteTotalTimeoutMultiplier = 10,
    .WriteTotalTimeoutConstant = 100,
};

DCB settingsToDcb(PortSettings settings) {
    const LineParameters parameters = lineParametersFromSettings(settings);
    DCB dcb = dcbTemplate;
    dcb.BaudRate = parameters.baudRate;
    dcb.Parity = parameters.parity;
    dcb.fParity = parityCheckEnabled(parameters) ? 1 : 0;
    dcb.ByteSize = parameters.byteSize;
    dcb.StopBits = parameters.stopBits;
    return dcb;
}

PortSettings dcbToSettings(const DCB& dcb) {
    return settingsFromLineParameters({.baudRate = dcb.BaudRate,
                                       .byteSize = dcb.ByteSize,
                                       .parity = dcb.Parity,
                                       .stopBits = dcb.StopBits});
}

namespace {

// Prefixing the device namespace lets ports above COM9 open the same way.
constexpr char kDevicePathFormat[] = "\\\\.\\COM%u";

// An immediate read of bytes already queued, or a write's completion after its own time-out,
// may take this much longer before it is cancelled; no driver should ever need it.
constexpr DWORD kCompletionGraceMs = 50;
// Between two looks at the queue when the event wait did not wait (Wine's on a pseudo-terminal
// returns at once), so that the read does not spin.
constexpr DWORD kIdlePollMs = 1;
// The longest single wait on the event before the record's status is looked at again.
constexpr DWORD kCompletionSliceMs = 10;

// The port of the process. It, its record and its event live until process exit, which
// releases them.
OVERLAPPED firstRecord{};

struct SerialPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // One record for every write, event wait and read; only one of them is outstanding at a
    // time. Its file offset stays 0. It is replaced only if a driver never lets go of it.
    OVERLAPPED* overlapped = &firstRecord;
    // Written by an event wait when it completes, so it must outlive the call that started it.
    DWORD eventMask = 0;
    // Set when the driver's event wait cannot be relied on: under Wine (it ends at once on a
    // pseudo-terminal, and now and then never ends and cannot be cancelled), or once an event
    // wait has ended without the event. The reads of this port then look at the queue in short
    // sleeps instead.
    bool eventWaitReturnsEarly = false;
    // What the port was opened with, to open it again after a driver kept an operation.
    std::uint8_t portIndex = 0;
    PortSettings portSettings = kDefaultPortSettings;
};

SerialPort port;

bool isOpen() {
    return port.handle != INVALID_HANDLE_VALUE;
}

// Takes the driver's error state off the port (with fAbortOnError every transfer fails until
// it is cleared) and returns the number of bytes queued for reading, or -1 if the port does
// not answer.
std::int64_t clearErrorAndCountQueued() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.handle, &errors, &status)) {
        return -1;
    }
    return status.cbInQue;
}

// Polls the shared record for completion for at most limitMs. The record's status, not only its
// event, decides: Wine may signal the auto-reset event a moment before it writes the status, and
// a wait that has taken the signal then finds the operation still pending; so the event is waited
// on in short slices and the status looked at after each.
bool awaitCompletion(DWORD limitMs) {
    const DWORD start = GetTickCount();
    while (!HasOverlappedIoCompleted(port.overlapped)) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= limitMs) {
            return false;
        }
        if (WaitForSingleObject(port.overlapped->hEvent,
                                std::min(kCompletionSliceMs, limitMs - elapsed)) == WAIT_FAILED) {
            Sleep(1);
        }
    }
    return true;
}

// Wine's own loader exports this; Windows has no such function.
bool runsUnderWine() {
    static const bool wine =
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// Opens "\\.\COM<portIndex + 1>" and configures it; the handle is none when that fails.
void openPortHandle() {
    char path[16];
    std::snprintf(path, sizeof path, kDevicePathFormat, port.portIndex + 1u);
    port.handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    port.eventWaitReturnsEarly = runsUnderWine();
    if (isOpen()) {
        // A port that refuses a parameter stays open with what its driver keeps.
        DCB dcb = settingsToDcb(port.portSettings);
        SetCommState(port.handle, &dcb);
        COMMTIMEOUTS timeouts = portTimeouts;
        SetCommTimeouts(port.handle, &timeouts);
        SetCommMask(port.handle, EV_RXFLAG);
        // Bytes left in the driver by an earlier user of the port are no reply to anything of
        // ours, and would be taken as the answer to the first command.
        PurgeComm(port.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
}

void closePortHandle() {
    if (isOpen()) {
        CloseHandle(port.handle);
        port.handle = INVALID_HANDLE_VALUE;
    }
}

// Waits for the operation started on the shared record, at most limitMs, cancelling it when the
// limit passes; true when it completed without error. transferred is the count it moved, also
// when it was cancelled part-way. No wait is unbounded. Wine cannot always cancel an event wait
// on a pseudo-terminal; closing the handle ends every operation on it, and the port is then
// opened again as it was, so the program keeps its port. The record is used again only once the
// driver has let go of it.
bool finishOverlapped(DWORD limitMs, DWORD& transferred) {
    transferred = 0;
    if (awaitCompletion(limitMs)) {
        return GetOverlappedResult(port.handle, port.overlapped, &transferred, FALSE) != FALSE;
    }
    CancelIo(port.handle);
    if (awaitCompletion(kCompletionGraceMs)) {
        return GetOverlappedResult(port.handle, port.overlapped, &transferred, FALSE) != FALSE;
    }
    closePortHandle();
    if (!awaitCompletion(kCompletionGraceMs)) {
        // The driver may still write to the record: it is left to it, and a fresh one (with
        // the same event, and like the first kept until process exit) serves from now on.
        const HANDLE event = port.overlapped->hEvent;
        port.overlapped = new OVERLAPPED{};
        port.overlapped->hEvent = event;
    }
    openPortHandle();
    return false;
}

// A signal left over from an operation that completed at once must not end the next wait early.
void prepareOverlapped() {
    ResetEvent(port.overlapped->hEvent);
}

std::int32_t writePort(void*, const std::uint8_t* bytes, std::int32_t count) {
    if (!isOpen() || count <= 0) {
        return 0;
    }
    prepareOverlapped();
    DWORD written = 0;
    if (!WriteFile(port.handle, bytes, static_cast<DWORD>(count), nullptr, port.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        clearErrorAndCountQueued();
        return 0;
    }
    // The write time-outs end the write long before this.
    const DWORD limitMs = portTimeouts.WriteTotalTimeoutMultiplier * static_cast<DWORD>(count) +
                          portTimeouts.WriteTotalTimeoutConstant + kCompletionGraceMs;
    if (!finishOverlapped(limitMs, written)) {
        clearErrorAndCountQueued();
    }
    return static_cast<std::int32_t>(std::min<DWORD>(written, static_cast<DWORD>(count)));
}

// Reads count bytes that the driver already holds; with portTimeouts this returns at once. A
// loaded machine may take a while to complete even that, so it may use what is left of the
// read's wait (and at least the grace) before it is cancelled: cancelling it could drop bytes
// that the driver has already handed over.
std::int32_t readQueued(std::uint8_t* buffer, DWORD count, DWORD limitMs) {
    prepareOverlapped();
    if (!ReadFile(port.handle, buffer, count, nullptr, port.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        clearErrorAndCountQueued();
        return 0;
    }
    DWORD received = 0;
    if (!finishOverlapped(std::max(limitMs, kCompletionGraceMs), received)) {
        clearErrorAndCountQueued();
    }
    return static_cast<std::int32_t>(std::min(received, count));
}

// Waits at most limitMs for the driver to report a received line feed; true when it did. Wine
// ends the wait on a pseudo-terminal at once with an empty mask, and Windows may end it at once
// for a line feed that arrived before the read began; the caller looks at the bytes either way.
bool waitForLineFeed(DWORD limitMs) {
    prepareOverlapped();
    port.eventMask = 0;
    if (!WaitCommEvent(port.handle, &port.eventMask, port.overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            clearErrorAndCountQueued();
            return false;
        }
        DWORD unused = 0;
        if (!finishOverlapped(limitMs, unused)) {
            return false;
        }
    }
    if (port.eventMask == 0) {
        port.eventWaitReturnsEarly = true;
    }
    return (port.eventMask & EV_RXFLAG) != 0;
}

// Waits at most kReadWaitMs for a line feed and takes what has arrived, up to capacity. Each
// round takes only the bytes the driver reports queued (a read of an empty queue never completes
// under Wine, and bytes beyond capacity must stay in the driver), ends as soon as a line feed is
// among the bytes taken, and otherwise waits for the event with the time left, or, on a driver
// whose event wait does not wait (and, under Wine, cannot always be cancelled), sleeps a
// millisecond. On a driver that signals at the line feed this is one wait and one read.
std::int32_t readPort(void*, std::uint8_t* buffer, std::int32_t capacity) {
    if (!isOpen() || capacity <= 0) {
        return 0;
    }
    const DWORD start = GetTickCount();
    std::int32_t taken = 0;
    for (;;) {
        const std::int64_t queued = clearErrorAndCountQueued();
        if (queued < 0) {
            return taken; // the port is gone; nothing more can arrive
        }
        if (queued > 0) {
            const auto wanted =
                static_cast<DWORD>(std::min<std::int64_t>(queued, capacity - taken));
            const DWORD elapsed = GetTickCount() - start;
            const DWORD left = elapsed < kReadWaitMs ? kReadWaitMs - elapsed : 0;
            const std::int32_t received = readQueued(buffer + taken, wanted, left);
            const bool lineEnd =
                std::memchr(buffer + taken, '\n', static_cast<std::size_t>(received)) != nullptr;
            taken += received;
            if (lineEnd || taken == capacity) {
                return taken;
            }
        }
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kReadWaitMs) {
            return taken;
        }
        if (port.eventWaitReturnsEarly || !waitForLineFeed(kReadWaitMs - elapsed)) {
            const DWORD waited = GetTickCount() - start;
            if (waited < kReadWaitMs) {
                Sleep(std::min(kIdlePollMs, kReadWaitMs - waited));
            }
        }
    }
}

std::uint32_t tickFromGetTickCount(void*) {
    return GetTickCount();
}

const SerialLink windowsPortLink = {
    .write = writePort, .read = readPort, .discardInput = nullptr, .context = &port};

} // namespace

const SerialLink& comPortLink() {
    return windowsPortLink;
}

TickSource windowsTickSource() {
    return {.now = tickFromGetTickCount, .context = nullptr};
}

void openSerialPort(std::uint8_t portIndex, PortSettings portSettings) {
    closePortHandle();
    port.portIndex = portIndex;
    port.portSettings = portSettings;
    openPortHandle();

    if (port.overlapped->hEvent == nullptr) {
        // Auto-reset, not signalled, unnamed; exactly one for the process.
        port.overlapped->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
}

bool serialPortIsOpen() {
    return isOpen();
}

HANDLE serialPortEvent() {
    return port.overlapped->hEvent;
}

} // namespace kelvane
