/*
 * Implements ImageSource on POSIX descriptors. open stores the descriptor in handle_, read takes
 * bytes from it, and the destructor closes it, so read may only follow an open that gave Ok.
 */
#include "toolkit/image_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::toolkit {

ImageSource::~ImageSource() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

ImageSource::Opened ImageSource::open(const std::string& path, std::string& systemError) {
    // Non-blocking, so that a FIFO without a writer is refused instead of waited for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        systemError = std::strerror(errno);
        return Opened::Failed;
    }
    // Stored before the file type is checked, so that the destructor also closes a descriptor
    // refused as NotRegular.
    handle_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Opened::NotRegular;
    }
    return Opened::Ok;
}

std::int64_t ImageSource::read(std::uint8_t* buffer, std::size_t room, std::string& systemError) {
    for (;;) {
        const ssize_t part = ::read(static_cast<int>(handle_), buffer, room);
        if (part >= 0) {
            return part;
        }
        // A signal that interrupts the read before any byte arrived is no failure; the read is
        // simply repeated.
        if (errno != EINTR) {
            systemError = std::strerror(errno);
            return -1;
        }
    }
}

} // namespace kelvane::toolkit
