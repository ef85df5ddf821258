/*
 * Reads a whole file into a string, bounded by file.maxBytes, through the POSIX file calls. The
 * path is judged with stat, opened, judged again through its descriptor, and then read block by
 * block until the end of the file or until the bound is passed. After every outcome but Read,
 * contents is empty and error holds the reason; Read leaves error untouched, so a caller has to
 * look at the outcome first.
 */
#include "toolkit/small_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::toolkit {

namespace {

FileKind kindOf(mode_t mode) {
    return S_ISREG(mode)    ? FileKind::Regular
           : S_ISDIR(mode)  ? FileKind::Directory
           : S_ISFIFO(mode) ? FileKind::Fifo
           : S_ISCHR(mode)  ? FileKind::CharacterDevice
           : S_ISBLK(mode)  ? FileKind::BlockDevice
           : S_ISSOCK(mode) ? FileKind::Socket
                            : FileKind::Other;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        // A failed open leaves a negative number here, which holds nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

ReadOutcome readSmallFile(const std::string& path, const SmallFile& file, std::string& contents,
                          std::string& error) {
    contents.clear();
    // The kind first, without opening: opening a device may do something (a serial port's
    // lines), opening a FIFO waits for a writer.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Kept before the message is built: the calls that build it may change errno, and ENOENT
        // decides the outcome below.
        const int failure = errno;
        error = fileOpenFailure(path, file, std::strerror(failure));
        return failure == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        error = fileKindFailure(path, file, kindOf(info.st_mode));
        return ReadOutcome::Failed;
    }
    // A size equal to the bound passes: with maxBytes 100, a file of 100 bytes goes on and one of
    // 101 is refused before it is opened.
    if (static_cast<std::uintmax_t>(info.st_size) > file.maxBytes) {
        error = fileSizeFailure(path, file);
        return ReadOutcome::TooLarge;
    }
    // Without waiting even if a FIFO took the file's place meanwhile; judged again as opened.
    const Descriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (opened.get() < 0) {
        const int failure = errno;
        error = fileOpenFailure(path, file, std::strerror(failure));
        return failure == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    if (::fstat(opened.get(), &info) != 0) {
        error = fileReadFailure(path, file, std::strerror(errno));
        return ReadOutcome::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        error = fileKindFailure(path, file, kindOf(info.st_mode));
        return ReadOutcome::Failed;
    }
    // Non-blocking mode was wanted for the open alone. F_SETFL replaces the status flags as a
    // whole, so the current ones are fetched and just that bit is taken out.
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = fileReadFailure(path, file, std::strerror(errno));
        return ReadOutcome::Failed;
    }
    // At most one byte beyond the bound, whatever the file grew to meanwhile.
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(opened.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = fileReadFailure(path, file, std::strerror(errno));
            contents.clear();
            return ReadOutcome::Failed;
        }
        // End of file; an empty file gets here on the first pass and is Read with empty contents.
        if (got == 0) {
            return ReadOutcome::Read;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
        if (contents.size() > file.maxBytes) {
            error = fileSizeFailure(path, file);
            contents.clear();
            return ReadOutcome::TooLarge;
        }
    }
}

} // namespace kelvane::toolkit
