#include "libs/logging/level-filter.h"

#include <cstdlib>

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
    auto name = level_filter_name(f);
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return f;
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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> read_log_filter_env() {
  const char* raw = std::getenv(std::string(kLogFilterEnvVar).c_str());
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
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
