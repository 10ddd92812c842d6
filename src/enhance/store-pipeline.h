// The runtime pipeline as the configuration store runs it: the inputs come from the latest layers
// of `Config::global` (base core configuration, settings) and the application home, and the outcome
// is handed back in the store's own record.
//
// The store reaches the pipeline through its `StoreServices`, which the program object implements
// with `enhance_for_store`; the store itself never includes the pipeline.
#pragma once

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/config.h"
#include "src/enhance/managed-keys.h"
#include "src/enhance/pipeline.h"

namespace tolvane::enhance {

// One run over `profiles` with the store's latest base configuration and settings; the managed keys
// it discarded are published into `discarded` (none: not recorded).
[[nodiscard]] runtime::Task<Result<EnhanceOutcome>> enhance_config(config::IProfiles profiles,
                                                                   std::shared_ptr<DiscardedKeys> discarded);

// The outcome in the store's record: the DNS decision becomes the observation the per-profile DNS
// reconciliation reads (the fingerprint as the current confirmation).
[[nodiscard]] config::EnhanceResult to_enhance_result(EnhanceOutcome outcome);

// `enhance_config` answered in the store's record: what `Config::generate_runtime` runs.
[[nodiscard]] runtime::Task<Result<config::EnhanceResult>> enhance_for_store(
    config::IProfiles profiles, std::shared_ptr<DiscardedKeys> discarded = nullptr);

}  // namespace tolvane::enhance
