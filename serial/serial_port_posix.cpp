// The serial seam on a POSIX terminal device. The port is opened non-blocking and every wait is
// a poll() against a monotonic deadline, so a read ends the moment its line feed arrives and a
// write never blocks beyond its time-out.
//
// Every reply of the analyzer is a line that ends in a line feed, so the terminal runs in
// canonical mode with every special character, signal, echo and translation switched off: the
// line discipline gathers a whole line before it wakes the reader, one wake per record instead
// of one per character (a non-canonical VMIN still wakes the poller for every character). Bytes
// are passed unchanged either way. A read whose wait ends without a line feed switches to
// non-canonical input for a moment to take the part of a line that did arrive, as a read without
// line discipline would have returned it.
#include "serial/serial_port_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "serial/linux_termios2.h"

namespace kelvane {

struct PosixSerialPort {
    int fd = -1;
    termios saved{};
    bool restoreSaved = false;
    bool exclusive = false;
    bool lost = false;
    // How long a read waits for its line feed at the port's line rate.
    std::uint32_t readWaitMs = kReadWaitMs;
    // The terminal settings while the port is open (canonical input, see above).
    termios lineMode{};
    // Bytes taken from the device but not yet handed out: the line-feed wait has to look at
    // bytes before it knows whether a read is complete, and whatever exceeds the caller's
    // capacity stays here for the next read.
    std::vector<std::uint8_t> pending;
};

namespace {

// A write may take 10 ms per byte plus 100 ms, as the Windows port's write time-outs allow.
constexpr std::int64_t kWriteMsPerByte = 10;
constexpr std::int64_t kWriteBaseMs = 100;
constexpr std::size_t kDrainChunk = 256;
// Held here at most; a line that floods the port leaves the rest in the driver rather than
// growing this buffer without bound.
constexpr std::size_t kPendingLimit = 4096;

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool meansDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

struct SpeedEntry {
    std::uint32_t rate;
    speed_t code;
};

// The rates a PortSettings byte can express (300 * 2^n) that this system names.
constexpr SpeedEntry kSpeeds[] = {
    {300, B300},       {600, B600},   {1200, B1200},   {2400, B2400},
    {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B76800
    {76800, B76800},
#endif
#ifdef B153600
    {153600, B153600},
#endif
#ifdef B307200
    {307200, B307200},
#endif
};

bool speedCode(std::uint32_t rate, speed_t& code) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
#if !defined(__linux__)
    // The BSDs and macOS take the rate itself as the speed value.
    code = static_cast<speed_t>(rate);
    return true;
#else
    return false;
#endif
}

#ifdef __linux__
// Sets the rate as a number (BOTHER), which reaches the rates that have no B constant, as far as
// the driver can make them.
bool setArbitrarySpeed(int fd, std::uint32_t rate) {
    KernelTermios2 tio{};
    if (ioctl(fd, kGetTermios2, &tio) != 0) {
        return false;
    }
    tio.c_cflag &= ~kKernelCbaud;
    tio.c_cflag |= kKernelBother;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    if (ioctl(fd, kSetTermios2, &tio) != 0) {
        return false;
    }
    KernelTermios2 check{};
    if (ioctl(fd, kGetTermios2, &check) != 0) {
        return false;
    }
    // A driver that cannot make the rate reports the one it set; accept 2 % as UARTs do.
    const std::uint32_t got = check.c_ospeed;
    const std::uint32_t tolerance = rate / 50;
    return got + tolerance >= rate && got <= rate + tolerance;
}
#endif

// A pseudo-terminal has no wire: Linux keeps it at 8 data bits without parity whatever is asked,
// and the bytes pass unchanged, so its framing is not checked.
bool isPseudoTerminal(int fd) {
#ifdef __linux__
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    const unsigned int majorNumber = major(status.st_rdev);
    return majorNumber >= 136 && majorNumber <= 143; // the pts device majors
#else
    (void)fd;
    return false;
#endif
}

PortOpenStatus failure(PortOpenResult result, int error, std::string message) {
    return PortOpenStatus{result, error, std::move(message)};
}

std::string withReason(const std::string& text, int error) {
    return text + ": " + std::strerror(error);
}

PortOpenStatus openFailure(const std::string& path, int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return failure(PortOpenResult::NotFound, error, "serial port " + path + " does not exist");
    case EACCES:
    case EPERM:
        return failure(PortOpenResult::PermissionDenied, error,
                       "no permission to open " + path +
                           " (add the user to the dialout group, then log in again)");
    case EBUSY:
        return failure(PortOpenResult::Busy, error,
                       "serial port " + path + " is in use by another program");
    default:
        return failure(PortOpenResult::Failed, error, withReason("cannot open " + path, error));
    }
}

// Raw mode with the framing of settings, RTS/CTS handshake, receiver on, modem lines ignored
// for the open (CLOCAL) so that a missing carrier does not block or hang up the port.
PortOpenStatus configure(PosixSerialPort& port, const std::string& path, PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    termios tio = port.saved;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | HUPCL);
#ifdef CMSPAR
    tio.c_cflag &= ~CMSPAR;
#endif
    tio.c_cflag |= CREAD | CLOCAL | CRTSCTS;
    tio.c_cflag |= line.byteSize == 8 ? CS8 : CS7;
    if (line.stopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    switch (line.parity) {
    case 0:
        break;
    case 1:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        tio.c_cflag |= PARENB;
        break;
    default:
#ifdef CMSPAR
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
#else
        return failure(PortOpenResult::UnsupportedLine, 0,
                       "mark parity cannot be set on this system (" + path + ")");
#endif
    }
    if ((tio.c_cflag & PARENB) != 0) {
        tio.c_iflag |= INPCK; // a character with a parity error reads as 0 and fails its record
    }
    // Canonical input gathers lines; no character but the line feed means anything to it.
    tio.c_lflag |= ICANON;
    tio.c_lflag &= ~(ISIG | IEXTEN | ECHO | ECHONL);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
    for (cc_t& special : tio.c_cc) {
        special = _POSIX_VDISABLE;
    }
    // Read when input is switched to non-canonical for a line's unfinished part.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    speed_t code = B38400;
    const bool named = speedCode(line.baudRate, code);
#ifndef __linux__
    if (!named) {
        return failure(PortOpenResult::UnsupportedLine, 0,
                       std::to_string(line.baudRate) + " bit/s cannot be set on " + path);
    }
#endif
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);
    // A pseudo-terminal is asked for the framing it keeps: the C library compares the framing
    // it asked for with what the terminal then reports and fails the call when they differ,
    // which it does whenever the terminal was left with 8N1 flags of a program that ended
    // without putting its settings back (one that was killed).
    termios requested = tio;
    if (isPseudoTerminal(port.fd)) {
        requested.c_cflag &= ~(CSIZE | PARENB | PARODD);
#ifdef CMSPAR
        requested.c_cflag &= ~CMSPAR;
#endif
        requested.c_cflag |= CS8;
        requested.c_iflag &= ~INPCK;
    }
    if (tcsetattr(port.fd, TCSANOW, &requested) != 0) {
        const int error = errno;
        return failure(PortOpenResult::Failed, error,
                       withReason("cannot set the line parameters of " + path, error));
    }
    port.lineMode = requested;
#ifdef __linux__
    if (!named && !setArbitrarySpeed(port.fd, line.baudRate)) {
        return failure(PortOpenResult::UnsupportedLine, 0,
                       std::to_string(line.baudRate) + " bit/s cannot be set on " + path);
    }
#endif

    // tcsetattr succeeds when any part of the request took; check that all of it did.
    termios applied{};
    if (tcgetattr(port.fd, &applied) != 0) {
        const int error = errno;
        return failure(PortOpenResult::Failed, error,
                       withReason("cannot read back the line parameters of " + path, error));
    }
    tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB;
#ifdef CMSPAR
    framing |= CMSPAR;
#endif
    if ((applied.c_cflag & framing) != (tio.c_cflag & framing) && !isPseudoTerminal(port.fd)) {
        return failure(PortOpenResult::UnsupportedLine, 0,
                       "the framing " + framingText(line) + " cannot be set on " + path);
    }
    if (named && cfgetospeed(&applied) != code) {
        return failure(PortOpenResult::UnsupportedLine, 0,
                       std::to_string(line.baudRate) + " bit/s cannot be set on " + path);
    }

    // DTR on while the port is open. A pseudo-terminal has no modem lines; that is no error.
    int lines = TIOCM_DTR;
    ioctl(port.fd, TIOCMBIS, &lines);
    tcflush(port.fd, TCIOFLUSH); // nothing from before the open counts as a reply
    return PortOpenStatus{PortOpenResult::Ok, 0, {}};
}

void markLost(PosixSerialPort& port) {
    port.lost = true;
}

// Moves everything the device holds now into pending. False when the device has gone.
bool drainAvailable(PosixSerialPort& port) {
    std::uint8_t chunk[kDrainChunk];
    while (port.pending.size() < kPendingLimit) {
        const ssize_t got = ::read(port.fd, chunk, sizeof chunk);
        if (got > 0) {
            port.pending.insert(port.pending.end(), chunk, chunk + got);
            continue;
        }
        if (got == 0) {
            return true; // nothing there now
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        if (meansDeviceGone(errno)) {
            markLost(port);
        }
        return false;
    }
    return true;
}

bool readComplete(const PosixSerialPort& port, std::int32_t capacity) {
    const std::size_t wanted = static_cast<std::size_t>(capacity);
    if (port.pending.size() >= wanted) {
        return true; // more waiting cannot change what this read returns
    }
    return std::find(port.pending.begin(), port.pending.end(), std::uint8_t{0x0A}) !=
           port.pending.end();
}

// The wait ended without a line feed: what arrived of the line is held by the line discipline
// until its end comes. Non-canonical input hands it out; canonical input is then restored.
void drainUnfinishedLine(PosixSerialPort& port) {
    termios raw = port.lineMode;
    raw.c_lflag &= ~ICANON;
    if (tcsetattr(port.fd, TCSANOW, &raw) != 0) {
        return;
    }
    drainAvailable(port);
    if (!port.lost) {
        tcsetattr(port.fd, TCSANOW, &port.lineMode);
    }
}

std::int32_t takePending(PosixSerialPort& port, std::uint8_t* buffer, std::int32_t capacity) {
    const std::size_t count = std::min(port.pending.size(), static_cast<std::size_t>(capacity));
    std::copy_n(port.pending.begin(), count, buffer);
    port.pending.erase(port.pending.begin(), port.pending.begin() + count);
    return static_cast<std::int32_t>(count);
}

std::int32_t posixRead(void* context, std::uint8_t* buffer, std::int32_t capacity) {
    auto& port = *static_cast<PosixSerialPort*>(context);
    if (capacity <= 0 || buffer == nullptr) {
        return 0;
    }
    const std::int64_t deadline = monotonicMs() + port.readWaitMs;
    while (!port.lost) {
        if (!drainAvailable(port) || readComplete(port, capacity)) {
            break;
        }
        const std::int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            drainUnfinishedLine(port);
            break;
        }
        pollfd watch{port.fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            markLost(port);
            break;
        }
        if (ready > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // Hung up or gone: keep what is still readable, then report the port lost.
            drainAvailable(port);
            drainUnfinishedLine(port);
            markLost(port);
            break;
        }
    }
    return takePending(port, buffer, capacity);
}

// What the terminal holds and what was taken from it but not yet handed out.
void posixDiscardInput(void* context) {
    auto& port = *static_cast<PosixSerialPort*>(context);
    if (!port.lost) {
        tcflush(port.fd, TCIFLUSH);
    }
    port.pending.clear();
}

std::int32_t posixWrite(void* context, const std::uint8_t* bytes, std::int32_t count) {
    auto& port = *static_cast<PosixSerialPort*>(context);
    if (port.lost || count <= 0 || bytes == nullptr) {
        return 0;
    }
    const std::int64_t deadline = monotonicMs() + kWriteBaseMs + kWriteMsPerByte * count;
    std::int32_t written = 0;
    while (written < count) {
        const ssize_t put = ::write(port.fd, bytes + written, count - written);
        if (put > 0) {
            written += static_cast<std::int32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (meansDeviceGone(errno)) {
                markLost(port);
            }
            break;
        }
        const std::int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            break; // output held back (CTS low) beyond the write time-out
        }
        pollfd watch{port.fd, POLLOUT, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            markLost(port);
            break;
        }
    }
    return written;
}

} // namespace

void PosixPortDeleter::operator()(PosixSerialPort* port) const {
    if (port == nullptr) {
        return;
    }
    if (port->fd >= 0) {
        if (port->restoreSaved) {
            tcsetattr(port->fd, TCSANOW, &port->saved);
        }
        if (port->exclusive) {
            ioctl(port->fd, TIOCNXCL);
        }
        ::close(port->fd); // also releases the flock
    }
    delete port;
}

PortOpenStatus openPosixSerialPort(const char* path, PortSettings settings, PosixPortHandle& port) {
    port.reset();
    const std::string name = path != nullptr ? path : "";
    if (name.empty()) {
        return failure(PortOpenResult::NotFound, ENOENT, "no serial port given");
    }
    // O_NONBLOCK keeps the open from waiting for a carrier; the port stays non-blocking and
    // every wait is a poll().
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return openFailure(name, errno);
    }
    PosixPortHandle opened(new PosixSerialPort);
    opened->fd = fd;
    if (!isatty(fd)) {
        return failure(PortOpenResult::NotATerminal, ENOTTY,
                       name + " is not a serial port (not a terminal device)");
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return failure(PortOpenResult::Busy, error,
                           "serial port " + name + " is in use by another program");
        }
        return failure(PortOpenResult::Failed, error, withReason("cannot lock " + name, error));
    }
    if (tcgetattr(fd, &opened->saved) != 0) {
        const int error = errno;
        return failure(PortOpenResult::Failed, error,
                       withReason("cannot read the terminal settings of " + name, error));
    }
    opened->restoreSaved = true;
    // Later opens by other programs fail with EBUSY while we hold the port.
    if (ioctl(fd, TIOCEXCL) == 0) {
        opened->exclusive = true;
    }
    opened->readWaitMs = readWaitMs(settings);
    PortOpenStatus status = configure(*opened, name, settings);
    if (status.result == PortOpenResult::Ok) {
        port = std::move(opened);
    }
    return status;
}

SerialLink posixSerialLink(PosixSerialPort& port) {
    return SerialLink{.write = &posixWrite,
                      .read = &posixRead,
                      .discardInput = &posixDiscardInput,
                      .context = &port};
}

bool posixPortLost(const PosixSerialPort& port) {
    return port.lost;
}

} // namespace kelvane
