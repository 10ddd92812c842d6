// Refreshing one profile entry from its subscription, with two fallbacks: the entry's own download
// settings first, then through the core's mixed port, then through the system proxy.
//
// The refreshed entry is committed through the profile layer's optimistic edit, so two updates of
// one entry download side by side but commit one after the other; a profile in use is then
// re-applied in the core. Everything the update reaches beyond the profile list (the core manager,
// the DNS switch, notices, the front end, the download's routes) comes through `ProfileUpdateDeps`,
// which the caller hands over: the program builds them over its core manager and network.
// For diagnosis the update runs in the span "update_profile" (uid, manual) and the download in
// "perform_profile_update", which records the way tried last and each attempt's duration in µs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "src/config/profiles.h"
#include "src/config/remote-import.h"
#include "src/core/manager/outcome.h"
#include "src/notify/contract.h"

namespace tolvane::feat {

// Fields left empty take the store's: its profile layer (`Config::global`), the home's "profiles"
// folder and "profiles.yaml", and its per-profile DNS sync.
struct ProfileUpdateDeps {
  // The download's routes and roots, and where the companions of an entry go.
  config::ImportContext import;
  std::shared_ptr<draft::Draft<config::IProfiles>> layer;
  std::filesystem::path profiles_dir;   // the "profiles" folder
  std::filesystem::path profiles_file;  // "profiles.yaml"
  std::function<runtime::Task<Result<core::manager::ConfigUpdateOutcome>>(bool force)> update_config_with_force;
  std::function<runtime::Task<Status>()> sync_profile_dns_settings;
  // Defaults: notice_message and Handle::request_refresh(ClashConfig).
  std::function<void(notify::NoticeStatus, std::string)> notice;
  std::function<void()> request_clash_refresh;
};

// Field by field: every field `over` holds replaces base's; absent fields never clear.
[[nodiscard]] std::optional<config::PrfOption> merge_prf_option(const std::optional<config::PrfOption>& base,
                                                                const std::optional<config::PrfOption>& over);

[[nodiscard]] runtime::Task<Status> update_profile(ProfileUpdateDeps deps, std::string uid,
                                                   std::optional<config::PrfOption> option, bool manual);
[[nodiscard]] runtime::Task<Status> perform_profile_update(ProfileUpdateDeps deps, std::string uid, std::string url,
                                                           std::optional<config::PrfOption> stored,
                                                           std::optional<config::PrfOption> option, bool manual);
// The forced re-apply alone; its callers decide what to show.
[[nodiscard]] runtime::Task<Result<core::manager::ConfigUpdateOutcome>> reactivate_profiles(ProfileUpdateDeps deps);

}  // namespace tolvane::feat
