#include "libs/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvane {
namespace {

// The length of the valid sequence at the front of `b`, or 0.
std::size_t sequence_length(std::string_view b) {
  unsigned char c = b[0];
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > b.size()) return 0;
  if (len == 1) return 1;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(b[k]) >> 6) != 2) return 0;
    cp = (cp << 6) | (b[k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return len;
}

}  // namespace

bool valid_utf8(std::string_view b) {
  while (!b.empty()) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    if (b.size() >= 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data(), 8);
      if (!(w & 0x8080808080808080ull)) {
        b.remove_prefix(8);
        continue;
      }
    }
    std::size_t len = sequence_length(b);
    if (len == 0) return false;
    b.remove_prefix(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  while (!b.empty()) {
    std::size_t len = sequence_length(b);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      b.remove_prefix(1);
      continue;
    }
    out.append(b.substr(0, len));
    b.remove_prefix(len);
  }
  return out;
}

}  // namespace tolvane
