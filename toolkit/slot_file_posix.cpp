/*
 * Does the slot file's input and output with POSIX calls on a descriptor carried in the handle.
 * openOrCreate settles what kind of file it is before handing the descriptor out; readAll and
 * writeAt then work at explicit offsets, so they neither use nor move a shared file position. Both
 * loop over partial transfers and repeat calls that a signal interrupted. Failures come back as
 * false with a message naming the path.
 */
#include "toolkit/argument_values.h"
#include "toolkit/slot_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::toolkit::slot_io {

namespace {

std::string reason(const std::string& what, const std::string& path, int error) {
    return what + " " + quoted(path) + ": " + std::strerror(error);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "state" gives ".", "/state" gives "/" and "/var/state" gives "/var". Without the middle case
    // a file in the root would yield an empty folder name.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool openOrCreate(const std::string& path, SlotFile::Handle& handle, bool& created,
                  std::string& error) {
    // Non-blocking at first, so that a FIFO put there is refused instead of waited for; O_DSYNC
    // makes every write durable (data and the size it needs) before it returns.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_DSYNC;
    created = false;
    int fd = ::open(path.c_str(), kFlags);
    // Only a missing name leads to creation; other failures keep their errno for the message. With
    // O_EXCL the second open fails if the name has come into being since the first, so created is
    // true only for a file made here.
    if (fd < 0 && errno == ENOENT) {
        // A new name: never through a link that appeared there meanwhile.
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        error = errno == ELOOP ? quoted(path) + " is a symbolic link; it is not followed"
                               : reason("cannot open", path, errno);
        return false;
    }
    struct stat status {};
    // Asked of the open descriptor and not of the path, so the answer holds for the very file that
    // will be written, even if the name is changed meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = quoted(path) + " is not a regular file";
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The message is built before the close, which may change errno.
        error = reason("cannot set up", path, errno);
        ::close(fd);
        return false;
    }
    handle = fd;
    return true;
}

bool readAll(SlotFile::Handle handle, const std::string& path, std::size_t maxBytes,
             std::string& contents, std::string& error) {
    contents.clear();
    struct stat status {};
    if (::fstat(static_cast<int>(handle), &status) != 0) {
        error = reason("cannot read", path, errno);
        return false;
    }
    // Checked before the resize, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        error = quoted(path) + " is larger than " + std::to_string(maxBytes) +
                " bytes: it is not a state file of this program";
        return false;
    }
    contents.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < contents.size()) {
        const ssize_t part = ::pread(static_cast<int>(handle), contents.data() + got,
                                     contents.size() - got, static_cast<off_t>(got));
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part < 0) {
            error = reason("cannot read", path, errno);
            return false;
        }
        // The file became shorter after fstat; the final resize drops the part that was not read.
        if (part == 0) {
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    contents.resize(got);
    return true;
}

bool writeAt(SlotFile::Handle handle, const std::string& path, std::uint64_t offset,
             std::string_view data, std::string& error) {
    while (!data.empty()) {
        const ssize_t put = ::pwrite(static_cast<int>(handle), data.data(), data.size(),
                                     static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 sets no errno, so EIO stands in for it; going on instead could loop
        // forever.
        if (put <= 0) {
            error = reason("cannot write", path, put < 0 ? errno : EIO);
            return false;
        }
        // After a partial write the rest follows on: 5000 bytes at 8192 with 4096 written leave
        // 904 for offset 12288.
        data.remove_prefix(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

bool flushFolderOf(const std::string& path, std::string& error) {
    const std::string folder = folderOf(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fsync runs only if the open succeeded, so errno belongs to whichever call failed.
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (!flushed) {
        error = reason("cannot flush the folder", folder, errno);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return flushed;
}

void close(SlotFile::Handle handle) {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

} // namespace kelvane::toolkit::slot_io
