// A per-user key store in place of the registry: keys and value names exactly as the Windows code
// names them ("Software\Classes\Clash", "URL Protocol"), kept in one JSON file.
//
// Key paths are compared without regard to ASCII case, as the registry does, and keep the spelling
// of their first creation. Every change is a read-modify-write under an flock on a lock file beside
// the store, written to a temporary file, synced and renamed over the store, so two processes never
// lose each other's values and a reader never sees half a file. Only string values (REG_SZ) exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::registry {

enum class Hive {
  CurrentUser,  // HKEY_CURRENT_USER: per user, no elevation
};

// The store file: a setting; by default $XDG_CONFIG_HOME (else ~/.config) joined with
// "tolvane-registry" and "HKEY_CURRENT_USER.json". An empty path restores the default.
void set_store_path(std::filesystem::path path);
[[nodiscard]] Result<std::filesystem::path> store_path();

// Creates the key (and its parents' entries are not needed: keys are flat paths) or opens it.
[[nodiscard]] Status create_key(Hive hive, std::string_view key);
// Sets a string value; an empty name is the key's default value. Creates the key when missing.
[[nodiscard]] Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view data);
// A string value, or nothing when the key or the value is missing.
[[nodiscard]] Result<std::optional<std::string>> get_string(Hive hive, std::string_view key, std::string_view name);
// The names of a key's values (empty name first when present), or nothing when the key is missing.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> value_names(Hive hive, std::string_view key);

}  // namespace tolvane::platform::registry
