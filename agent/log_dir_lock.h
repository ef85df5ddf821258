// One agent per log directory: two agents writing one directory would mix their rows out of
// order in the same files. The lock is a file in the directory, held while the agent runs and
// released by the system when its process ends, however it ends; the file holds the holder's
// process id for the message that refuses a second agent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::agent {

inline constexpr const char* kLogDirLockName = "kelvane-serve.lock";

// What a locked folder is to the agent, for the message that refuses a second one: its logs, or
// its energy state (which two agents would count over each other).
struct LockedFolder {
    std::string_view what;   // "log directory"
    std::string_view option; // "--log-dir"
};
inline constexpr LockedFolder kLogFolder{"log directory", "--log-dir"};
inline constexpr LockedFolder kStateFolder{"state directory", "--state-dir"};

class LogDirLock {
  public:
    // Takes the lock of dir; nullptr with error set when another process holds it (naming that
    // process) or the directory cannot be written (saying why).
    static std::unique_ptr<LogDirLock> take(const std::string& dir, std::string& error,
                                            const LockedFolder& folder = kLogFolder);
    ~LogDirLock();
    LogDirLock(const LogDirLock&) = delete;
    LogDirLock& operator=(const LogDirLock&) = delete;

  private:
    LogDirLock() = default;
    struct Held;
    std::unique_ptr<Held> held_;
};

// The message for a directory held by the process holder (its id as the lock file gives it,
// empty when unreadable).
std::string logDirInUse(const std::string& dir, const std::string& holder,
                        const LockedFolder& folder = kLogFolder);

} // namespace kelvane::agent
