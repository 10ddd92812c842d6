#include "src/utils/text/percent.h"

#include <charconv>
#include <optional>

namespace tolvane::utils::text {
namespace {

// The byte two hexadecimal digits spell, or none.
std::optional<char> escaped_byte(std::string_view two) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
  if (ec != std::errc{} || end != two.data() + two.size()) return std::nullopt;
  return static_cast<char>(value);
}

}  // namespace

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size())
      if (auto byte = escaped_byte(s.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    out += s[i];
  }
  return out;
}

}  // namespace tolvane::utils::text
