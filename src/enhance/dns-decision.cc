/*
 * Joins the DNS switch, the policy fingerprint and the user's confirmation into one decision, and
 * looks up switch and confirmation for a profile.
 */
#include "src/enhance/dns-decision.h"

namespace tolvane::enhance {

ProfileDnsDecision build_dns_decision(std::string current_uid, std::optional<std::string> policy_fingerprint,
                                      bool enabled, std::optional<std::string> confirmation) {
  // Worked out before the next statement moves both texts away.
  bool confirmed = !policy_fingerprint || (confirmation && *confirmation == *policy_fingerprint);
  return ProfileDnsDecision{std::move(policy_fingerprint), std::move(confirmation), std::move(current_uid),
                            enabled && confirmed, enabled};
}

config::ProfileDnsSettings lookup_map_string(const config::IZelto& settings, std::string_view uid) {
  // An entry wins as a whole: one that is off stays off even with the global switch on.
  if (auto it = settings.profile_dns_settings.find(std::string(uid)); it != settings.profile_dns_settings.end())
    return it->second;
  return config::ProfileDnsSettings{settings.enable_dns_settings.value_or(false), std::nullopt};
}

}  // namespace tolvane::enhance
