#include "src/config/uid.h"

#include "src/config/web-url.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace tolvane::config {

namespace {

void fill_random(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // getrandom does not fail on a kernel that has it; random_device reads the same source.
      std::random_device dev;
      for (; got < n; ++got) buf[got] = static_cast<unsigned char>(dev());
    }
  }
}

}  // namespace

std::string new_profile_uid(char letter) {
  std::string out(1, letter);
  unsigned char buf[32];
  while (out.size() < 12) {
    fill_random(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 248 = 4 * 62: bytes above it are dropped so every character is equally likely.
      if (b >= 248) continue;
      out += kUidAlphabet[b % 62];
      if (out.size() == 12) break;
    }
  }
  return out;
}

std::optional<std::string> http_url_or_none(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return url->serialize();
}

}  // namespace tolvane::config
