#include "toolkit/image_file.h"

#include "toolkit/argument_values.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::toolkit {

bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error) {
    // Non-blocking, so that a FIFO without a writer is refused below instead of waited for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = quoted(path) + " is not a regular file";
        return false;
    }
    MeasurementImage read{};
    std::size_t got = 0;
    bool failed = false;
    // One byte more than an image, to see that nothing follows.
    std::uint8_t extra = 0;
    while (got <= read.size()) {
        std::uint8_t* into = got < read.size() ? read.data() + got : &extra;
        const std::size_t room = got < read.size() ? read.size() - got : 1;
        const ssize_t part = ::read(fd, into, room);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part <= 0) {
            failed = part < 0;
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    ::close(fd);
    if (failed) {
        error = "cannot read " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    return takeReadImage(path, read, got, image, error);
}

} // namespace kelvane::toolkit
