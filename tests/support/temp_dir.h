// A fresh folder under /tmp for what a test writes (configurations, logs, a server's data),
// removed with everything in it.
#pragma once

#include <string>

namespace kelvane::test {

class TempDir {
  public:
    explicit TempDir(const std::string& purpose);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

} // namespace kelvane::test
