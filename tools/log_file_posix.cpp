/*
 * Implements the log file on POSIX calls: a descriptor opened for appending is wrapped in a stdio
 * stream, and a write counts as done only after its flush.
 */
#include "tools/log_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kelvane::cli {

LogFile::~LogFile() {
    if (file_ != nullptr) {
        // Closes the descriptor too, which fdopen handed to the stream.
        std::fclose(file_);
    }
}

bool LogFile::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the log file " + path + ": " + std::strerror(errno);
        return false;
    }
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
        error = "cannot open the log file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The offset of the end is the file's size, so 0 means it holds nothing.
    empty_ = ::lseek(fd, 0, SEEK_END) == 0;
    path_ = path;
    return true;
}

bool LogFile::write(const std::string& text, std::string& error) {
    // Needs a successful open before it, as file_ is null until then.
    if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        error = "cannot write to the log file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    empty_ = false;
    return true;
}

} // namespace kelvane::cli
