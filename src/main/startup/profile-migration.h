// The start-up's work on the stored profile list and the language, before anything is generated
// from them: the one-time raise of short automatic update intervals, the global "Merge" and "Script"
// items every profile's chain applies, and the locale of the back end's texts.
//
// The raise runs once per installation: a marker file in the home records that it is done, and it is
// written only after the raised list was saved and committed. The whole raise holds the profile-list
// lock, so no other writer of the list comes between its read and its save; an edit that changes the
// layer without that lock still wins, and the file then gets the committed list back, so the raised
// intervals never replace that change on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/profiles.h"

namespace tolvane::main::startup {

inline constexpr std::string_view kIntervalMarker = ".update-interval-migrated";
inline constexpr std::uint64_t kMinUpdateIntervalMinutes = 1440;
inline constexpr std::string_view kProfilesNotLoaded = "profiles.yaml was not loaded; refusing to record the migration as done";

// How a raised list reaches "profiles.yaml".
using SaveProfiles = std::function<runtime::Task<Status>(config::IProfiles)>;

// Raises every automatic update interval above 0 and below 1440 minutes to 1440, once: nothing is
// read when the marker exists. A list that was not loaded, a failed save or a commit refused because
// the committed list changed meanwhile fails, and the marker stays unwritten.
[[nodiscard]] runtime::Task<Status> migrate_update_intervals(SaveProfiles save = {});

// Adds the global "Merge", then "Script" item when the list lacks it (the item's file written, the
// list saved). A list that was not loaded gets nothing, with a warning, and succeeds.
[[nodiscard]] runtime::Task<Status> ensure_global_chain_items();

// The locale of the settings' `language` when it names a supported one, else of the system's
// language, else "zh".
[[nodiscard]] std::string_view startup_locale(const std::optional<std::string>& language,
                                              const std::optional<std::string>& system);
// Makes that locale, from the latest settings and the system, the current one.
[[nodiscard]] runtime::Task<void> apply_startup_language();

}  // namespace tolvane::main::startup
