#include "recording/log_file.h"

#include "toolkit/argument_values.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::recording {

namespace {

class FileLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

std::string reason(const std::string& what, const std::string& path, int error) {
    return what + " " + toolkit::quoted(path) + ": " + std::strerror(error);
}

// The log's contents through pread.
ReadAt readerOf(int fd) {
    return [fd](char* buffer, std::size_t count, std::int64_t offset) -> std::int64_t {
        return ::pread(fd, buffer, count, static_cast<off_t>(offset));
    };
}

// One write() of all of text, retried only when a signal came before anything was written;
// the count written, or -1 with errno set.
ssize_t writeOnce(int fd, const std::string& text) {
    for (;;) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put >= 0 || errno != EINTR) {
            return put;
        }
    }
}

// Appends rows with one write, the lock held; header first when the file is empty.
bool appendLocked(int fd, const std::string& path, const std::string& header,
                  const std::string& rows, std::string& error) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = reason("cannot write to the log file", path, errno);
        return false;
    }
    const std::string row = status.st_size == 0 ? header + rows : rows;
    ssize_t put = writeOnce(fd, row);
    if (put == static_cast<ssize_t>(row.size())) {
        return true;
    }
    int failure = errno;
    if (put >= 0) {
        // A short write says nothing of why; the rest tells (a full disk, a size limit).
        const std::string rest = row.substr(static_cast<std::size_t>(put));
        const ssize_t more = writeOnce(fd, rest);
        if (more == static_cast<ssize_t>(rest.size())) {
            return true; // still whole: no other writer comes in while the lock is held
        }
        failure = more < 0 ? errno : ENOSPC;
    }
    error = reason("cannot write to the log file", path, failure);
    if (::ftruncate(fd, status.st_size) == 0) {
        error += " (the unfinished row was taken back)";
    } else {
        error +=
            "; the unfinished row could not be taken back: " + std::string(std::strerror(errno));
    }
    return false;
}

// What a file that is no regular file is, for the refusal of an own log.
std::string fileKindText(mode_t mode) {
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISDIR(mode)  ? "a folder"
                            : "no regular file";
}

} // namespace

struct LogFile::OpenFile {
    int fd;
};

void LogFile::OpenFileDeleter::operator()(OpenFile* file) const {
    ::close(file->fd);
    delete file;
}

LogFile::~LogFile() = default;

ExitCode LogFile::open(const std::string& path, const LogLayout& layout, std::string& error,
                       std::string& note, std::string_view named, LogKind kind) {
    const std::string shown = toolkit::quoted(path);
    struct stat status {};
    // A terminal (the serial port itself, a console) would take the rows as bytes on its line.
    // The port is held exclusively, so opening it again fails as busy: judge it by its kind.
    if (::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
        const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool terminal = probe < 0 ? errno == EBUSY : ::isatty(probe) == 1;
        if (probe >= 0) {
            ::close(probe);
        }
        if (terminal) {
            error = std::string(named) + " " + shown +
                    " is a terminal device (a serial port?), not a log file";
            return ExitCode::Usage;
        }
    }
    if (kind == LogKind::Own && ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = std::string(named) + " " + shown + " is " + fileKindText(status.st_mode) +
                ", not a log file; serve writes its logs only to regular files of their own";
        return ExitCode::Usage;
    }
    // Non-blocking for the open only: a FIFO without a reader is an error, not a hang.
    // An own file is never opened through a link, even one planted after the look above.
    const int noLink = kind == LogKind::Own ? O_NOFOLLOW : 0;
    int fd = ::open(path.c_str(),
                    O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noLink, 0644);
    if (fd < 0 && errno == EACCES) {
        // A file that may be written but not read; where there is none, the first answer (a
        // folder that may not be written) is the reason.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noLink);
        if (fd < 0 && errno == ENOENT) {
            errno = EACCES;
        }
    }
    if (fd < 0) {
        error = reason("cannot open the log file", path, errno);
        return ExitCode::OtherError;
    }
    file_.reset(new OpenFile{fd});
    path_ = path;
    layout_ = layout;
    named_ = std::string(named);
    kind_ = kind;
    header_.clear();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::fstat(fd, &status) != 0) {
        error = reason("cannot open the log file", path, errno);
        return ExitCode::OtherError;
    }
    if (kind == LogKind::Own && !S_ISREG(status.st_mode)) {
        error = std::string(named) + " " + shown + " is " + fileKindText(status.st_mode) +
                ", not a log file; serve writes its logs only to regular files of their own";
        return ExitCode::Usage;
    }
    if (::isatty(fd) == 1) {
        error = std::string(named) + " " + shown +
                " is a terminal device (a serial port?), not a log file";
        return ExitCode::Usage;
    }
    regular_ = S_ISREG(status.st_mode);
    if (!regular_) {
        // A pipe or a device: nothing to look at or cut back; it gets the header as an empty
        // file would.
        return layout.header.empty() || write(layout.header, error) ? ExitCode::Ok
                                                                    : ExitCode::OtherError;
    }

    header_ = layout.header;
    const FileLock lock(fd);
    if (::fstat(fd, &status) != 0) {
        error = reason("cannot open the log file", path, errno);
        return ExitCode::OtherError;
    }
    const LockedLog held{readerOf(fd),
                         [fd](std::int64_t whole) { return ::ftruncate(fd, whole) == 0; },
                         [&](std::string& failure) {
                             return appendLocked(fd, path, header_, std::string(), failure);
                         },
                         [] { return std::string(std::strerror(errno)); }};
    return settleLockedLog(held, status.st_size, path, layout, error, note);
}

bool LogFile::write(const std::string& row, std::string& error) {
    if (!regular_) {
        std::size_t done = 0;
        while (done < row.size()) {
            const ssize_t put = ::write(file_->fd, row.data() + done, row.size() - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = reason("cannot write to the log file", path_, put < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    // Under the lock the end of the file is this row's start: another writer's rows come
    // before or after it, never inside, and a failed row can be taken back whole.
    const FileLock lock(file_->fd);
    return appendLocked(file_->fd, path_, header_, row, error);
}

} // namespace kelvane::recording
