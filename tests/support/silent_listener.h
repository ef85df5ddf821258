// A socket on loopback that listens and never accepts: the system takes connections into its
// queue and nothing ever answers them, as a hung server or a silent service on a wrong port.
#pragma once

#include <cstdint>

namespace kelvane::test {

class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; } // 0 when it could not listen

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

} // namespace kelvane::test
