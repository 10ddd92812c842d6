#include "libs/logging/level-filter.h"

#include <cstdlib>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"

namespace tolvane::logging {

std::string_view level_filter_name(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  return "info";
}

std::optional<LevelFilter> parse_level_filter_name(std::string_view text) {
  static constexpr LevelFilter all[] = {LevelFilter::Off,  LevelFilter::Error, LevelFilter::Warn,
                                        LevelFilter::Info, LevelFilter::Debug, LevelFilter::Trace};
  for (auto f : all) {
    if (ascii_iequals(level_filter_name(f), text)) return f;
  }
  return std::nullopt;
}

namespace {
// Length of the UTF-8 white-space character at the front of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;  // U+2000–U+200A, U+2028, U+2029, U+202F
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (leading_space_len(tail) == n) return n;
  }
  return 0;
}
}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (auto n = leading_space_len(text)) text.remove_prefix(n);
  while (auto n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> read_log_filter_env() {
  const char* raw = std::getenv(std::string(kLogFilterEnvVar).c_str());
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<LevelFilter> bare_level_of(std::optional<std::string_view> env_value) {
  if (!env_value) return std::nullopt;
  auto trimmed = trim_unicode_space(*env_value);
  if (trimmed.empty() || trimmed.find(',') != std::string_view::npos || trimmed.find('=') != std::string_view::npos)
    return std::nullopt;
  return parse_level_filter_name(trimmed);
}

}  // namespace tolvane::logging
