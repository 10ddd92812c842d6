#include "src/enhance/dns-decision.h"

#include <openssl/evp.h>

#include "src/enhance/script.h"

namespace tolvane::enhance {

namespace {

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A policy entry counts when it holds something: a list or mapping with entries, or a text that is
// not blank.
bool has_policy_content(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (const auto* s = v.as_string()) return !is_blank(*s);
  if (const auto* q = v.as_sequence()) return !q->empty();
  if (const auto* m = v.as_mapping()) return !m->empty();
  return false;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

ProfileDnsDecision build_dns_decision(std::string current_uid, std::optional<std::string> policy_fingerprint,
                                      bool enabled, std::optional<std::string> confirmation) {
  bool confirmed = !policy_fingerprint || (confirmation && *confirmation == *policy_fingerprint);
  return ProfileDnsDecision{std::move(policy_fingerprint), std::move(confirmation), std::move(current_uid),
                            enabled && confirmed, enabled};
}

config::ProfileDnsSettings lookup_map_string(const config::IZelto& settings, std::string_view uid) {
  if (auto it = settings.profile_dns_settings.find(std::string(uid)); it != settings.profile_dns_settings.end())
    return it->second;
  return config::ProfileDnsSettings{settings.enable_dns_settings.value_or(false), std::nullopt};
}

Result<std::optional<std::string>> profile_dns_policy_entries(std::string_view uid, const yaml::Mapping& profile) {
  const yaml::Value* dns_value = profile.get("dns");
  const yaml::Mapping* dns = dns_value ? dns_value->untagged().as_mapping() : nullptr;
  if (!dns) return std::optional<std::string>();
  yaml::Mapping entries;
  for (std::string_view key : {"proxy-server-nameserver", "proxy-server-nameserver-policy", "nameserver-policy"}) {
    const yaml::Value* v = dns->get(key);
    if (v && has_policy_content(*v)) entries.push_back_unique(yaml::Value(key), *v);
  }
  if (entries.empty()) return std::optional<std::string>();
  auto json = mapping_to_json(entries);
  if (!json) return std::unexpected(std::move(json).error());
  std::string input(uid);
  input.push_back('\0');
  input += *json;
  return std::optional<std::string>(sha256_hex(input));
}

}  // namespace tolvane::enhance
