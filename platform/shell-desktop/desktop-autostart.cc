#include "platform/shell-desktop/desktop-autostart.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/desktop-entry/desktop-entry.h"
#include "platform/desktop-entry/icon-theme.h"

namespace tolvane::platform::shell::desktop {

namespace fs = std::filesystem;
namespace de = platform::desktop_entry;

Result<de::LoginStart> XdgAutostart::login_start() const {
  // The file is named after the application, which must then be a plain file name.
  if (de::icon_name_of(app_name_) != app_name_) return fail(fmt::format("\"{}\" cannot name an autostart entry", app_name_));
  return de::LoginStart{TVN_TRY(de::config_home()) / "autostart" / (app_name_ + ".desktop"), "X-Tolvane-Autostart",
                        app_name_};
}

Status XdgAutostart::enable() {
  const auto start = TVN_TRY(login_start());
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).context("failed to find the program path"));
  return de::write_login_start(start, exe.string());
}

Status XdgAutostart::disable() {
  // No entry of the plugin's is as disabled as a removed one.
  auto removed = de::remove_login_start(TVN_TRY(login_start()));
  if (!removed) return std::unexpected(std::move(removed).error());
  return {};
}

Result<bool> XdgAutostart::is_enabled() { return de::login_start_exists(TVN_TRY(login_start())); }

}  // namespace tolvane::platform::shell::desktop
