#include "src/config/uid.h"

#include "libs/base/random-bytes.h"
#include "src/config/web-url.h"

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace tolvane::config {

namespace {

void uid_bytes(std::span<unsigned char> buf) {
  if (fill_random(buf)) return;
  // getrandom does not fail on a kernel that has it; random_device reads the same source.
  std::random_device dev;
  for (unsigned char& b : buf) b = static_cast<unsigned char>(dev());
}

}  // namespace

std::string new_profile_uid(char letter) {
  std::string out(1, letter);
  unsigned char buf[32];
  while (out.size() < 12) {
    uid_bytes(buf);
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
