// New profile entries: a subscription imported from its URL, and the five kinds of companion item
// with their starting texts.
//
// The makers answer items and store nothing; the import appends the companions it creates through
// the profile list's append (which writes each item's file) and answers the remote entry itself
// for its caller to append or to use in an update. Response headers never fail an import: values
// that are not plain text count as empty, bad numbers as 0 or absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/prfitem.h"
#include "src/config/web-url.h"
#include "src/utils/network/download.h"

namespace tolvane::config {

// The starting texts of companion items.
inline constexpr std::string_view kMergeTemplateGlobal =
    "# Profile Enhancement Merge Template for Clash Zelto\n\nprofile:\n  store-selected: true\n";
inline constexpr std::string_view kMergeTemplate = "# Profile Enhancement Merge Template for Clash Zelto\n\n";
inline constexpr std::string_view kScriptTemplate =
    "// Define main function (script entry)\n\nfunction main(config, profileName) {\n  return config;\n}\n";
inline constexpr std::string_view kRulesTemplate =
    "# Profile Enhancement Rules Template for Clash Zelto\n\nprepend: []\n\nappend: []\n\ndelete: []\n";
inline constexpr std::string_view kProxiesTemplate =
    "# Profile Enhancement Proxies Template for Clash Zelto\n\nprepend: []\n\nappend: []\n\ndelete: []\n";
inline constexpr std::string_view kGroupsTemplate =
    "# Profile Enhancement Groups Template for Clash Zelto\n\nprepend: []\n\nappend: []\n\ndelete: []\n";

// The companion makers. Merge and script take their uid from the caller when given ("Merge",
// "Script" for the global items).
[[nodiscard]] PrfItem prf_from_merge(std::optional<std::string> uid = std::nullopt);
[[nodiscard]] PrfItem prf_from_script(std::optional<std::string> uid = std::nullopt);
[[nodiscard]] PrfItem prf_from_rules();
[[nodiscard]] PrfItem prf_from_proxies();
[[nodiscard]] PrfItem prf_from_groups();

// The subscription address as the URL Standard reads it; a path holding '&' without any query has
// that part moved into the query. The error never shows the input unmasked.
[[nodiscard]] Result<WebUrl> parse_subscription_url(std::string_view text);

// Traffic and expiry from a "subscription-userinfo" value.
[[nodiscard]] PrfExtra parse_subscription_userinfo(std::string_view value);
// The profile name a "Content-Disposition" value gives (raw header bytes), or none.
[[nodiscard]] std::optional<std::string> content_disposition_name(std::string_view raw);

// Appends one item to the profile list and writes its file.
using AppendProfileItem = std::function<runtime::Task<Status>(PrfItem)>;

// What an import reaches beside its arguments, handed by its caller.
struct ImportContext {
  // The download's routes and roots.
  utils::network::NetworkEnvironment network;
  // Where the companions go; none: the store's profile layer (`append_global_profile_item`).
  AppendProfileItem append;
};

// Downloads the subscription, reads its headers, checks the body and creates the missing companions.
[[nodiscard]] runtime::Task<Result<PrfItem>> prf_from_url(ImportContext import, std::string url,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> desc,
                                                           std::optional<PrfOption> option);

}  // namespace tolvane::config
