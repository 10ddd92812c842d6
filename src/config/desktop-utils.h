// Small desktop operations: the "clash:" URL scheme registration, log snapshots for viewing, opening
// a file or folder with the desktop's handler, and the rate limit on showing the main window.
//
// The schemes are the desktop's: a desktop entry that hands "clash:" and "clash-zelto:" links to this
// program, registered for them as `update-desktop-database` registers it and made their default
// handler as `xdg-mime default` makes it. A log is never opened live: a copy in
// the "temp" folder beside it is opened instead, so the viewer cannot hold the file the logger is
// writing. URL masking and file names from URLs are in src/utils/url/mask.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "libs/base/error.h"

namespace tolvane::config::help {

// The program's desktop entry, in "$XDG_DATA_HOME/applications", and the link types it takes: the
// deep-link plugin's two schemes.
inline constexpr std::string_view kSchemeDesktopId = "tolvanevpn.desktop";
inline const std::array<std::string, 2> kSchemeMimeTypes = {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"};

// The running program's canonical path.
[[nodiscard]] Result<std::string> program_path();
// Installs the program's icon (the front end's) into the user's icon theme, writes the program's
// desktop entry (`Exec` the program's quoted path and "%u", `Icon` that icon, `MimeType` both
// schemes), lists it for both in its folder's "mimeinfo.cache" and makes it the default for both in
// "$XDG_CONFIG_HOME/mimeapps.list"; stops at the first failure but the icon's, which only leaves
// `Icon` out (and is logged). Blocking.
[[nodiscard]] Status register_url_scheme();

// Copies the log to "temp"/"STEM_YYYY-mm-dd_HH-MM-SS.log" beside it (local time), replacing a copy of
// that name. "Invalid log path", "failed to create log snapshot directory …: …",
// "failed to copy log snapshot from … to …: …".
[[nodiscard]] Result<std::filesystem::path> snapshot_log_to_temp(const std::filesystem::path& log_file);
// Snapshots the application log and opens the copy.
[[nodiscard]] Status open_app_log();
// Hands the file or folder to the desktop's opener (the shell's opener plugin).
[[nodiscard]] Status open_with_shell(std::filesystem::path path);

}  // namespace tolvane::config::help

namespace tolvane::config::window_manager {

inline constexpr std::int64_t kWindowOperationGapMs = 625;

// The rate limit of main-window shows and toggles; the window manager owns one.
class WindowOperationLimit {
 public:
  // True when a show or toggle of the main window may run now: at most one per 625 ms, lock-free;
  // a refused call logs "[Window] window operation rate limited" at debug level.
  [[nodiscard]] bool allow();

 private:
  std::atomic<std::int64_t> last_allowed_ms_{0};
};

}  // namespace tolvane::config::window_manager
