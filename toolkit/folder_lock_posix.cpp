#include "toolkit/folder_lock.h"

#include "toolkit/argument_values.h"

#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    // Never through a link (another user who may write the folder could point one anywhere),
    // and never waiting for a FIFO's other end.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = folderUnusable(dir, folder, "write to",
                               errno == ELOOP ? quoted(path) + " is a symbolic link"
                                              : std::string(std::strerror(errno)));
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = folderUnusable(dir, folder, "lock", quoted(path) + " is no regular file");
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

std::string folderOpenToOthers(const std::string& dir) {
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) {
        return {}; // the lock's own open says what is wrong with it
    }
    const uid_t self = ::geteuid();
    std::string folder = resolved;
    for (bool leaf = true;; leaf = false) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) {
            return {};
        }
        const std::string shown = quoted(folder);
        if (status.st_uid != 0 && status.st_uid != self) {
            return shown + " belongs to another user, uid " + std::to_string(status.st_uid);
        }
        // Sticky folders above (/tmp) keep each entry to its owner; the folder itself is shared
        // with whoever may add a name to it.
        const bool guarded = !leaf && (status.st_mode & S_ISVTX) != 0;
        if (!guarded && (status.st_mode & S_IWOTH) != 0) {
            return shown + " may be written by every user";
        }
        if (!guarded && (status.st_mode & S_IWGRP) != 0) {
            return shown + " may be written by its group";
        }
        if (folder == "/") {
            return {};
        }
        const std::size_t slash = folder.rfind('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
}

} // namespace kelvane::toolkit
