#include "agent/log_dir_lock.h"

#include "toolkit/argument_values.h"

namespace kelvane::agent {

std::string logDirInUse(const std::string& dir, const std::string& holder) {
    std::string pid;
    for (const char c : holder) {
        if (c < '0' || c > '9') {
            break;
        }
        pid += c;
    }
    return "the log directory " + toolkit::quoted(dir) + " is in use by another serve (" +
           (pid.empty() ? std::string("a process") : "process " + pid) + " holds " +
           toolkit::quoted(dir + "/" + kLogDirLockName) +
           "); one agent writes a log directory, so give this one another --log-dir";
}

} // namespace kelvane::agent
