/*
 * Recognises white space by comparing raw UTF-8 bytes; the back check reuses the front one, and
 * trimming repeats each until it returns 0.
 */
#include "libs/base/space.h"

namespace tolvane {

std::size_t unicode_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char c1 = s[1], c2 = s[2];
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

std::size_t unicode_space_at_back(std::string_view s) {
  // A suffix counts only when the match spans all n bytes. For text ending in E3 80 80, sizes 1
  // and 2 match nothing, then 3 does.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (unicode_space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (auto n = unicode_space_at_front(s)) s.remove_prefix(n);
  while (auto n = unicode_space_at_back(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tolvane
