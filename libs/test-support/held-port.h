// A TCP port on 127.0.0.1 that this test holds with a listening socket, so whatever claims it next
// finds it taken; the kernel picks the port, so tests running side by side never collide.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::test_support {

class HeldPort {
 public:
  HeldPort();
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string text() const { return std::to_string(port_); }
  // Closes the socket; the port is free again (nothing lingers in TIME_WAIT for a listener that
  // never accepted).
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvane::test_support
