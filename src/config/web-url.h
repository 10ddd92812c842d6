// Web addresses read the way browsers read them (the URL Standard), for http and https: scheme and
// host in lower case, IPv4 and IPv6 hosts in canonical form, a default port dropped, an empty path
// made "/", dot segments resolved and the parts percent-encoded as the standard says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/encoding/form-urlencoded.h"

namespace tolvane::config {

struct WebUrl {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // encoded, with its trailing '@', or empty
  std::string host;      // canonical host (IPv6 in brackets)
  std::string port;      // ":port" when not the default, else empty
  std::string path;      // at least "/"
  std::optional<std::string> query;     // without '?'; present but empty for a bare '?'
  std::optional<std::string> fragment;  // without '#'

  [[nodiscard]] std::string serialize() const;
};

// An absolute URL of any scheme. http and https are read as `parse_web_url` reads them; any other
// scheme keeps its host and path as written (the URL Standard's opaque host and path, C0 controls,
// spaces and bytes past ASCII percent-encoded) and its query raw but for the same encoding.
struct AbsoluteUrl {
  std::string scheme;                   // lower case
  std::optional<std::string> authority;  // after "//": user info, host and port, when the URL has one
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  [[nodiscard]] std::string serialize() const;
};

// Parses an absolute URL; the error names the reason as `parse_web_url` does ("relative URL without
// a base", "invalid domain character", "invalid port number", …).
[[nodiscard]] Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

// Parses an http or https address; the error names the reason ("relative URL without a base",
// "invalid port number", …). Surrounding C0 controls and spaces are ignored, tabs and line breaks
// inside are removed.
[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view text);

// application/x-www-form-urlencoded: parse (empty pieces skipped, '+' as blank, escapes decoded,
// invalid UTF-8 replaced by U+FFFD)
// and serialize (blanks as '+', all but letters, digits and "*-._" percent-encoded).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);
using encoding::form_urlencoded_serialize;

}  // namespace tolvane::config
