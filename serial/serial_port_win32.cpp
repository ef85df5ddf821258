// COM ports behind the serial seam: each port record (the program's one port, and each port the
// command-line tool opens) has one overlapped handle, one record and one event, and its link
// reaches it through the link's context.
//
// How a read works, and why. The port is read in rounds until a line feed is among the bytes
// taken or the line's read wait has passed. Each round takes only the bytes ClearCommError
// reports queued, so that bytes beyond the caller's capacity stay in the driver. Between rounds
// the port waits for the event character (the line feed, EV_RXFLAG). On Windows that wait ends
// at the line feed and one round suffices: one wait and one read, as the line was designed for.
//
// Wine differs, as measured on pseudo-terminals, and each difference is handled at its site:
// - its event wait ends at once with an empty mask, and now and then never ends and cannot be
//   cancelled: under Wine (found through ntdll's own export), or once an event wait came back
//   without the event, the rounds sleep a millisecond instead of waiting on the event;
// - a read of an empty queue never completes: only queued bytes are ever read;
// - it may signal the auto-reset event before it writes the record's status: every wait is
//   sliced and the status looked at after each slice, and no wait is unbounded;
// - an operation it keeps after a cancel is ended by closing the handle; the port is then
//   opened again as it was (a fresh record only if the driver never lets go of the old one);
// - once the terminal behind a port has hung up, every call fails with ERROR_NOT_READY, which
//   counts, with the codes real drivers give for a pulled-out adapter, as a device that is gone:
//   the port is closed, marked lost and opened again before the next readout or on arrival.
#include "serial/serial_port_win32.h"

#include "serial/port_list.h"
#include "serial/serial_link.h"
#include "serial/wide_text_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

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

// The record of the program's port. It and its event live until process exit, which releases
// them.
OVERLAPPED firstRecord{};

} // namespace

// One open COM port: the program's one port, or one of the ports that the command-line tool
// opens (one per analyzer), each with its own record and event.
struct ComPort {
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
    // A driver kept a record after its handle was closed; the event that record signals stays
    // with it until process exit.
    bool recordAbandoned = false;
    // What the port was opened with, to open it again after a driver kept an operation or the
    // device went away: COM<portNumber>.
    std::uint32_t portNumber = 1;
    PortSettings portSettings = kDefaultPortSettings;
    // How long a read waits for its line feed at this line rate.
    DWORD readWaitMs = kReadWaitMs;
    // The device went away while the port was open (a USB adapter pulled out): the handle is
    // closed, and the port is opened again before the next readout or when a port arrives.
    bool lost = false;
    // Successful opens of a device handle, for the tests.
    std::uint32_t openings = 0;
    // Why the last open failed (ERROR_SUCCESS when it did not), and whether the device took the
    // line parameters; the program keeps a port whatever its driver refuses, the tool does not.
    DWORD openError = ERROR_SUCCESS;
    bool serial = true;
    bool lineTaken = true;
    // The device control block the device had when its handle was last opened; and for the
    // tool's ports the one it had before the first open, to put back at close.
    DCB lineAtOpen{};
    std::optional<DCB> previousLine;
};

namespace {

// The program's one port.
ComPort programPort;

bool isOpen(const ComPort& port) {
    return port.handle != INVALID_HANDLE_VALUE;
}

// The codes with which a transfer or a status query fails once the device behind the handle is
// gone: the USB serial drivers answer a pulled-out adapter with ERROR_ACCESS_DENIED,
// ERROR_BAD_COMMAND, ERROR_GEN_FAILURE or ERROR_DEVICE_NOT_CONNECTED (which one depends on the
// driver), ERROR_INVALID_HANDLE comes once the system has invalidated the handle, and Wine
// fails every call on a COM port whose terminal has hung up with ERROR_NOT_READY. A timeout or
// a cancelled operation (ERROR_OPERATION_ABORTED) is no sign of it.
bool meansDeviceGone(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
        return true;
    default:
        return false;
    }
}

// The codes with which a transfer on a working port may fail now and then: a communication error
// that fAbortOnError turned into an aborted transfer (cleared at once), a cancel, a time-out.
// Any other failure of a write or a read says the handle is no working port: a device that is
// gone, or one that is no serial port at all (Wine's own COM1 device behind a link that points
// nowhere fails every write with ERROR_INVALID_FUNCTION).
bool transientFailure(DWORD error) {
    switch (error) {
    case ERROR_OPERATION_ABORTED:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case ERROR_IO_INCOMPLETE:
    case ERROR_COUNTER_TIMEOUT:
        return true;
    default:
        return false;
    }
}

void closePortHandle(ComPort& port) {
    if (isOpen(port)) {
        CloseHandle(port.handle);
        port.handle = INVALID_HANDLE_VALUE;
    }
}

// The handle of a device that has gone can do nothing any more, and a replugged adapter is a new
// device that only a new handle reaches: close it, and remember to open the port again.
void markLost(ComPort& port) {
    closePortHandle(port);
    port.lost = true;
}

// Takes the driver's error state off the port (with fAbortOnError every transfer fails until
// it is cleared) and returns the number of bytes queued for reading, or -1 if the port does
// not answer; a port whose device has gone is marked lost.
std::int64_t clearErrorAndCountQueued(ComPort& port) {
    if (!isOpen(port)) {
        return -1;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.handle, &errors, &status)) {
        if (meansDeviceGone(GetLastError())) {
            markLost(port);
        }
        return -1;
    }
    return status.cbInQue;
}

// After a failed transfer: a passing failure clears the communication error so that the next
// exchange works again; any other marks the port lost, to be opened again by the next readout.
void recoverFromFailure(ComPort& port, DWORD error) {
    if (transientFailure(error)) {
        clearErrorAndCountQueued(port);
    } else {
        markLost(port);
    }
}

// Polls the shared record for completion for at most limitMs. The record's status, not only its
// event, decides: Wine may signal the auto-reset event a moment before it writes the status, and
// a wait that has taken the signal then finds the operation still pending; so the event is waited
// on in short slices and the status looked at after each.
bool awaitCompletion(ComPort& port, DWORD limitMs) {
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

// Opens "\\.\COM<portNumber>" and configures it; the handle is none when that fails, and
// openError says why. A port that refuses a parameter stays open with what its driver keeps;
// lineTaken says whether it took them all, serial whether its line could be read at all.
void openPortHandle(ComPort& port) {
    char path[24];
    std::snprintf(path, sizeof path, kDevicePathFormat, static_cast<unsigned>(port.portNumber));
    port.handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    port.openError = isOpen(port) ? ERROR_SUCCESS : GetLastError();
    port.eventWaitReturnsEarly = runsUnderWine();
    port.readWaitMs = readWaitMs(port.portSettings);
    if (isOpen(port)) {
        ++port.openings;
        port.lineAtOpen = DCB{};
        port.lineAtOpen.DCBlength = sizeof port.lineAtOpen;
        port.serial = GetCommState(port.handle, &port.lineAtOpen) != FALSE;
        DCB dcb = settingsToDcb(port.portSettings);
        port.lineTaken = SetCommState(port.handle, &dcb) != FALSE;
        if (!port.lineTaken && port.serial && dcb.fParity != 0) {
            // A program that was ended without putting the line back (killed, or one that
            // keeps the line as set) may leave input parity checking on; Wine then refuses
            // every line with parity on a pseudo-terminal. The line without parity clears it.
            DCB plain = dcb;
            plain.Parity = NOPARITY;
            plain.fParity = 0;
            port.lineTaken = SetCommState(port.handle, &plain) && SetCommState(port.handle, &dcb);
        }
        COMMTIMEOUTS timeouts = portTimeouts;
        SetCommTimeouts(port.handle, &timeouts);
        SetCommMask(port.handle, EV_RXFLAG);
        // Bytes left in the driver by an earlier user of the port are no reply to anything of
        // ours, and would be taken as the answer to the first command.
        PurgeComm(port.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
}

// Opens the port as openPortHandle does, but keeps no handle on which the line cannot even be
// read: that is no serial port (under Wine, its own COM device behind a link that points
// nowhere). True when the port is open.
bool openWorkingHandle(ComPort& port) {
    openPortHandle(port);
    if (isOpen(port) && !port.serial) {
        closePortHandle(port);
    }
    return isOpen(port);
}

// The line as it was before the port was configured, put back before the handle is closed.
void putLineBack(ComPort& port) {
    if (isOpen(port) && port.previousLine) {
        SetCommState(port.handle, &*port.previousLine);
    }
}

// The outcome of an operation on the shared record: ERROR_SUCCESS, or why it failed.
DWORD overlappedResult(ComPort& port, DWORD& transferred) {
    return GetOverlappedResult(port.handle, port.overlapped, &transferred, FALSE) ? ERROR_SUCCESS
                                                                                  : GetLastError();
}

// Waits for the operation started on the shared record, at most limitMs, cancelling it when the
// limit passes; returns ERROR_SUCCESS when it completed without error, else the reason it failed
// (ERROR_OPERATION_ABORTED or ERROR_TIMEOUT for one that had to be cancelled). transferred is the
// count it moved, also when it was cancelled part-way. No wait is unbounded. Wine cannot always
// cancel an event wait on a pseudo-terminal; closing the handle ends every operation on it, and the
// port is then opened again as it was, so the program keeps its port; if it does not open, its
// device has gone and the port is lost. The record is used again only once the driver has let go of
// it.
DWORD finishOverlapped(ComPort& port, DWORD limitMs, DWORD& transferred) {
    transferred = 0;
    if (awaitCompletion(port, limitMs)) {
        return overlappedResult(port, transferred);
    }
    CancelIo(port.handle);
    if (awaitCompletion(port, kCompletionGraceMs)) {
        return overlappedResult(port, transferred); // a cancelled one: ERROR_OPERATION_ABORTED
    }
    closePortHandle(port);
    if (!awaitCompletion(port, kCompletionGraceMs)) {
        // The driver may still write to the record: it is left to it, and a fresh one (with
        // the same event, and like the first kept until process exit) serves from now on.
        const HANDLE event = port.overlapped->hEvent;
        port.overlapped = new OVERLAPPED{};
        port.overlapped->hEvent = event;
        port.recordAbandoned = true;
    }
    if (!openWorkingHandle(port)) {
        port.lost = true;
    }
    return ERROR_TIMEOUT;
}

// A signal left over from an operation that completed at once must not end the next wait early.
void prepareOverlapped(ComPort& port) {
    ResetEvent(port.overlapped->hEvent);
}

std::int32_t writePort(void* context, const std::uint8_t* bytes, std::int32_t count) {
    ComPort& port = *static_cast<ComPort*>(context);
    if (!isOpen(port) || count <= 0) {
        return 0;
    }
    prepareOverlapped(port);
    DWORD written = 0;
    if (!WriteFile(port.handle, bytes, static_cast<DWORD>(count), nullptr, port.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        recoverFromFailure(port, GetLastError());
        return 0;
    }
    // The write time-outs end the write long before this.
    const DWORD limitMs = portTimeouts.WriteTotalTimeoutMultiplier * static_cast<DWORD>(count) +
                          portTimeouts.WriteTotalTimeoutConstant + kCompletionGraceMs;
    const DWORD error = finishOverlapped(port, limitMs, written);
    if (error != ERROR_SUCCESS) {
        recoverFromFailure(port, error);
    }
    return static_cast<std::int32_t>(std::min<DWORD>(written, static_cast<DWORD>(count)));
}

// Reads at most count bytes that the driver already holds; with portTimeouts this returns at
// once. A loaded machine may take a while to complete even that, so it may use what is left of
// the read's wait (and at least the grace) before it is cancelled: cancelling it could drop
// bytes that the driver has already handed over.
std::int32_t readQueued(ComPort& port, std::uint8_t* buffer, DWORD count, DWORD limitMs) {
    prepareOverlapped(port);
    if (!ReadFile(port.handle, buffer, count, nullptr, port.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        recoverFromFailure(port, GetLastError());
        return 0;
    }
    DWORD received = 0;
    const DWORD error = finishOverlapped(port, std::max(limitMs, kCompletionGraceMs), received);
    if (error != ERROR_SUCCESS) {
        recoverFromFailure(port, error);
    }
    return static_cast<std::int32_t>(std::min(received, count));
}

// Waits at most limitMs for the driver to report a received line feed; true when it did. Wine
// ends the wait on a pseudo-terminal at once with an empty mask, and Windows may end it at once
// for a line feed that arrived before the read began; the caller looks at the bytes either way.
bool waitForLineFeed(ComPort& port, DWORD limitMs) {
    prepareOverlapped(port);
    port.eventMask = 0;
    if (!WaitCommEvent(port.handle, &port.eventMask, port.overlapped)) {
        if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
            if (meansDeviceGone(error)) {
                markLost(port);
            } else {
                clearErrorAndCountQueued(port);
            }
            return false;
        }
        DWORD unused = 0;
        const DWORD error = finishOverlapped(port, limitMs, unused);
        if (error != ERROR_SUCCESS) {
            if (meansDeviceGone(error)) {
                markLost(port);
            }
            return false;
        }
    }
    if (port.eventMask == 0) {
        port.eventWaitReturnsEarly = true;
    }
    return (port.eventMask & EV_RXFLAG) != 0;
}

DWORD msLeft(DWORD start, DWORD limitMs) {
    const DWORD elapsed = GetTickCount() - start;
    return elapsed < limitMs ? limitMs - elapsed : 0;
}

// Waits at most the line's read wait for a line feed and takes what has arrived, up to capacity.
// Each round takes only the bytes the driver reports queued (a read of an empty queue never
// completes under Wine, and bytes beyond capacity must stay in the driver), ends as soon as a
// line feed is among the bytes taken, and otherwise waits for the event with the time left, or,
// on a driver whose event wait does not wait (and, under Wine, cannot always be cancelled),
// sleeps a millisecond. On a driver that signals at the line feed this is one wait and one read.
// A driver that cannot report its queue is read the plain way: the event wait, then one read of
// whatever is there.
std::int32_t readPort(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    ComPort& port = *static_cast<ComPort*>(context);
    if (!isOpen(port) || capacity <= 0) {
        return 0;
    }
    const DWORD start = GetTickCount();
    const DWORD waitMs = port.readWaitMs;
    std::int32_t taken = 0;
    for (;;) {
        const std::int64_t queued = clearErrorAndCountQueued(port);
        if (queued < 0) {
            if (!isOpen(port)) {
                return taken; // the device has gone; nothing more can arrive
            }
            if (!port.eventWaitReturnsEarly) {
                waitForLineFeed(port, msLeft(start, waitMs));
            }
            if (!isOpen(port)) {
                return taken;
            }
            return taken + readQueued(port, buffer + taken, static_cast<DWORD>(capacity - taken),
                                      msLeft(start, waitMs));
        }
        if (queued > 0) {
            const auto wanted =
                static_cast<DWORD>(std::min<std::int64_t>(queued, capacity - taken));
            const std::int32_t received =
                readQueued(port, buffer + taken, wanted, msLeft(start, waitMs));
            const bool lineEnd =
                std::memchr(buffer + taken, '\n', static_cast<std::size_t>(received)) != nullptr;
            taken += received;
            if (lineEnd || taken == capacity || !isOpen(port)) {
                return taken;
            }
        }
        const DWORD left = msLeft(start, waitMs);
        if (left == 0) {
            return taken;
        }
        if (port.eventWaitReturnsEarly || !waitForLineFeed(port, left)) {
            if (!isOpen(port)) {
                return taken;
            }
            const DWORD rest = msLeft(start, waitMs);
            if (rest > 0) {
                Sleep(std::min(kIdlePollMs, rest));
            }
        }
    }
}

// Bytes the driver holds are dropped; nothing to do without a port.
void discardPortInput(void* context) {
    ComPort& port = *static_cast<ComPort*>(context);
    if (isOpen(port)) {
        PurgeComm(port.handle, PURGE_RXCLEAR);
    }
}

std::uint32_t tickFromGetTickCount(void*) {
    return GetTickCount();
}

const SerialLink windowsPortLink = {.write = writePort,
                                    .read = readPort,
                                    .discardInput = discardPortInput,
                                    .context = &programPort};

} // namespace

const SerialLink& comPortLink() {
    return windowsPortLink;
}

TickSource windowsTickSource() {
    return {.now = tickFromGetTickCount, .context = nullptr};
}

void openSerialPort(std::uint8_t portIndex, PortSettings portSettings) {
    putLineBack(programPort);
    closePortHandle(programPort);
    programPort.previousLine.reset();
    programPort.portNumber = portIndex + 1u;
    programPort.portSettings = portSettings;
    // A port that does not open, or is no working port, counts as lost: the next readout and
    // the next port arrival try it again (an adapter plugged in later, a port another program
    // let go of), not this step, which has just found it away.
    programPort.lost = !openWorkingHandle(programPort);
    if (!programPort.lost) {
        programPort.previousLine = programPort.lineAtOpen;
    }

    if (programPort.overlapped->hEvent == nullptr) {
        // Auto-reset, not signalled, unnamed; exactly one for the process.
        programPort.overlapped->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
}

bool serialPortIsOpen() {
    return isOpen(programPort);
}

bool serialPortIsLost() {
    return programPort.lost;
}

std::uint32_t serialPortOpenings() {
    return programPort.openings;
}

bool reopenLostSerialPort() {
    if (programPort.lost) {
        // The configured port again, with its settings; the record and its event stay, so the
        // process still has exactly one event. It may be a new device (an adapter plugged in
        // again): its line as found is the one to put back.
        programPort.lost = !openWorkingHandle(programPort);
        if (!programPort.lost) {
            programPort.previousLine = programPort.lineAtOpen;
        }
    }
    return !programPort.lost;
}

bool serialPortReadyForReadout() {
    // A device that went away while the program was idle shows only when the port is used; a
    // look at its status now lets the readout open it again instead of failing on the old
    // handle. On a working port this is one status query and no open.
    clearErrorAndCountQueued(programPort);
    return reopenLostSerialPort();
}

HANDLE serialPortEvent() {
    return programPort.overlapped->hEvent;
}

namespace {

PortOpenStatus openFailure(PortOpenResult result, DWORD error, std::string message) {
    return PortOpenStatus{result, static_cast<int>(error), std::move(message)};
}

} // namespace

void ComPortDeleter::operator()(ComPort* port) const {
    putLineBack(*port);
    closePortHandle(*port);
    // A record that the driver still holds is left to it, with its event, until process exit.
    if (awaitCompletion(*port, kCompletionGraceMs)) {
        if (!port->recordAbandoned) {
            CloseHandle(port->overlapped->hEvent);
        }
        delete port->overlapped;
    }
    delete port;
}

PortOpenStatus openComPort(const std::string& portName, const std::string& name,
                           PortSettings settings, ComPortHandle& port) {
    port.reset();
    const int number = comPortNumber(portName);
    if (number == 0) {
        return openFailure(PortOpenResult::NotFound, ERROR_FILE_NOT_FOUND,
                           name + " is no COM port name (such as COM3, COM12 or \\\\.\\COM12)");
    }
    ComPortHandle opened(new ComPort);
    opened->overlapped = new OVERLAPPED{};
    // Auto-reset, not signalled, unnamed: one per port.
    opened->overlapped->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    opened->portNumber = static_cast<std::uint32_t>(number);
    opened->portSettings = settings;
    openPortHandle(*opened);
    if (!isOpen(*opened)) {
        switch (opened->openError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return openFailure(PortOpenResult::NotFound, opened->openError,
                               "serial port " + name + " does not exist");
        // A COM port is opened exclusively: another program's handle refuses ours.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return openFailure(PortOpenResult::Busy, opened->openError,
                               "serial port " + name + " is in use by another program");
        default:
            return openFailure(PortOpenResult::Failed, opened->openError,
                               "cannot open " + name + ": " +
                                   kelvane::systemErrorText(opened->openError));
        }
    }
    if (!opened->serial) {
        return openFailure(PortOpenResult::NotATerminal, GetLastError(),
                           name + " is not a serial port");
    }
    opened->previousLine = opened->lineAtOpen;
    if (!opened->lineTaken) {
        const DWORD error = GetLastError();
        return openFailure(PortOpenResult::UnsupportedLine, error,
                           "the line " + lineText(lineParametersFromSettings(settings)) +
                               " cannot be set on " + name + ": " +
                               kelvane::systemErrorText(error));
    }
    port = std::move(opened);
    return PortOpenStatus{PortOpenResult::Ok, 0, {}};
}

SerialLink comPortLink(ComPort& port) {
    return SerialLink{
        .write = writePort, .read = readPort, .discardInput = discardPortInput, .context = &port};
}

bool comPortLost(const ComPort& port) {
    return port.lost;
}

} // namespace kelvane
