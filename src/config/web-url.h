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

// Parses an http or https address; the error names the reason ("relative URL without a base",
// "invalid port number", …). Surrounding C0 controls and spaces are ignored, tabs and line breaks
// inside are removed.
[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view text);

// application/x-www-form-urlencoded: parse (empty pieces skipped, '+' as blank, escapes decoded)
// and serialize (blanks as '+', all but letters, digits and "*-._" percent-encoded).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);
[[nodiscard]] std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tolvane::config
