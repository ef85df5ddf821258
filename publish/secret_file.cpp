/*
 * Fetches a secret from the environment or from the first line of a file, the environment taking
 * precedence. Problems with the file are reported through error, while loose permissions only set
 * warning and the secret is still returned.
 */
#include "publish/secret_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kelvane::publish {

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string& warning, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string secret;
    std::getline(file, secret);
    // getline removes only the line feed, so a file with Windows line ends would leave a carriage
    // return in the secret.
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        error = what + " " + path + " holds nothing on its first line";
        return std::nullopt;
    }
    if (othersMayRead(path)) {
        warning = what + " " + path + " may be read by other users; make it private (chmod 600)";
    }
    return secret;
}

bool secretFromEnvironmentOrFile(const char* variable, const std::string& file,
                                 const std::string& what, std::optional<std::string>& secret,
                                 std::string& warning, std::string& error) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        secret = value;
        return true;
    }
    // No source named is not an error: the result is true and secret is left untouched.
    if (file.empty()) {
        return true;
    }
    secret = readSecretFile(file, what, warning, error);
    return secret.has_value();
}

} // namespace kelvane::publish
