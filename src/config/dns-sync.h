// Carrying the runtime generation's view of a profile's DNS override back into the settings.
//
// The generation may find that a profile's stored DNS choice no longer fits (its DNS policy entries
// changed since the user confirmed them) and withhold the override; it records what it saw in the
// runtime record. The sync writes that outcome into the profile's entry of `profile_dns_settings`,
// saves "zelto.yaml" and tells the front end. An observation that was not made from the stored
// choice (stale) changes nothing, so a sync never undoes a newer decision of the user.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/config.h"
#include "src/config/zelto.h"
#include "src/notify/contract.h"

namespace tolvane::config::dns {

// The profile's entry when it has one, else {enable_dns_settings (absent: false), no confirmation}.
[[nodiscard]] ProfileDnsSettings profile_dns_setting(const IZelto& settings, std::string_view uid);

// The decision step on a settings record: answers whether it changed the map.
bool reconcile_profile_dns(const DnsOverrideObservation& observation, IZelto& settings);

// Under the configuration-update lock: reconciles the settings with the committed runtime record's
// observation; when that changes something, commits; when the override was asked for but withheld,
// sets the store's `dns_override_notice` and raises the auto-disabled notice; saves "zelto.yaml"
// and requests the settings refresh.
// Answers the busy error of a reserved settings layer or the save's error.
[[nodiscard]] runtime::Task<Status> sync_profile_dns_settings();

}  // namespace tolvane::config::dns
