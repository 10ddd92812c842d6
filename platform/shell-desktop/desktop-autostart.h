// The desktop shell's autostart plugin: the application's login start
// (platform/desktop-entry/login-start.h), "$XDG_CONFIG_HOME/autostart/NAME.desktop" after the
// application's name, which starts this program without arguments when the user logs in. The key
// "X-Tolvane-Autostart" marks it as the plugin's. No file is touched until `enable`.
#pragma once

#include <string>

#include "platform/desktop-entry/login-start.h"
#include "platform/shell/services.h"

namespace tolvane::platform::shell::desktop {

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::string app_name) : app_name_(std::move(app_name)) {}
  Status enable() override;
  // Removes the plugin's own entry; none there is no failure.
  Status disable() override;
  [[nodiscard]] Result<bool> is_enabled() override;

 private:
  [[nodiscard]] Result<desktop_entry::LoginStart> login_start() const;
  std::string app_name_;
};

}  // namespace tolvane::platform::shell::desktop
