// Switching the active profile, and the two small functions of the profile commands around it: the
// roll-back of a switch that the core did not take, and the write that stores or puts back one
// profile file.
//
// A switch makes the chosen uid current in a draft of the profile list (so the runtime generation
// sees it), has the core manager apply the configuration by force, and then commits and saves the
// list or commits the previous current uid again. One switch runs at a time: a second is answered
// busy at once. The switch holds the profile-list lock from before it reads the committed list until
// its end, and gives back its flag, then the lock, on every way out (a dropped task included). The
// tray's profile menu calls `patch_profiles_config` as the page's command does.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/runtime/task-type.h"
#include "src/cmd/command-error.h"
#include "src/config/profiles.h"
#include "src/core/manager/outcome.h"

namespace tolvane::cmd {

class CommandServices;

using SwitchResult = std::expected<core::manager::ConfigUpdateOutcome, CommandError>;

// The switch in the span "patch_profiles_config" (field "target": the requested uid).
[[nodiscard]] runtime::Task<SwitchResult> patch_profiles_config(CommandServices& services, config::IProfiles profiles);
// The switch itself: only the argument's `current` is used.
[[nodiscard]] runtime::Task<SwitchResult> apply_profile_switch(CommandServices& services, config::IProfiles profiles);

// Drops the profile layer's draft; with a uid, makes it current again in the committed list at once
// and saves the list in a background task. Touches nothing in the core.
[[nodiscard]] runtime::Task<void> restore_previous_profiles(std::optional<std::string> previous);
// Writes the committed profile list to "profiles.yaml" under the profile-list lock; a failure is
// only logged.
[[nodiscard]] runtime::Task<void> save_profiles_in_background();

// Whether the profile file exists, asked on the blocking pool; a failed question is "failed to check
// profile file "PATH": " and the system's text.
[[nodiscard]] runtime::Task<Result<bool>> profile_file_exists(std::filesystem::path path);

// With `write` set, replaces the file with `text` byte for byte through the atomic write (a reader,
// or a writer killed half-way, leaves the old or the new file, never a torn one); otherwise removes
// the file. A failure is a `CommandError` without code carrying the system's text.
[[nodiscard]] runtime::Task<std::expected<void, CommandError>> write_profile_file(std::filesystem::path path,
                                                                                  std::string text, bool write);

}  // namespace tolvane::cmd
