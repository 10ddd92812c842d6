// The desktop shell's own per-user folders, named by the manifest's application identifier: where
// the web view keeps its profile and the window-state plugin its file. They lie outside the
// program's application home, whose folder has a name of its own, so the home's ownership repair
// and its backups never carry the shell's data. docs/shell-folders.md lists the mapping.
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::shell::desktop {

struct ShellFolders {
  std::filesystem::path config;      // $APPCONFIG: $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data;        // $APPDATA: $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // $APPLOCALDATA: the same folder (Linux keeps no roaming split)
  std::filesystem::path cache;       // $APPCACHE: $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // $APPLOG: $XDG_STATE_HOME/<identifier>/logs

  // The web view's profile: "EBWebView" in the local-data folder.
  [[nodiscard]] std::filesystem::path web_data() const { return local_data / "EBWebView"; }
};

// The folders for `identifier` in the user's XDG folders (libs/files/user-folders.h). Nothing is
// created here; fails only when the user has no home at all.
[[nodiscard]] Result<ShellFolders> shell_folders(std::string_view identifier);

}  // namespace tolvane::platform::shell::desktop
