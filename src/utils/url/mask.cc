#include "src/utils/url/mask.h"

#include <optional>
#include <vector>

#include "libs/base/utf8.h"
#include "src/utils/text/percent.h"
#include "libs/base/space.h"
#include "src/utils/text/split.h"

namespace tolvane::utils::help {
namespace {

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
    auto segments = text::split(rest, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i) out += '/';
      out += segments[i].size() > 16 ? std::string("***") : std::string(segments[i]);
    }
  }
  if (query) {
    out += '?';
    auto pieces = text::split(*query, '&');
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
      if (c == '"' || c == '\'' || c == ')' || c == ']' || unicode_space_at_front(text.substr(end))) break;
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
  return utf8_lossy(text::percent_decode_bytes(last));
}

Error mask_urls_in_error(const Error& error) {
  Error masked = error;
  for (auto it = error.chain().rbegin(); it != error.chain().rend(); ++it) {
    if (it == error.chain().rbegin()) masked = Error(error.kind(), mask_urls_in_text(*it), error.code());
    else masked.context(mask_urls_in_text(*it));
  }
  return masked;
}

}  // namespace tolvane::utils::help
