/*
 * Reads the profile name as form data but takes the address as raw text to the query's end,
 * decoding it only while it is no absolute URL.
 */
#include "src/feat/deep-link/deep-link-param.h"

#include "libs/base/utf8.h"
#include "src/utils/text/percent.h"
#include "libs/base/space.h"

namespace tolvane::feat::deep_link {

namespace {

bool is_absolute(const std::string& text) { return config::parse_absolute_url(text).has_value(); }

// RFC 3986 percent-decoding: plus signs stay, invalid UTF-8 becomes U+FFFD.
std::string decode_once(const std::string& text) { return utf8_lossy(utils::text::percent_decode_bytes(text)); }

}  // namespace

std::optional<DeepLinkParams> deep_link_url_param(const config::AbsoluteUrl& url) {
  if (url.scheme != "clash" && url.scheme != "clash-zelto") return std::nullopt;
  std::optional<std::string> name;
  if (url.query)
    for (auto& [key, value] : config::form_urlencoded_parse(*url.query))
      if (key == "name") {
        // Form decoding applies here, so "My+List" arrives as "My List"; the break keeps the first
        // of several names.
        name = std::move(value);
        break;
      }
  if (!url.query) return std::nullopt;
  const auto at = url.query->find("url=");
  if (at == std::string::npos) return std::nullopt;
  std::string current(trim_unicode_space(std::string_view(*url.query).substr(at + 4)));
  if (is_absolute(current)) return DeepLinkParams{std::move(current), std::move(name)};
  for (int pass = 0; pass < 2; ++pass) {
    std::string decoded = decode_once(current);
    // Nothing is left to decode, as with "sub"; another pass would change nothing.
    if (decoded == current) break;
    current = std::move(decoded);
    if (is_absolute(current)) break;
  }
  return DeepLinkParams{std::move(current), std::move(name)};
}

}  // namespace tolvane::feat::deep_link
