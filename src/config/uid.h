// Profile uids and web links.
//
// A uid is one letter naming the item's kind and 11 characters drawn uniformly from the 62 ASCII
// digits and letters with the operating system's random source: 62^11 (about 5e19) values, so two
// items practically never share one. A subscription's web page is kept only when it is an http or
// https address with a host, read the way browsers read addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::config {

// The 62 characters of a uid's random part, in this order.
inline constexpr std::string_view kUidAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Letters in use: R remote, L local, m merge, s script, r rules, p proxies, g groups, d an item found
// without uid when the list is loaded.
[[nodiscard]] std::string new_profile_uid(char letter);

// The normalised text of an http or https URL with a host (scheme and host lower case, a bare host
// given the path "/"), or nullopt. Surrounding white space is ignored.
[[nodiscard]] std::optional<std::string> http_url_or_none(std::string_view text);

}  // namespace tolvane::config
