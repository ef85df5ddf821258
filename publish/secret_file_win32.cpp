#include "publish/secret_file.h"

namespace kelvane::publish {

bool othersMayRead(const std::string&) {
    return false;
}

} // namespace kelvane::publish
