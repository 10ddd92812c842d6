// White space at the ends of a text, in the readings the program needs; here at the base so
// that every layer trims the same way. ASCII white space (" \t\n\v\f\r", the C locale's) for
// formats, keys and numbers; the web's (the same without \v) for what web pages and HTTP headers
// say, such as a charset label; Unicode White_Space in UTF-8 for text that people type or paste
// (script names, URLs in log lines, settings): the ASCII ones, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are no valid UTF-8 are
// never white space, so nothing is decoded.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane {

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without the ASCII white space at both ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool is_web_space(char c) { return is_ascii_space(c) && c != '\v'; }

// `s` without the web's white space at both ends.
[[nodiscard]] constexpr std::string_view trim_web_space(std::string_view s) {
  while (!s.empty() && is_web_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_web_space(s.back())) s.remove_suffix(1);
  return s;
}

// The byte length of the white-space character at the front (or back) of `s`, or 0.
[[nodiscard]] std::size_t unicode_space_at_front(std::string_view s);
[[nodiscard]] std::size_t unicode_space_at_back(std::string_view s);

// `s` without the white space at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view s);

}  // namespace tolvane
