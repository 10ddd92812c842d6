// `Tray`: the program's one tray icon, made once at start-up under its id, and the refreshes of its
// menu, image and tooltip that follow changes of the state they show.
//
// The icon lives in the shell's `platform::shell::Tray` service; a shell without one (or a start that
// failed to build it) leaves the program without a tray, which every refresh then reports as a
// warning and success, never as a failure of its caller. What the icon shows and does (the image for
// the mode, the menu, the tooltip text, the clicks) is asked of `TrayServices`, whose defaults stand
// until the tray's own subsystem fills them: the built-in image, no menu entries, the version line,
// and clicks that do nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/app.h"
#include "platform/shell/services.h"
#include "src/config/zelto.h"

namespace tolvane::core::tray {

inline constexpr std::string_view kTrayId = "clash-zelto-tam-tray";

// What the icon shows and does.
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  // The bytes of the image file for the mode the settings show; never fails. Default: the built-in
  // plain icon.
  [[nodiscard]] virtual runtime::Task<std::string> load_icon_for_mode(config::IZelto settings);
  // The menu for the current state, with the core's proxy groups or (the first menu after the start)
  // without them. Default: no entries.
  [[nodiscard]] virtual runtime::Task<Result<std::vector<platform::shell::MenuItem>>> build_menu(bool with_proxy_groups);
  // The tooltip text. Default: "TolvaneVPN " and the version.
  [[nodiscard]] virtual runtime::Task<std::string> tooltip_text();
  // The shell's events, on its main thread: one of the icon (clicks, pointer) and a chosen menu item.
  virtual void on_tray_icon_event(const platform::shell::TrayEvent& event) {}
  virtual void on_menu_event(std::string id) {}
  // After the core took the menu's choice of `node` in the proxy group `group`: the choice is
  // remembered in the current profile, and a failure to do so only logged. Default: not remembered.
  [[nodiscard]] virtual runtime::Task<void> remember_selected_node(std::string group, std::string node);
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  explicit Tray(std::shared_ptr<TrayServices> services = std::make_shared<TrayServices>())
      : services_(std::move(services)) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The start-up's creation: skipped while exiting; a failure is a warning and the program runs on
  // without a tray. Never fails.
  [[nodiscard]] runtime::Task<Status> init();
  // Builds the icon from the committed settings (image for the mode, menu on left click only for
  // `tray_event` "tray_menu") and registers it with the shell with its event handlers.
  [[nodiscard]] runtime::Task<Status> create_tray_from_handle(platform::shell::AppHandle app);

  // The menu rebuilt and installed; a missing icon is a warning and success.
  [[nodiscard]] runtime::Task<Status> update_menu_internal(bool with_proxy_groups);
  // The same with the proxy groups, skipped while exiting.
  [[nodiscard]] runtime::Task<Status> update_menu();
  // The image for the mode `settings` show; skipped while exiting; bytes that are no image fail and
  // the image stays; the shell's refusal is only logged.
  [[nodiscard]] runtime::Task<Status> update_icon(config::IZelto settings);
  // The tooltip text set; skipped while exiting; every failure is only logged.
  [[nodiscard]] runtime::Task<Status> update_tooltip();
  // After the start-up services: the first menu (without groups), a full rebuild in the background,
  // then the image from the committed settings and the tooltip.
  [[nodiscard]] runtime::Task<Status> refresh_after_startup();

  // Whether the icon exists.
  [[nodiscard]] bool created() const { return shell_tray() != nullptr; }
  // What the icon shows and does, and what its menu's choices reach.
  [[nodiscard]] TrayServices& services() const { return *services_; }

 private:
  [[nodiscard]] std::shared_ptr<platform::shell::Tray> shell_tray() const;

  std::shared_ptr<TrayServices> services_;
  mutable std::mutex mu_;
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<platform::shell::Tray> tray_;
};

// The built-in plain icon: a Windows icon file of one 64 x 64 image in 32-bit colour (16,958 bytes),
// a grey square.
[[nodiscard]] std::string_view builtin_tray_icon();

}  // namespace tolvane::core::tray
