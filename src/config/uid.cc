#include "src/config/uid.h"

#include "libs/base/panic.h"
#include "libs/base/random-bytes.h"
#include "src/config/web-url.h"

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace tolvane::config {

namespace {

// A uid from anything but the system's random source could repeat one; getrandom fails only on a
// kernel without it, where no uid can be made.
void uid_bytes(std::span<unsigned char> buf) {
  if (Status filled = fill_random(buf); !filled)
    panic(fmt::format("no random bytes for a profile uid: {}", filled.error().full()));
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
