// The current user's home and XDG base folders, found one way for every part of the program.
// An XDG variable counts only when it holds an absolute path: a relative one is ignored, as the
// desktop's base-folder rules have it. The home is $HOME when that is absolute, else the home
// the password database gives the effective user; never "/" or the working folder, which would
// put the user's files where they do not belong.
#pragma once

#include <filesystem>
#include <optional>

#include "libs/base/error.h"

namespace tolvane::files {

enum class UserFolder {
  Config,  // $XDG_CONFIG_HOME, else ~/.config
  Data,    // $XDG_DATA_HOME, else ~/.local/share
  Cache,   // $XDG_CACHE_HOME, else ~/.cache
  State,   // $XDG_STATE_HOME, else ~/.local/state
};

// Fails with "the home folder of user N is unknown: HOME is not an absolute path and the password
// database has none" when neither gives one.
[[nodiscard]] Result<std::filesystem::path> user_home();

[[nodiscard]] Result<std::filesystem::path> user_folder(UserFolder which);

// $XDG_RUNTIME_DIR when it is absolute. The rules give it no default, so nothing otherwise: each
// caller falls back to a folder of its own that only its user may enter.
[[nodiscard]] std::optional<std::filesystem::path> user_runtime_folder();

}  // namespace tolvane::files
