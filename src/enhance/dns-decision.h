// Whether the DNS override ("dns_config.yaml") is in force for the current profile.
//
// A profile that brings its own DNS policy entries only gets the override once the user has
// confirmed it for exactly those entries: the confirmation stored in the settings is compared with a
// fingerprint of the entries (`config::profile_dns_policy_fingerprint`, the one form every caller
// uses), so any later change to them withdraws the override until the user confirms again. All
// functions here are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/config/zelto.h"

namespace tolvane::enhance {

// The DNS decision of one pipeline run, kept with the runtime configuration.
struct ProfileDnsDecision {
  std::optional<std::string> policy_fingerprint;  // 64 lower-case hex digits; absent: no own policy
  std::optional<std::string> confirmation;        // from the profile's settings entry
  std::string profile_uid;                        // empty without a current profile
  bool apply_override = false;
  bool enabled = false;

  friend bool operator==(const ProfileDnsDecision&, const ProfileDnsDecision&) = default;
};

// The override applies when it is enabled and the profile either has no policy of its own or the
// confirmation equals the policy's fingerprint byte for byte.
[[nodiscard]] ProfileDnsDecision build_dns_decision(std::string current_uid,
                                                    std::optional<std::string> policy_fingerprint, bool enabled,
                                                    std::optional<std::string> confirmation);

// The profile's entry in `profile_dns_settings`; without one, `enabled` is `enable_dns_settings`
// (false when unset) and there is no confirmation.
[[nodiscard]] config::ProfileDnsSettings lookup_map_string(const config::IZelto& settings, std::string_view uid);

}  // namespace tolvane::enhance
