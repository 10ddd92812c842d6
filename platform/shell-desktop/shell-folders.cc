#include "platform/shell-desktop/shell-folders.h"

#include <glib.h>

#include <cstdlib>

namespace tolvane::platform::shell::desktop {

namespace {

namespace fs = std::filesystem;

fs::path xdg_base(const char* variable, const fs::path& fallback_below_home) {
  if (const char* value = std::getenv(variable); value && fs::path(value).is_absolute()) return value;
  return fs::path(g_get_home_dir()) / fallback_below_home;
}

}  // namespace

ShellFolders shell_folders(std::string_view identifier) {
  const fs::path id(identifier);
  ShellFolders f;
  f.config = xdg_base("XDG_CONFIG_HOME", ".config") / id;
  f.data = xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / id;
  f.local_data = f.data;
  f.cache = xdg_base("XDG_CACHE_HOME", ".cache") / id;
  f.log = xdg_base("XDG_STATE_HOME", fs::path(".local") / "state") / id / "logs";
  return f;
}

}  // namespace tolvane::platform::shell::desktop
