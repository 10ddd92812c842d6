// What the tray, the hotkeys and lightweight mode reach in the program's other parts: the core
// manager's run state and restart, the proxy view and the proxy-mode features, the remembered
// selections, the profile switch, the quit and the restart, and one another.
#pragma once

#include <memory>

#include "src/cmd/command-services.h"
#include "src/core/hotkey/hotkey.h"
#include "src/core/lightweight/lightweight.h"
#include "src/core/manager/core-manager.h"
#include "src/core/tray/tray.h"
#include "src/feat/executor.h"
#include "src/feat/modes/proxy-modes.h"
#include "src/feat/modes/restart.h"
#include "src/feat/selection/selected-nodes.h"
#include "src/feat/timer/timer.h"
#include "src/main/startup-parts.h"

namespace tolvane::main {

// The parts the tray and the hotkeys act through, gathered once; the links to the parts built after
// them (the settings effects, the quit, the page's commands) are set by the program's constructor.
struct ProgramActionParts {
  std::shared_ptr<core::manager::CoreManager> core;
  std::shared_ptr<feat::modes::ProxyModes> modes;
  std::shared_ptr<feat::selection::SelectedNodes> selection;
  std::shared_ptr<core::lightweight::Lightweight> lightweight;
  std::weak_ptr<feat::executor::EffectServices> effects;
  std::weak_ptr<feat::modes::RestartServices> restart;
  std::weak_ptr<const StartupParts> parts;
  std::weak_ptr<cmd::CommandServices> commands;

  [[nodiscard]] runtime::Task<std::optional<bool>> toggle_system_proxy() const;
  [[nodiscard]] runtime::Task<bool> toggle_tun_mode() const;
  [[nodiscard]] runtime::Task<void> quit() const;
};

class ProgramTrayServices : public core::tray::TrayServices {
 public:
  explicit ProgramTrayServices(std::shared_ptr<ProgramActionParts> parts) : parts_(std::move(parts)) {}
  core::manager::RuntimeState run_state() override { return parts_->core->run_state().capture(); }
  runtime::Task<Result<core_controller::ProxyView>> proxy_view(
      std::optional<std::chrono::nanoseconds> provider_limit) override;
  bool lightweight_active() override { return parts_->lightweight->is_in_lightweight_mode(); }
  runtime::Task<void> change_clash_mode(std::string mode) override;
  runtime::Task<void> toggle_system_proxy() override;
  runtime::Task<void> toggle_tun_mode() override;
  runtime::Task<Status> close_all_connections() override;
  runtime::Task<void> copy_clash_env() override;
  runtime::Task<void> open_folder(std::string id) override;
  void open_app_log() override;
  runtime::Task<void> open_core_log() override;
  runtime::Task<Status> restart_core() override;
  runtime::Task<void> restart_app() override;
  runtime::Task<void> quit() override { return parts_->quit(); }
  runtime::Task<bool> enter_lightweight_mode() override { return parts_->lightweight->enter_lightweight_mode(); }
  runtime::Task<bool> exit_lightweight_mode() override { return parts_->lightweight->exit_lightweight_mode(); }
  runtime::Task<void> show_main_window() override;
  runtime::Task<Status> switch_profile(std::string uid) override;
  runtime::Task<Status> select_node(std::string group, std::string proxy) override;
  runtime::Task<void> remember_selected_node(std::string group, std::string proxy) override;
  runtime::Task<Status> probe(std::string name, std::optional<std::string> provider, std::string url,
                              std::uint32_t timeout_ms) override;
  void sync_tray_proxy_selection() override { parts_->modes->tray_sync().sync_tray_proxy_selection(); }

 private:
  std::shared_ptr<ProgramActionParts> parts_;
};

class ProgramHotkeyServices : public core::hotkey::HotkeyServices {
 public:
  explicit ProgramHotkeyServices(std::shared_ptr<ProgramActionParts> parts) : parts_(std::move(parts)) {}
  runtime::Task<void> change_clash_mode(std::string mode) override;
  runtime::Task<std::optional<bool>> toggle_system_proxy() override { return parts_->toggle_system_proxy(); }
  runtime::Task<bool> toggle_tun_mode() override { return parts_->toggle_tun_mode(); }
  bool lightweight_active() override { return parts_->lightweight->is_in_lightweight_mode(); }
  runtime::Task<bool> enter_lightweight_mode() override { return parts_->lightweight->enter_lightweight_mode(); }
  runtime::Task<bool> exit_lightweight_mode() override { return parts_->lightweight->exit_lightweight_mode(); }
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> reactivate_profiles() override;
  runtime::Task<void> quit() override { return parts_->quit(); }

 private:
  std::shared_ptr<ProgramActionParts> parts_;
};

// Lightweight mode's tray refresh and the profile timer, through links set once the tray exists.
class ProgramLightweightServices : public core::lightweight::LightweightServices {
 public:
  explicit ProgramLightweightServices(std::shared_ptr<feat::timer::Timer> timer) : timer_(std::move(timer)) {}
  void bind(std::weak_ptr<core::tray::Tray> tray) { tray_ = std::move(tray); }
  runtime::Task<Status> update_tray_menu() override;
  runtime::Task<void> init_timer() override;

 private:
  std::shared_ptr<feat::timer::Timer> timer_;
  std::weak_ptr<core::tray::Tray> tray_;
};

// The proxy-mode features' reach into the tray: its menu and its image, through a link the program
// sets once the tray exists (the tray reads the features' proxy view, so it is built after them).
class ProgramModeServices : public feat::modes::ModeServices {
 public:
  void bind(std::weak_ptr<core::tray::Tray> tray) { tray_ = std::move(tray); }
  runtime::Task<Status> update_tray_menu() override;
  runtime::Task<Status> update_tray_icon(const config::IZelto& settings) override;

 private:
  std::weak_ptr<core::tray::Tray> tray_;
};

}  // namespace tolvane::main
