#include "sim/pty_server.h"

#include "measurement/hex_digits.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kelvane::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A path in a message: quoted, its control characters escaped rather than sent to a terminal.
std::string shownPath(const std::string& path) {
    return "'" + withControlsEscaped(path) + "'";
}

std::string systemError(const char* what, const std::string& path = {}) {
    std::string text = what;
    if (!path.empty()) {
        text += " " + shownPath(path);
    }
    return text + ": " + std::strerror(errno);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct PseudoTerminal {
    int master = -1;
    int slave = -1; // held by the server so that a client's close is no hangup
    std::string slavePath;
};

bool openPseudoTerminal(PseudoTerminal& pty, std::string& error) {
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) {
        error = systemError("cannot open a pseudo-terminal");
        return false;
    }
    char name[128];
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
        ::ptsname_r(pty.master, name, sizeof name) != 0) {
        error = systemError("cannot prepare the pseudo-terminal");
        closeFd(pty.master);
        return false;
    }
    pty.slavePath = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (pty.slave < 0 || ::tcgetattr(pty.slave, &mode) != 0) {
        error = systemError("cannot open", pty.slavePath);
        closeFd(pty.slave);
        closeFd(pty.master);
        return false;
    }
    ::cfmakeraw(&mode);
    if (::tcsetattr(pty.slave, TCSANOW, &mode) != 0) {
        error = systemError("cannot set raw mode on", pty.slavePath);
        closeFd(pty.slave);
        closeFd(pty.master);
        return false;
    }
    // The serving thread must never block on the master: it also has to read and keep time.
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    return true;
}

// Points link at target, replacing only a symbolic link (never a file someone else put there).
bool pointLink(const std::string& link, const std::string& target, std::string& error) {
    struct stat status {};
    if (::lstat(link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
        error = "cannot create the link " + shownPath(link) +
                ": a file that is no symbolic link is in the way";
        return false;
    }
    const std::string temporary = link + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        error = systemError("cannot create the link", link);
        return false;
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        error = systemError("cannot create the link", link);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes link if it still points at target.
void removeLink(const std::string& link, const std::string& target) {
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target) {
        ::unlink(link.c_str());
    }
}

struct PendingByte {
    std::uint8_t value;
    Clock::time_point due;
};

} // namespace

std::string describeBytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == 0x1B) {
            text += "<ESC>";
        } else if (byte == 0x0D) {
            text += "<CR>";
        } else if (byte == 0x0A) {
            text += "<LF>";
        } else if (byte >= 0x20 && byte < 0x7F && byte != '<') {
            text += static_cast<char>(byte);
        } else {
            text += '<' + bytesToHex(&byte, 1) + '>';
        }
    }
    return text;
}

struct PtyServer::Impl {
    PtyServerOptions options;
    AnalyzerModel model;
    PseudoTerminal pty;
    std::thread thread;
    int wake[2] = {-1, -1}; // written to stop the thread
    int closeWatch = -1;    // inotify: a client closed the slave
    std::FILE* log = nullptr;
    std::mutex logMutex;
    std::optional<std::string> logError; // the first failed log write; nothing is logged after it
    Clock::time_point started = Clock::now();
    Clock::duration characterTime{};

    // Serving thread only.
    std::deque<PendingByte> output;
    Clock::time_point inputWireEnd{}, outputWireEnd{};
    std::vector<std::uint8_t> receivedLine;
    std::size_t loggedPlans = 0; // random mode: plans already in the log

    explicit Impl(const PtyServerOptions& serverOptions)
        : options(serverOptions), model(serverOptions.analyzer) {
        if (options.baudRate != 0) {
            characterTime =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(options.bitsPerCharacter) / options.baudRate));
        }
    }

    ~Impl() {
        stopThread();
        closeFd(pty.slave);
        closeFd(pty.master);
        if (log != nullptr) {
            std::fclose(log);
        }
    }

    void writeLog(const std::string& text) {
        if (log == nullptr) {
            return;
        }
        // The wall clock's stamps may be set against another program's (a subscriber's arrival
        // times, say), the monotonic clock's only against each other.
        const double seconds =
            options.wallClockLog
                ? std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                      .count()
                : std::chrono::duration<double>(Clock::now() - started).count();
        const std::lock_guard lock(logMutex);
        if (logError) {
            return;
        }
        errno = 0;
        if (std::fprintf(log, options.wallClockLog ? "%.6f %s\n" : "%.3f %s\n", seconds,
                         text.c_str()) < 0 ||
            std::fflush(log) != 0) {
            if (errno == 0) {
                errno = EIO;
            }
            logError = systemError("cannot write the log", options.logPath);
        }
    }

    bool startThread(std::string& error) {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = systemError("cannot create a pipe");
            return false;
        }
        // Replies still queued when a client closes the terminal belong to nobody; the next
        // client must not get them. The server's own descriptor stays open, so the master sees
        // no hang-up: the close is seen through the device node instead.
        closeWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (closeWatch < 0 || ::inotify_add_watch(closeWatch, pty.slavePath.c_str(),
                                                  IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            error = systemError("cannot watch the pseudo-terminal", pty.slavePath);
            closeFd(closeWatch);
            return false;
        }
        output.clear();
        receivedLine.clear();
        inputWireEnd = outputWireEnd = Clock::now();
        thread = std::thread([this] { serve(); });
        return true;
    }

    void stopThread() {
        if (thread.joinable()) {
            const char stop = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(wake[1], &stop, 1);
            thread.join();
        }
        closeFd(wake[0]);
        closeFd(wake[1]);
        closeFd(closeWatch);
    }

    // True when a client closed the slave since the last look.
    bool clientClosed() {
        alignas(inotify_event) char events[4096];
        bool closed = false;
        while (::read(closeWatch, events, sizeof events) > 0) {
            closed = true; // only close events are watched
        }
        return closed;
    }

    void onByte(std::uint8_t byte, Clock::time_point arrived) {
        // When the byte's last bit would have arrived on a real wire.
        Clock::time_point complete = arrived;
        if (options.baudRate != 0) {
            complete = std::max(arrived, inputWireEnd) + characterTime;
            inputWireEnd = complete;
        }
        receivedLine.push_back(byte);
        const std::vector<std::uint8_t> reply = model.receive(&byte, 1);
        if (options.analyzer.randomFaults && byte == 0x0A) {
            for (const TransferPlan& plan : model.transferPlans(loggedPlans)) {
                writeLog(describePlan(plan));
                ++loggedPlans;
            }
        }
        const bool lineEnded = byte == 0x0A || receivedLine.size() >= kMaxPendingInput;
        if (lineEnded) {
            writeLog("rx " + describeBytes(receivedLine.data(), receivedLine.size()));
            receivedLine.clear();
        }
        if (!reply.empty() && output.size() + reply.size() > kMaxQueuedOutput) {
            // A client that writes without reading: the line holds no more than this.
            writeLog("tx dropped, " + std::to_string(output.size()) + " bytes queued");
        } else if (!reply.empty()) {
            writeLog("tx " + describeBytes(reply.data(), reply.size()));
            Clock::time_point due = std::max(complete, outputWireEnd);
            for (std::uint8_t value : reply) {
                due += characterTime; // a character is there once its last bit is
                output.push_back({value, due});
            }
            outputWireEnd = due;
        } else if (byte == 0x0A) {
            writeLog("tx -");
        }
    }

    void readInput() {
        std::uint8_t buffer[256];
        for (;;) {
            const ssize_t count = ::read(pty.master, buffer, sizeof buffer);
            if (count <= 0) {
                return; // EAGAIN: all taken
            }
            const Clock::time_point now = Clock::now();
            for (ssize_t i = 0; i < count; ++i) {
                onByte(buffer[i], now);
            }
        }
    }

    void writeDue() {
        const Clock::time_point now = Clock::now();
        std::uint8_t buffer[256];
        std::size_t count = 0;
        while (count < sizeof buffer && count < output.size() && output[count].due <= now) {
            buffer[count] = output[count].value;
            ++count;
        }
        if (count == 0) {
            return;
        }
        const ssize_t written = ::write(pty.master, buffer, count);
        if (written > 0) {
            output.erase(output.begin(), output.begin() + written);
            if (output.empty() && options.wallClockLog) {
                writeLog("sent");
            }
        }
    }

    void serve() {
        for (;;) {
            writeDue();
            pollfd watched[3] = {
                {pty.master, POLLIN, 0}, {wake[0], POLLIN, 0}, {closeWatch, POLLIN, 0}};
            timespec wait{0, 100'000'000}; // wake now and then even when idle
            if (!output.empty()) {
                const auto left = output.front().due - Clock::now();
                if (left <= Clock::duration::zero()) {
                    // Due but not taken: the slave's buffer is full, wait until it has room.
                    watched[0].events |= POLLOUT;
                    wait = {0, 10'000'000};
                } else {
                    const auto nanoseconds =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                    wait = {static_cast<time_t>(nanoseconds / 1'000'000'000),
                            static_cast<long>(nanoseconds % 1'000'000'000)};
                }
            }
            const int ready = ::ppoll(watched, 3, &wait, nullptr);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (watched[1].revents != 0) {
                return;
            }
            // Looked at before the input, so that what a next client writes is read after.
            if ((watched[2].revents & POLLIN) != 0 && clientClosed()) {
                if (!output.empty()) {
                    writeLog("close, " + std::to_string(output.size()) + " bytes dropped");
                }
                output.clear();
                receivedLine.clear();
                outputWireEnd = Clock::now();
            }
            if ((watched[0].revents & POLLIN) != 0) {
                readInput();
            } else if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) {
                // Cannot happen while the slave is held open; do not spin if it does.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    bool open(std::string& error) {
        if (!openPseudoTerminal(pty, error)) {
            return false;
        }
        if (!options.linkPath.empty() && !pointLink(options.linkPath, pty.slavePath, error)) {
            closeFd(pty.slave);
            closeFd(pty.master);
            return false;
        }
        return true;
    }
};

std::unique_ptr<PtyServer> PtyServer::start(const PtyServerOptions& options, std::string& error) {
    std::unique_ptr<PtyServer> server(new PtyServer());
    server->impl_ = std::make_unique<Impl>(options);
    Impl& impl = *server->impl_;
    if (!options.logPath.empty()) {
        impl.log = std::fopen(options.logPath.c_str(), "we");
        if (impl.log == nullptr) {
            error = systemError("cannot write the log", options.logPath);
            return nullptr;
        }
    }
    if (!impl.open(error)) {
        return nullptr;
    }
    impl.writeLog("open " + impl.pty.slavePath);
    if (!impl.startThread(error)) {
        return nullptr;
    }
    return server;
}

PtyServer::~PtyServer() {
    if (impl_ != nullptr) {
        impl_->stopThread();
        if (!impl_->options.linkPath.empty()) {
            removeLink(impl_->options.linkPath, impl_->pty.slavePath);
        }
    }
}

const std::string& PtyServer::slavePath() const {
    return impl_->pty.slavePath;
}

AnalyzerModel& PtyServer::model() {
    return impl_->model;
}

std::optional<std::string> PtyServer::logError() const {
    const std::lock_guard lock(impl_->logMutex);
    return impl_->logError;
}

void PtyServer::vanish() {
    Impl& impl = *impl_;
    if (impl.pty.master < 0) {
        return;
    }
    impl.stopThread();
    if (!impl.options.linkPath.empty()) {
        removeLink(impl.options.linkPath, impl.pty.slavePath);
    }
    closeFd(impl.pty.slave);
    closeFd(impl.pty.master);
    impl.writeLog("vanish");
}

bool PtyServer::reappear(std::string& error) {
    Impl& impl = *impl_;
    if (impl.pty.master >= 0) {
        return true;
    }
    if (!impl.open(error)) {
        return false;
    }
    impl.writeLog("reappear " + impl.pty.slavePath);
    return impl.startThread(error);
}

} // namespace kelvane::sim
