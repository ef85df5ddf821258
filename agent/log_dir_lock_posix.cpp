/*
 * Holds the directory with an exclusive flock on a file in it, kept for as long as the descriptor
 * in Held stays open. The process id is written after the lock is won, so a refused agent leaves
 * the holder's id untouched and reads it for its message.
 */
#include "agent/log_dir_lock.h"

#include "toolkit/argument_values.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelvane::agent {

struct LogDirLock::Held {
    int fd = -1;
};

LogDirLock::~LogDirLock() {
    // The file stays: removing it could take the lock file from under a newer agent.
    ::close(held_->fd);
}

std::unique_ptr<LogDirLock> LogDirLock::take(const std::string& dir, std::string& error,
                                             const LockedFolder& folder) {
    const std::string path = dir + "/" + kLogDirLockName;
    // Opened without O_TRUNC, since the file may hold the id of a running agent at this point.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = "cannot write to the log directory " + toolkit::quoted(dir) + ": " +
                std::strerror(errno);
        return nullptr;
    }
    int locked = -1;
    // LOCK_NB makes a held lock fail at once instead of waiting; a signal alone repeats the call.
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        // Kept before pread and close, which may overwrite errno.
        const int failure = errno;
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        // EWOULDBLOCK means another holder; other failures say nothing about one.
        if (failure != EWOULDBLOCK) {
            error = "cannot lock the log directory " + toolkit::quoted(dir) + ": " +
                    std::strerror(failure);
            return nullptr;
        }
        error = logDirInUse(
            dir, std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), folder);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write to the log directory " + toolkit::quoted(dir) + ": " +
                std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<LogDirLock> lock(new LogDirLock);
    lock->held_ = std::make_unique<Held>(Held{fd});
    return lock;
}

} // namespace kelvane::agent
