#include "libs/base/random-bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvane {

Status fill_random(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Requests above 256 bytes may come back short, and a signal may cut any of them.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("the system's random source failed: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolvane
