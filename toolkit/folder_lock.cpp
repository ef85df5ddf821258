/*
 * Builds the messages about a locked folder, taking the folder's wording from LockedFolder so that
 * the same code serves each kind of folder. Nothing here touches the lock, and only the warning
 * looks at the folder, by way of folderOpenToOthers.
 */
#include "toolkit/folder_lock.h"

#include "toolkit/argument_values.h"

namespace kelvane::toolkit {

std::string folderInUse(const std::string& dir, const std::string& holder,
                        const LockedFolder& folder) {
    std::string pid;
    // Only the leading digits are taken: "4711\r\n" gives "4711", so no other text from the file
    // reaches the message. A holder that is empty or starts with something else leaves pid empty,
    // and the message says "a process".
    for (const char c : holder) {
        if (c < '0' || c > '9') {
            break;
        }
        pid += c;
    }
    const std::string what(folder.what);
    return "the " + what + " " + quoted(dir) + " is in use by another serve (" +
           (pid.empty() ? std::string("a process") : "process " + pid) + " holds " +
           quoted(dir + "/" + kFolderLockName) + "); one agent writes a " + what +
           ", so give this one another " + std::string(folder.option);
}

std::string folderOpenWarning(const std::string& dir, const LockedFolder& folder) {
    const std::string fault = folderOpenToOthers(dir);
    if (fault.empty()) {
        return {};
    }
    return "warning: the " + std::string(folder.what) + " " + quoted(dir) +
           " may be written by other users (" + fault +
           "): they could plant or move its files; serve never writes through a link there, but "
           "give it to the service's user alone (chmod go-w)";
}

std::string folderUnusable(const std::string& dir, const LockedFolder& folder,
                           std::string_view action, const std::string& reason) {
    return "cannot " + std::string(action) + " the " + std::string(folder.what) + " " +
           quoted(dir) + ": " + reason;
}

} // namespace kelvane::toolkit
