// One process per folder it writes: two serves writing one log folder would mix their rows out of
// order in the same files, and two counting into one state folder would overwrite each other's
// counters. The lock is a file in the folder, held while the process runs and released by the
// system when it ends, however it ends; the file holds the holder's process id for the message
// that refuses a second one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

inline constexpr const char* kFolderLockName = "kelvane-serve.lock";

// What a locked folder is to its holder, for every message about it: "the log directory" or "the
// state directory", and the option that names another.
struct LockedFolder {
    std::string_view what;   // "log directory"
    std::string_view option; // "--log-dir"
};

class FolderLock {
  public:
    // Takes the lock of dir; nullptr with error set when another process holds it (naming that
    // process) or the folder cannot be written (saying why, and which folder it is).
    static std::unique_ptr<FolderLock> take(const std::string& dir, const LockedFolder& folder,
                                            std::string& error);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    FolderLock() = default;
    struct Held;
    std::unique_ptr<Held> held_;
};

// Whether users other than this process's own (and root) may write dir or a folder above it,
// as sshd's StrictModes judges its files: such a user could put a name of their own where the
// holder will make one, or move the holder's files away. What is wrong ("'/srv/x' may be written
// by its group"), or empty when only the owner may write them all. A folder above dir that
// others may write is no fault when it is sticky (/tmp): there no one moves another's folder.
// Always empty on Windows, whose folders have ACLs of their own.
std::string folderOpenToOthers(const std::string& dir);
// The start-up warning for such a folder, or empty.
std::string folderOpenWarning(const std::string& dir, const LockedFolder& folder);

// The message for a folder held by the process holder (its id as the lock file gives it, empty
// when unreadable).
std::string folderInUse(const std::string& dir, const std::string& holder,
                        const LockedFolder& folder);
// The message for a folder whose lock cannot be taken for a reason of the system's (action:
// "write to", "lock").
std::string folderUnusable(const std::string& dir, const LockedFolder& folder,
                           std::string_view action, const std::string& reason);

} // namespace kelvane::toolkit
