/*
 * Judges by mode bits: any group or other permission counts (0640 true, 0600 false); a failed stat
 * gives false.
 */
#include "publish/secret_file.h"

#include <sys/stat.h>

namespace kelvane::publish {

bool othersMayRead(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

} // namespace kelvane::publish
