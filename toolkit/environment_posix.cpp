/*
 * Copies getenv's text into a string, since a later setenv or putenv may invalidate the returned
 * pointer.
 */
#include "toolkit/environment.h"

#include <cstdlib>

namespace kelvane::toolkit {

std::optional<std::string> environmentText(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace kelvane::toolkit
