#include "src/utils/url/mask.h"

#include <optional>
#include <vector>

namespace tolvane::utils::help {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    unsigned char c = b[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      char32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(b.substr(i, len));
      i += len;
    }
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII white space or a Unicode White_Space character at the front of `s`: its length, or 0.
std::size_t space_len(std::string_view s) {
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char c1 = s[1], c2 = s[2];
    if ((c == 0xE1 && c1 == 0x9A && c2 == 0x80) || (c == 0xE3 && c1 == 0x80 && c2 == 0x80) ||
        (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
        (c == 0xE2 && c1 == 0x81 && c2 == 0x9F))
      return 3;
  }
  return 0;
}

}  // namespace

std::string mask_url(std::string_view url) {
  std::string_view base = url;
  std::optional<std::string_view> query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    query = url.substr(q + 1);
  }
  std::string out;
  // Without a scheme the text is read as starting at its host: a pasted "host/path/token" hides
  // its long segments as well.
  auto marker = base.find("://");
  auto after = marker == std::string_view::npos ? 0 : marker + 3;
  auto slash = base.find('/', after);
  std::string_view prefix = slash == std::string_view::npos ? base : base.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : base.substr(slash);
  std::string_view authority = prefix.substr(after);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out = std::string(prefix.substr(0, after)) + "***@" + std::string(authority.substr(at + 1));
  } else {
    out = std::string(prefix);
  }
  if (!rest.empty()) {
    auto segments = split(rest, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i) out += '/';
      out += segments[i].size() > 16 ? std::string("***") : std::string(segments[i]);
    }
  }
  if (query) {
    out += '?';
    auto pieces = split(*query, '&');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out += '&';
      if (auto eq = pieces[i].find('='); eq != std::string_view::npos) {
        out += std::string(pieces[i].substr(0, eq)) + "=***";
      } else {
        out += std::string(pieces[i]);
      }
    }
  }
  return out;
}

std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto a = text.find("http://", pos);
    auto b = text.find("https://", pos);
    auto start = std::min(a, b);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    auto end = start;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == ')' || c == ']' || space_len(text.substr(end))) break;
      ++end;
    }
    out += mask_url(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string url_file_name(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string bytes;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%' && i + 2 < last.size() && hex(last[i + 1]) >= 0 && hex(last[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(last[i + 1]) * 16 + hex(last[i + 2]));
      i += 2;
    } else {
      bytes += last[i];
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace tolvane::utils::help
