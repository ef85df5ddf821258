#include "publish/secret_file.h"

namespace kelvane::publish {

bool othersMayRead(const std::string&) {
    // Access to a file is its ACL's matter on Windows; the mode bits the C library reports say
    // nothing about other users.
    return false;
}

} // namespace kelvane::publish
