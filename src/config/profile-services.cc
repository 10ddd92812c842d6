/*
 * Derives small answers from a profile list or a parsed configuration and leaves both unchanged.
 * The two list functions work straight on the optional fields of the list and treat an absent one
 * as an ordinary case, not a failure. The fingerprint filters the DNS entries, turns them into
 * JSON text and hashes that; only the JSON conversion can make it fail.
 */
#include "src/config/profile-services.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "src/config/yaml-json.h"

namespace tolvane::config {

namespace {

// A string of whitespace alone counts as empty (" \t" is out, " a" is in), and so does whatever is
// neither mapping, sequence nor string.
bool non_empty(const yaml::Value& v) {
  if (const auto* m = v.as_mapping()) return !m->empty();
  if (const auto* s = v.as_sequence()) return !s->empty();
  if (const auto* t = v.as_string()) {
    return t->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
  }
  return false;
}

}  // namespace

std::optional<std::vector<TrayProfileEntry>> tray_profile_entries(const IProfiles& list) {
  if (!list.items) return std::nullopt;
  std::vector<TrayProfileEntry> out;
  for (const PrfItem& item : *list.items) {
    if (!item.uid || !item.name) continue;
    // Both sides are optionals and the uid is present here, so a list without `current` marks no
    // entry.
    out.push_back(TrayProfileEntry{*item.uid, *item.name, list.current == item.uid});
  }
  return out;
}

bool is_current_related(const IProfiles& list, std::string_view uid) {
  if (!list.current) return false;
  if (uid == *list.current) return true;
  auto item = list.get_item(*list.current);
  // When `current` names no item there is no option to read, so nothing but that uid itself is
  // related.
  if (!item) return false;
  const std::optional<PrfOption>& option = (*item)->option;
  // The fallback works field by field: an option that names only merge "m1" makes "m1", "Script",
  // "Rules", "Proxies" and "Groups" related, but not "Merge".
  auto companion = [&](const std::optional<std::string> PrfOption::*field, std::string_view fixed) -> std::string {
    if (option && (*option).*field) return *((*option).*field);
    return std::string(fixed);
  };
  for (const std::string& related :
       {companion(&PrfOption::merge, "Merge"), companion(&PrfOption::script, "Script"),
        companion(&PrfOption::rules, "Rules"), companion(&PrfOption::proxies, "Proxies"),
        companion(&PrfOption::groups, "Groups")})
    if (uid == related) return true;
  return false;
}

Result<std::optional<std::string>> profile_dns_policy_fingerprint(std::string_view uid, const yaml::Mapping& config) {
  const yaml::Value* dns_value = config.get("dns");
  if (dns_value == nullptr) return std::optional<std::string>();
  const yaml::Mapping* dns = dns_value->untagged().as_mapping();
  if (dns == nullptr) return std::optional<std::string>();
  yaml::Mapping entries;
  for (const char* key : {"proxy-server-nameserver", "proxy-server-nameserver-policy", "nameserver-policy"}) {
    const yaml::Value* v = dns->get(key);
    if (v != nullptr && non_empty(*v)) entries.push_back_unique(key, *v);
  }
  if (entries.empty()) return std::optional<std::string>();
  nlohmann::json json = TVN_TRY(yaml_to_json(yaml::Value(std::move(entries))));
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string hashed(uid);
  // Appended as a single char, since a "\0" literal would add nothing.
  hashed += '\0';
  hashed += text;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  std::string hex;
  // The width keeps leading zeros: byte 0x0a gives "0a", so 32 bytes always give 64 digits.
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return std::optional<std::string>(std::move(hex));
}

}  // namespace tolvane::config
