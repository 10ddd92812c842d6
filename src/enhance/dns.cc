/*
 * Lays the user's DNS override over a configuration. Hosts are taken out first and replace the
 * configuration's as a whole; the rest, under a `dns` key or at the top level, is stripped of
 * empty values and merged key by key into the existing section. `applied` collects the filtered
 * override, not the merged outcome, so an IPv6 range filled in at the end does not show in it.
 */
#include "src/enhance/dns.h"

#include <string>

#include "libs/logging/log.h"
#include "src/enhance/core-settings.h"

namespace tolvane::enhance {

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!is_white(c)) return false;
  return true;
}

}  // namespace

bool is_empty_override_value(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return true;
    // False counts as empty, so an override can switch a DNS key on but not off: `ipv6: false`
    // leaves the profile's true in place.
    case yaml::Value::Kind::Bool: return !*v.as_bool();
    case yaml::Value::Kind::String: return is_blank(*v.as_string());
    case yaml::Value::Kind::Sequence: return v.as_sequence()->empty();
    case yaml::Value::Kind::Mapping: return v.as_mapping()->empty();
    default: return false;
  }
}

DnsOverrideResult apply_dns_config_override(yaml::Mapping config, yaml::Mapping override_map) {
  yaml::Mapping applied;
  // Taken out before the section is chosen; in the flat form it would otherwise end up among the
  // DNS keys.
  if (auto hosts = override_map.remove("hosts")) {
    if (const yaml::Mapping* h = hosts->as_mapping(); h && !h->empty()) {
      applied.insert("hosts", *hosts);
      config.insert("hosts", std::move(*hosts));
      LOG_DEBUG(LogType::Core, "apply hosts configuration");
    }
  }
  yaml::Mapping section;
  if (auto dns = override_map.remove("dns")) {
    yaml::Mapping* m = dns->as_mapping();
    // A `dns` that is no mapping ends the override here, with the hosts already applied and the
    // DNS section untouched.
    if (!m) return {std::move(config), std::move(applied)};
    section = std::move(*m);
  } else {
    section = std::move(override_map);
  }
  section.retain([](const yaml::Value&, const yaml::Value& v) { return !is_empty_override_value(v); });
  if (!section.empty()) applied.insert("dns", yaml::Value(section));

  yaml::Mapping merged;
  if (yaml::Value* v = config.get("dns")) {
    if (yaml::Mapping* m = v->untagged().as_mapping()) merged = std::exchange(*m, yaml::Mapping{});
  }
  for (auto& e : section) merged.insert(e.key(), std::move(e.value));

  const yaml::Value* ipv6 = merged.get("ipv6");
  // Judged on the merged section, so `ipv6` and the mode may come from either side; a range that
  // is blank or not text is replaced, a written one stays.
  if (ipv6 && ipv6->untagged().as_bool() == true) {
    const yaml::Value* mode = merged.get("enhanced-mode");
    const std::string* mode_text = mode ? mode->untagged().as_string() : nullptr;
    const yaml::Value* range = merged.get("fake-ip-range6");
    const std::string* range_text = range ? range->untagged().as_string() : nullptr;
    if ((!mode_text || *mode_text == "fake-ip") && (!range_text || is_blank(*range_text)))
      merged.insert("fake-ip-range6", kFakeIpRange6);
  }
  config.insert("dns", yaml::Value(std::move(merged)));
  LOG_DEBUG(LogType::Core, "apply dns_config.yaml");
  return {std::move(config), std::move(applied)};
}

}  // namespace tolvane::enhance
