// The log file of watch and serve: appended to, never truncated, each row written and flushed at
// once, so a restart adds to what is there and a row that was reported as written is on disk.
#pragma once

#include <cstdio>
#include <string>

namespace kelvane::cli {

class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creating) path for appending; false and error set when it cannot.
    bool open(const std::string& path, std::string& error);
    // Whether the file held nothing when opened and nothing has been written since.
    bool empty() const { return empty_; }
    // Writes and flushes text; false and error set when it cannot (a full disk).
    bool write(const std::string& text, std::string& error);

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool empty_ = true;
};

} // namespace kelvane::cli
