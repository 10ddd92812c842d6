// Configuration updates of the running core: the runtime configuration generated again from the
// store, checked by the core, written to "clash-zelto.yaml" and handed over by a controller reload
// (a restart when that fails), or in Service mode by staging at the service (a fresh start through
// the service when staging is not possible). Only a configuration the core runs becomes the
// committed runtime configuration.
//
// Updates are single flight on the manager's `update_in_progress` (a second is answered Busy at
// once, never queued) and unforced ones are debounced by 300 ms; the runtime layer stays reserved
// for one pass, so no other writer's draft is committed with it. The forced update with a new
// profile list puts the previous list back when the new one cannot be kept, and the core change
// reserves the settings layer, so it never commits another writer's unfinished draft.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "src/config/profiles.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/service-compat.h"
#include "src/notify/contract.h"

namespace tolvane::core::manager {

class CoreManager;

inline constexpr std::chrono::seconds kStageConfirmWithin{5};
inline constexpr std::chrono::seconds kStagedProviderSyncDelay{15};

// Skipped while exiting, Busy while another update runs, Skipped (debounced) for an unforced one
// within 300 ms of the last accepted update; else one pass.
runtime::Task<Result<ConfigUpdateOutcome>> update_config_with_force(std::shared_ptr<CoreManager> manager, bool force);
// The forced update; anything but Valid is an error with the outcome's text.
runtime::Task<Status> update_config(std::shared_ptr<CoreManager> manager);
// One pass: the runtime layer reserved, generated (from `profiles`, else the latest list), applied.
// A generation error is answered Invalid with its classified kind.
runtime::Task<Result<ConfigUpdateOutcome>> update_core_config(std::shared_ptr<CoreManager> manager,
                                                              std::optional<config::IProfiles> profiles = std::nullopt);
// The start-up fallback: the base configuration as the runtime draft and as "clash-zelto.yaml"
// ("# Clash Zelto Runtime" before it), then the notice with `status` and `message`.
runtime::Task<Status> write_runtime_config(std::shared_ptr<CoreManager> manager, std::string message,
                                           notify::NoticeStatus status);

// The reservation's draft checked, written and handed to the core; committed after Valid, dropped
// otherwise (a failed hand-over that left a new core running the file has committed it already).
runtime::Task<Result<ConfigUpdateOutcome>> apply_config(std::shared_ptr<CoreManager> manager,
                                                        draft::DraftReservation reservation);
runtime::Task<Result<ConfigUpdateOutcome>> apply_runtime_config(std::shared_ptr<CoreManager> manager);
// Service mode, under the lifecycle lock: staged and reloaded from the service's copy, or the core
// replaced; codes 1003 and 1004 keep the core and fail.
runtime::Task<Status> apply_config_by_service(std::shared_ptr<CoreManager> manager, std::filesystem::path path);
// A staging request, asked once more within `confirm_within` when the first got no answer.
runtime::Task<StageAttempt> stage_with_confirmation(std::shared_ptr<CoreManager> manager, std::filesystem::path path,
                                                    std::chrono::nanoseconds confirm_within);
// The controller's reload of `path`, else the restart.
runtime::Task<Status> reload_or_restart(std::shared_ptr<CoreManager> manager, std::string path);
runtime::Task<Status> reload_config_by_api(std::shared_ptr<CoreManager> manager, std::string path);

// The new list applied with the update flag held; Valid once "profiles.yaml" holds it. A failed pass
// or save re-applies the previous list; a non-valid outcome changed nothing in the core.
runtime::Task<Result<ConfigUpdateOutcome>> update_config_forced_with_profiles(std::shared_ptr<CoreManager> manager,
                                                                             config::IProfiles next,
                                                                             config::IProfiles previous);

// The same update for a caller that commits the new list itself: after Valid the update flag stays
// claimed in `held`, so no other update can apply a configuration built from the list before the
// change until the caller has committed and lets the claim go (ending it, however the caller ends).
// Every other outcome has released the flag.
struct ForcedProfilesUpdate {
  Result<ConfigUpdateOutcome> outcome;
  std::optional<FlagClaim> held;
};
runtime::Task<ForcedProfilesUpdate> update_config_forced_with_profiles_held(std::shared_ptr<CoreManager> manager,
                                                                           config::IProfiles next,
                                                                           config::IProfiles previous);
runtime::Task<Status> restore_previous_config(std::shared_ptr<CoreManager> manager, config::IProfiles previous);
// `clash_core` set to one of the two cores (exact names), committed, saved and a forced update run;
// the caller restarts the core. Refused while the settings layer is reserved elsewhere.
runtime::Task<Status> change_core(std::shared_ptr<CoreManager> manager, std::string name);

}  // namespace tolvane::core::manager
