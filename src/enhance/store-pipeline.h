// The runtime pipeline as the configuration store runs it: the inputs come from the latest layers
// of `Config::global` (base core configuration, settings) and the application home, and the outcome
// is handed back in the store's own record.
//
// The store reaches the pipeline through its enhancement hook, so start-up installs it once with
// `install_enhance_hook`; the store itself never includes the pipeline.
#pragma once

#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/enhance/pipeline.h"

namespace tolvane::enhance {

// One run over `profiles` with the store's latest base configuration and settings.
[[nodiscard]] runtime::Task<Result<EnhanceOutcome>> enhance_config(config::IProfiles profiles);

// The outcome in the store's record: the DNS decision becomes the observation the per-profile DNS
// reconciliation reads (the fingerprint as the current confirmation).
[[nodiscard]] config::EnhanceResult to_enhance_result(EnhanceOutcome outcome);

// Makes `Config::generate_runtime` run this pipeline.
void install_enhance_hook();

}  // namespace tolvane::enhance
