/*
 * Ties a uniquely named folder to an object's lifetime.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvane::test {

TempDir::TempDir(const std::string& purpose) {
    std::string pattern = "/tmp/kelvane-" + purpose + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name. On failure path_
    // stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

} // namespace kelvane::test
