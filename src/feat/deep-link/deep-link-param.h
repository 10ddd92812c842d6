// What a "clash:" or "clash-zelto:" link asks for: the subscription address after the first "url="
// of its query, and the profile name of its first "name" pair.
//
// The address runs to the end of the query, later pairs included, since subscription addresses
// carry queries of their own that pages do not always encode. One that is not an absolute URL as it
// stands is percent-decoded at most twice, for pages that encoded it once or twice.
#pragma once

#include <optional>
#include <string>

#include "src/config/web-url.h"

namespace tolvane::feat::deep_link {

struct DeepLinkParams {
  std::string url;
  std::optional<std::string> name;
  friend bool operator==(const DeepLinkParams&, const DeepLinkParams&) = default;
};

// Nothing for another scheme, a link without a query, or a query without "url=". No side effects.
[[nodiscard]] std::optional<DeepLinkParams> deep_link_url_param(const config::AbsoluteUrl& url);

}  // namespace tolvane::feat::deep_link
