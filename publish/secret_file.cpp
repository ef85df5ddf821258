#include "publish/secret_file.h"

#include "toolkit/argument_values.h"
#include "toolkit/small_file.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kelvane::publish {

bool readSecretFile(const std::string& path, const std::string& what, std::string& out,
                    std::string& warning, std::string& error) {
    std::string secret;
    if (toolkit::readSmallFile(path, {what, kMaxSecretFileBytes}, secret, error) !=
        toolkit::ReadOutcome::Read) {
        return false;
    }
    secret.erase(std::min(secret.find('\n'), secret.size()));
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        error = what + " " + toolkit::quoted(path) + " holds nothing on its first line";
        return false;
    }
    if (othersMayRead(path)) {
        warning = what + " " + toolkit::quoted(path) +
                  " may be read by other users; make it private (chmod 600)";
    }
    out = std::move(secret);
    return true;
}

bool secretFromEnvironmentOrFile(const char* variable, const std::string& file,
                                 const std::string& what, std::optional<std::string>& secret,
                                 std::string& warning, std::string& error) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        secret = value;
        return true;
    }
    if (file.empty()) {
        return true;
    }
    std::string read;
    if (!readSecretFile(file, what, read, warning, error)) {
        return false;
    }
    secret = std::move(read);
    return true;
}

} // namespace kelvane::publish
