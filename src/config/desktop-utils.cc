/*
 * Ties the program to the user's desktop: it registers the link schemes, opens files through the
 * shell's opener and limits how often the main window is shown. Registration builds on the
 * program's own path, from which both the icon name and the command line are derived, and writes
 * the desktop entry before the two MIME lists that refer to it. Viewing the log goes through a
 * timestamped copy, which is then handed to the opener. The window limit stands apart and shares
 * nothing with the rest but the clock.
 */
#include "src/config/desktop-utils.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/desktop-entry/icon-theme.h"
#include "platform/image/icon-decoder.h"
#include "platform/manifest/app-manifest.h"
#include "platform/manifest/program-icon.h"
#include "platform/shell/services.h"
#include "src/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::config::help {

namespace fs = std::filesystem;
namespace de = platform::desktop_entry;

// Linux appends " (deleted)" to this link's text once the running binary is removed; canonical()
// then normally finds no such file, and the caller gets an error instead of a stale path.
Result<std::string> program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).context("failed to find the program path"));
  fs::path canonical = fs::canonical(exe, ec);
  if (ec) return fail(Error(ec.message()).context("failed to canonicalize the program path"));
  return canonical.string();
}

// The program's icon as the theme's folders take it: the SVG picture as the scalable one, and the
// PNG picture inside the ICO file at its own size.
Status install_program_icon(const std::string& name) {
  const platform::manifest::AssetTable table(platform::manifest::embedded_asset_data());
  const auto files = platform::manifest::program_icons(table);
  std::vector<de::ThemeIcon> icons;
  for (const auto& file : files) {
    if (file.is_svg()) {
      icons.push_back({"scalable", "svg", file.bytes});
      continue;
    }
    // Other file types are passed over without an error; only an ICO that cannot be parsed ends
    // the whole installation.
    if (!file.path.ends_with(".ico")) continue;
    const auto png = TVN_TRY(with_context(platform::image::png_in_icon(file.bytes), "the program's icon " + file.path));
    // The size becomes the theme folder's name, so a 256 by 256 picture goes in as "256x256",
    // while one of 256 by 128 is skipped.
    if (png && png->width == png->height) icons.push_back({fmt::format("{}x{}", png->width, png->height), "png", png->bytes});
  }
  if (icons.empty()) return fail("the front end names no icon of the program");
  return de::install_theme_icons(name, icons);
}

Status register_url_scheme() {
  const std::string exe = TVN_TRY(program_path());
  // The path is quoted on its own, before " %u" is appended: the desktop replaces that field code
  // with the link, and it must stay outside the quotes.
  const std::string exec = TVN_TRY(de::exec_argument(exe));
  std::string mime_types;
  // Each type gets its own semicolon, the last one included:
  // "x-scheme-handler/clash;x-scheme-handler/clash-zelto;".
  for (const auto& type : kSchemeMimeTypes) mime_types += type + ";";
  // Links work without an icon: one that cannot be installed is only left out of the entry.
  auto icon = de::icon_name_of(exe);
  if (icon) {
    if (Status installed = install_program_icon(*icon); !installed) {
      LOG_WARN(LogType::Setup, "the program's icon is not installed: {}", installed.error().full());
      // Clearing the name keeps the entry from pointing at an icon that was not installed.
      icon.reset();
    }
  }
  const fs::path applications = TVN_TRY(de::data_home()) / "applications";
  std::vector<std::pair<std::string, std::string>> keys = {{"Type", "Application"},
                                                           {"Name", "Clash Zelto"},
                                                           {"Comment", "Clash Zelto URL Scheme Protocol"},
                                                           {"Exec", de::escaped_value(exec + " %u")},
                                                           {"Terminal", "false"},
                                                           {"NoDisplay", "true"},
                                                           {"MimeType", mime_types}};
  // Position 3 falls after Type, Name and Comment and just before Exec; it has to follow any
  // reordering of the list above.
  if (icon) keys.insert(keys.begin() + 3, {"Icon", *icon});
  TVN_TRY(de::update_users_file(applications / kSchemeDesktopId, de::render_entry(keys), 0644));
  const std::vector<std::string> types(kSchemeMimeTypes.begin(), kSchemeMimeTypes.end());
  TVN_TRY(de::update_mime_cache(applications / "mimeinfo.cache", types, kSchemeDesktopId));
  const fs::path list = TVN_TRY(de::config_home()) / "mimeapps.list";
  return de::set_default_applications(list, types, kSchemeDesktopId);
}

Result<fs::path> snapshot_log_to_temp(const fs::path& log_file) {
  fs::path parent = log_file.parent_path();
  // A bare "app.log" has no parent and "logs/" has no file name; both are refused before a folder
  // is created.
  if (parent.empty() || !log_file.has_filename()) return fail("Invalid log path");
  fs::path dir = parent / "temp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create log snapshot directory {}: {}", dir.string(), ec.message()));
  const std::time_t now = std::chrono::system_clock::to_time_t(clock().system_now());
  std::tm local{};
  // localtime_r fills our own struct, so another thread's time conversion cannot overwrite it.
  localtime_r(&now, &local);
  char stamp[32];
  // With a four-digit year the stamp takes 19 characters and the terminator, well within the 32.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  fs::path target = dir / fmt::format("{}_{}.log", log_file.stem().string(), stamp);
  // Whole or not at all: a copy cut by a full disk would be opened as if it were the log.
  if (Status copied = utils::help::copy_atomic_sync(log_file, target); !copied)
    return fail(fmt::format("failed to copy log snapshot from {} to {}: {}", log_file.string(), target.string(),
                            copied.error().root_cause()));
  return target;
}

Status open_app_log() {
  auto log = TVN_TRY(utils::dirs::app_latest_log_path());
  auto copy = TVN_TRY(snapshot_log_to_temp(log));
  return open_with_shell(std::move(copy));
}

Status open_with_shell(fs::path path) {
  auto app = notify::Handle::try_app_handle();
  // A missing application handle and a missing opener both end as null, so one check covers them.
  std::shared_ptr<platform::shell::Opener> opener = app ? app->try_state<platform::shell::Opener>() : nullptr;
  if (!opener) return fail("no desktop opener is available");
  return opener->open_path(path.string());
}

}  // namespace tolvane::config::help

namespace tolvane::config::window_manager {

// With the last allowed call at 10000, one at 10400 is refused and one at 10625 passes. Refusals
// leave the stored time alone, so repeated calls do not prolong the wait. A clock set back gives
// now < last and passes at once, rather than blocking until the old time is reached again.
bool WindowOperationLimit::allow() {
  const auto since = clock().system_now().time_since_epoch();
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (now < 0) now = 0;
  std::int64_t last = last_allowed_ms_.load();
  // When two threads read the same last time, the exchange succeeds for one and the other is
  // refused. There is no retry loop, so the strong form is needed: a spurious failure would refuse
  // a valid call.
  if ((now < last || now - last >= kWindowOperationGapMs) && last_allowed_ms_.compare_exchange_strong(last, now))
    return true;
  LOG_DEBUG(LogType::Window, "window operation rate limited");
  return false;
}

}  // namespace tolvane::config::window_manager
