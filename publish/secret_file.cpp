#include "publish/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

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
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        error = what + " " + path + " holds nothing on its first line";
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warning = what + " " + path + " may be read by other users; make it private (chmod 600)";
    }
    return secret;
}

} // namespace kelvane::publish
