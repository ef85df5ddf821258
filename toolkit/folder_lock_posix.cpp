#include "toolkit/folder_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelvane::toolkit {

struct FolderLock::Held {
    int fd = -1;
};

FolderLock::~FolderLock() {
    // The file stays: removing it could take the lock file from under a newer agent.
    ::close(held_->fd);
}

std::unique_ptr<FolderLock> FolderLock::take(const std::string& dir, const LockedFolder& folder,
                                             std::string& error) {
    const std::string path = dir + "/" + kFolderLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = folderUnusable(dir, folder, "write to", std::strerror(errno));
        return nullptr;
    }
    int locked = -1;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int failure = errno;
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        if (failure != EWOULDBLOCK) {
            error = folderUnusable(dir, folder, "lock", std::strerror(failure));
            return nullptr;
        }
        error = folderInUse(dir, std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0),
                            folder);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = folderUnusable(dir, folder, "write to", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<FolderLock> lock(new FolderLock);
    lock->held_ = std::make_unique<Held>(Held{fd});
    return lock;
}

} // namespace kelvane::toolkit
