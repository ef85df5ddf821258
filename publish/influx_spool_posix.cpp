// The spool's segment files on POSIX: created with O_EXCL, opened with O_NOFOLLOW, mode 0600.
#include "publish/influx_spool.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::publish {

namespace {

// The code comes in as a parameter instead of being read from errno here, so that writeAt can name
// ENOSPC where the call itself set no errno.
std::string reason(const std::string& what, const std::string& path, int code) {
    return what + " " + path + ": " + std::strerror(code);
}

// Owns the descriptor from construction to destruction. Every read and write names its own offset,
// so the descriptor's file position plays no part.
class PosixSpoolFile : public SpoolFile {
  public:
    PosixSpoolFile(int fd, std::string path, std::uint64_t size)
        : fd_(fd), path_(std::move(path)), size_(size) {}
    ~PosixSpoolFile() override { ::close(fd_); }

    // Writes at size_ and moves size_ on only when all bytes went out, so size_ is the end of the
    // last whole append. With size_ 1000 and 300 bytes of which 120 are written before a failure,
    // the file is cut from 1120 back to 1000 and size_ stays 1000.
    bool append(std::string_view bytes, std::string& error) override {
        if (!writeAt(size_, bytes, error)) {
            // A part written is a torn record: cut it off so the next append starts clean.
            if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
                error += " (and cannot cut it off)";
            }
            return false;
        }
        size_ += bytes.size();
        return true;
    }
    // Leaves size_ alone: append moves it itself, and a write in place over existing bytes does
    // not change the length. Empty bytes succeed without a system call.
    bool writeAt(std::uint64_t offset, std::string_view bytes, std::string& error) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // pwrite may take fewer bytes than asked. If the first call takes 120 of 300, the next
            // one writes the other 180 at offset + 120.
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A return of 0 sets no errno, so it is told as a full disk; treating it as progress
            // would loop forever.
            if (n <= 0) {
                error = reason("cannot write", path_, n < 0 ? errno : ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool readAt(std::uint64_t offset, std::size_t length, std::string& out,
                std::string& error) override {
        // Sized before reading because pread fills the buffer directly. After a failure out still
        // has the full length, so its content counts only when true is returned.
        out.resize(length);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n =
                ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // 0 means the end of the file came before length bytes were there. That is a failure
            // too, told without an errno text since none was set.
            if (n <= 0) {
                error = n < 0 ? reason("cannot read", path_, errno) : path_ + " is shorter";
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The length as this object tracks it, from the start size and its own appends; the file
    // system is not asked again.
    std::uint64_t size() const override { return size_; }
    bool sync(std::string& error) override {
        // fdatasync also flushes the metadata needed to read the data back, such as a grown
        // length, but may leave out the timestamps.
        if (::fdatasync(fd_) != 0) {
            error = reason("cannot flush", path_, errno);
            return false;
        }
        return true;
    }

  private:
    int fd_;
    std::string path_;
    std::uint64_t size_;
};

} // namespace

std::unique_ptr<SpoolFile> createSpoolFile(const std::string& path, std::string& error) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = reason("cannot create", path, errno);
        return nullptr;
    }
    return std::make_unique<PosixSpoolFile>(fd, path, 0);
}

// O_NOFOLLOW refuses a link only as the last part of the path; links among the folders above it
// are still followed.
std::unique_ptr<SpoolFile> openSpoolFile(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO planted under the name never holds the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? path + " is a link, which the spool never follows"
                               : reason("cannot open", path, errno);
        return nullptr;
    }
    struct stat info {};
    // Checked on the open descriptor, not on the path, so the file judged is the very one that
    // will be read and written.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return nullptr;
    }
    return std::make_unique<PosixSpoolFile>(fd, path, static_cast<std::uint64_t>(info.st_size));
}

bool removeSpoolFile(const std::string& path, std::string& error) {
    // A file already gone counts as removed, so a repeated removal succeeds. A link under the name
    // would itself be removed, not its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = reason("cannot remove", path, errno);
        return false;
    }
    return true;
}

// Adds to names without clearing it, in whatever order readdir gives, which need not be the order
// of the segment numbers. File types are not looked at here; openSpoolFile refuses what is not a
// regular file.
bool spoolFileNames(const std::string& folder, std::string_view prefix,
                    std::vector<std::string>& names, std::string& error) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        error = reason("cannot read the folder", folder, errno);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // rfind from position 0 can match only at the start: "influx-spool-0000000001" is taken,
        // "old-influx-spool-1" is not. The view points into readdir's entry, so the name is copied
        // before the next call.
        if (name.rfind(prefix, 0) == 0) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return true;
}

} // namespace kelvane::publish
