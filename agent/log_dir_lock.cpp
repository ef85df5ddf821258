/*
 * Builds the refusal message from the leading digits of the lock file's text: "4120" and a line
 * end give "process 4120", while a text that is empty or starts with another character gives "a
 * process".
 */
#include "agent/log_dir_lock.h"

#include "toolkit/argument_values.h"

namespace kelvane::agent {

std::string logDirInUse(const std::string& dir, const std::string& holder,
                        const LockedFolder& folder) {
    std::string pid;
    for (const char c : holder) {
        if (c < '0' || c > '9') {
            break;
        }
        pid += c;
    }
    const std::string what(folder.what);
    return "the " + what + " " + toolkit::quoted(dir) + " is in use by another serve (" +
           (pid.empty() ? std::string("a process") : "process " + pid) + " holds " +
           toolkit::quoted(dir + "/" + kLogDirLockName) + "); one agent writes a " + what +
           ", so give this one another " + std::string(folder.option);
}

} // namespace kelvane::agent
