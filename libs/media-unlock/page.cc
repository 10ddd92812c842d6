#include "libs/media-unlock/page.h"

namespace tolvane::media_unlock {
namespace {

constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `pos` and its length in bytes; a byte that starts no valid sequence counts as
// one byte that is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c >> 6) != 0x2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The length of the white space that `s` begins with.
std::size_t leading_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [cp, len] = decode_at(s, pos);
    if (!is_white_space(cp)) break;
    pos += len;
  }
  return pos;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  text.remove_prefix(leading_space(text));
  // From the end: step back to the start of each character before testing it.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    auto [cp, len] = decode_at(text, start);
    if (start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

runtime::Task<std::optional<std::string>> fetch_page_text(CheckClient& client, std::string url) {
  auto op = client.send(CheckRequest::get(std::move(url)));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->body);
}

std::optional<std::string> trace_region(std::string_view text) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("loc=")) return std::string(line.substr(4));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

runtime::Task<std::optional<std::string>> fetch_trace_region(CheckClient& client, std::string url) {
  auto op = fetch_page_text(client, std::move(url));
  auto text = co_await std::move(op);
  if (!text) co_return std::nullopt;
  co_return trace_region(*text);
}

std::optional<std::string_view> extract_quoted_value(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = text.find(':', at + needle.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  rest.remove_prefix(leading_space(rest));
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

std::optional<std::string_view> value_after_marker(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t from = at + marker.size();
  std::size_t close = text.find('"', from);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(from, close - from);
}

bool text_contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

}  // namespace tolvane::media_unlock
