// The update the silent updater left in the update cache, settled at the next start: offered when
// its version is still newer than the running one (or the running one is only a build of it), asked
// of the user in a two-button dialog, confirmed with the update endpoint, and installed, within 30 s,
// while a splash window shows.
//
// The cache is kept whenever the offer should come again (the user chose later or closed the dialog,
// the endpoint could not be asked, the installation failed) and deleted once it is stale or used.
// The dialog has no limit: the start-up waits for the user's answer.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "libs/runtime/task-type.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::main::startup {

inline constexpr std::chrono::seconds kStartupInstallLimit{30};

// Whether a cached version is still worth offering to the running one: newer by its numbers, or the
// running version is a build-tagged variant of it.
[[nodiscard]] bool cached_version_offered(std::string_view current, std::string_view cached);

// True when an installation was started; never fails.
[[nodiscard]] runtime::Task<bool> check_pending_update_at_startup(std::shared_ptr<PendingUpdateServices> updates);

}  // namespace tolvane::main::startup
