/*
 * Replaces a file by way of a temporary one: createAnew opens it, writeAll fills it, fsync and
 * close settle its data, and rename puts it over the target before the folder itself is flushed.
 * The order matters, since a rename ahead of the fsync could leave the target's name on incomplete
 * data after a power cut. Failures travel through errno into reason, which builds the error text.
 * Reading is a separate path that stops once a size limit is passed.
 */
#include "toolkit/durable_file.h"

#include "toolkit/argument_values.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::toolkit {

namespace {

std::string reason(const std::string& what, const std::string& path, int error) {
    return what + " " + quoted(path) + ": " + std::strerror(error);
}

// Owns one descriptor, so the early returns below need no close of their own; a negative fd, from
// an open that failed, is left alone.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, for the error close can report.
    int release() {
        const int result = ::close(fd_);
        // The destructor must not close the same number again: by then it could belong to another
        // open file.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// write may take fewer bytes than asked: of 10 bytes with 4 taken, the loop goes on with the last
// 6. Empty contents succeed without a call.
bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t put = ::write(fd, contents.data(), contents.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Made anew, never written through: whatever is at the name (the rest of a crash, or a link
// planted by another user who may write the folder) is removed itself, its target untouched;
// O_EXCL refuses a name planted again meanwhile. -1 with errno set when that fails.
int createAnew(const std::string& path) {
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // The last of the three attempts removes nothing, so errno still tells the caller why open
        // failed.
        if (fd < 0 && errno == EEXIST && attempt + 1 < kCreateAttempts) {
            ::unlink(path.c_str());
        }
    }
    return fd;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/srv/a" gives "/srv".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string temporaryPathOf(const std::string& path) {
    return path + ".tmp";
}

bool writeFileDurably(const std::string& path, std::string_view contents, std::string& error) {
    const std::string temporary = temporaryPathOf(path);
    Descriptor file(createAnew(temporary));
    if (file.get() < 0) {
        error = reason("cannot create", temporary, errno);
        return false;
    }
    if (!writeAll(file.get(), contents)) {
        // The text is built before unlink, which could overwrite errno.
        error = reason("cannot write", temporary, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::fsync(file.get()) != 0 || file.release() != 0) {
        error = reason("cannot flush", temporary, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = reason("cannot rename " + quoted(temporary) + " to", path, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself lives in the folder.
    const std::string folder = folderOf(path);
    // A folder cannot be opened for writing; a read-only descriptor is enough for fsync.
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        error = reason("cannot flush the folder", folder, errno);
        return false;
    }
    return true;
}

ReadOutcome readSmallFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                          std::string& error) {
    contents.clear();
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // Missing is an outcome of its own and leaves error as it was.
        if (errno == ENOENT) {
            return ReadOutcome::Missing;
        }
        error = reason("cannot open", path, errno);
        return ReadOutcome::Failed;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = reason("cannot read", path, errno);
            return ReadOutcome::Failed;
        }
        if (got == 0) {
            return ReadOutcome::Read;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
        // Checked after each append, so contents can pass maxBytes by one buffer at most; with a
        // limit of 10, a file of 10 bytes is read and one of 11 is TooLarge.
        if (contents.size() > maxBytes) {
            error = quoted(path) + " is larger than " + std::to_string(maxBytes) + " bytes";
            return ReadOutcome::TooLarge;
        }
    }
}

bool renameFile(const std::string& from, const std::string& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = reason("cannot rename " + quoted(from) + " to", to, errno);
        return false;
    }
    return true;
}

} // namespace kelvane::toolkit
