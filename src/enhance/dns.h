// The DNS override: the parsed "dns_config.yaml" applied to the configuration while the override is
// in force for the profile. Hosts replace the profile's hosts as a whole; DNS entries merge one level
// into the profile's dns after empty values are filtered out (so an override cannot switch an option
// off by writing false). What was applied comes back beside the configuration, for the settings-
// managed keys.
#pragma once

#include "libs/yaml/value.h"

namespace tolvane::enhance {

struct DnsOverrideResult {
  yaml::Mapping config;
  // At most "hosts" and "dns": copies of what was applied; empty when nothing was.
  yaml::Mapping applied;
};

// Null, false, a blank text, an empty sequence or mapping.
[[nodiscard]] bool is_empty_override_value(const yaml::Value& v);

[[nodiscard]] DnsOverrideResult apply_dns_config_override(yaml::Mapping config, yaml::Mapping override_map);

}  // namespace tolvane::enhance
