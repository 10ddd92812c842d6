/*
 * Carries out what the tray, the hotkeys, lightweight mode and the proxy-mode features ask of the
 * rest of the program. The tray and hotkey services act through a shared `ProgramActionParts`,
 * while the other two hold their own link to the tray. Links to parts with a separate lifetime are
 * weak: a method locks one just before use and keeps the strong pointer in its coroutine frame, so
 * the target survives the awaited work. When the target is gone, the method gives an empty result,
 * does nothing, or reports success or failure as its caller needs.
 */
#include "src/main/program-tray.h"

#include <filesystem>

#include <fmt/format.h>

#include "core-controller/client/mihomo.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/handlers.h"
#include "src/cmd/profile-switch.h"
#include "src/config/desktop-utils.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/service-mode.h"
#include "src/core/window/window-manager.h"
#include "src/feat/modes/clash-env.h"
#include "src/feat/modes/proxy-mode.h"
#include "src/feat/modes/proxy-view.h"
#include "src/feat/modes/toggles.h"
#include "src/feat/profile-update.h"
#include "src/utils/dirs.h"

namespace tolvane::main {

// An empty result means the settings effects are gone and nothing was toggled. `this->` is needed
// because a plain `effects` in the initializer would name the local being declared.
runtime::Task<std::optional<bool>> ProgramActionParts::toggle_system_proxy() const {
  auto effects = this->effects.lock();
  if (!effects) co_return std::nullopt;
  co_return co_await feat::modes::toggle_system_proxy(*core, *effects, modes->services());
}

// Has no separate answer for missing effects: they give false, where the system proxy toggle gives
// an empty optional.
runtime::Task<bool> ProgramActionParts::toggle_tun_mode() const {
  auto effects = this->effects.lock();
  if (!effects) co_return false;
  co_return co_await feat::modes::toggle_tun_mode(*core, *effects);
}

runtime::Task<void> ProgramActionParts::quit() const {
  if (auto p = parts.lock()) discard(co_await p->quit(), "a quit that did not happen reports itself");
}

runtime::Task<Result<core_controller::ProxyView>> ProgramTrayServices::proxy_view(
    std::optional<std::chrono::nanoseconds> provider_limit) {
  co_return co_await feat::modes::build_proxy_view(parts_->modes->services(), provider_limit);
}

runtime::Task<void> ProgramTrayServices::change_clash_mode(std::string mode) {
  discard(co_await feat::modes::change_clash_mode(std::move(mode), parts_->modes->services()),
          "the switch logs its own failure");
}

// The toggles report their own outcome.
runtime::Task<void> ProgramTrayServices::toggle_system_proxy() { co_await parts_->toggle_system_proxy(); }

runtime::Task<void> ProgramTrayServices::toggle_tun_mode() { co_await parts_->toggle_tun_mode(); }

// The client is obtained anew for the call, and a failure to get one is returned as this action's
// own error. `select_node` and `probe` follow the same pattern.
runtime::Task<Status> ProgramTrayServices::close_all_connections() {
  auto client = feat::modes::controller_client(parts_->modes->services());
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return co_await (*client)->close_all_connections();
}

runtime::Task<void> ProgramTrayServices::copy_clash_env() { co_await feat::modes::copy_clash_env(parts_->modes->services()); }

// The ids are distinct, so at most one folder is opened; an unknown id opens nothing. The closing
// `co_return` is what makes this function a coroutine, as nothing in it is awaited.
runtime::Task<void> ProgramTrayServices::open_folder(std::string id) {
  // Opening a folder fails silently.
  std::expected<void, cmd::CommandError> opened;
  if (id == "tray_conf_dir") opened = cmd::open_app_dir();
  if (id == "tray_core_dir") opened = cmd::open_core_dir();
  if (id == "tray_logs_dir") opened = cmd::open_logs_dir();
  co_return;
}

void ProgramTrayServices::open_app_log() { discard(config::help::open_app_log(), "opening the log fails silently"); }

// The core's current log, copied and opened. A core under the service writes where the program
// cannot read: its log is fetched from the service into "service_latest.log" first. Every failure
// ends the action silently.
runtime::Task<void> ProgramTrayServices::open_core_log() {
  // Read once, so the path and the decision to fetch rest on the same mode even if the core
  // changes over meanwhile. The cast checks nothing: the value must mean the same in
  // `utils::dirs::RunningMode`.
  const auto mode = static_cast<utils::dirs::RunningMode>(parts_->core->run_state().running_mode());
  auto path = utils::dirs::core_latest_log_path(mode);
  if (!path) co_return;
  if (mode == utils::dirs::RunningMode::Service) {
    auto text = co_await core::manager::read_service_core_log(parts_->core);
    if (!text) {
      LOG_DEBUG(LogType::Tray, "the service core's log was not fetched: {}", text.error().full());
      co_return;
    }
    // The closure owns what it works on: the text is moved in, but the path is copied because the
    // snapshot below still needs it.
    Status written = co_await runtime::spawn_blocking([target = *path, text = std::move(*text)]() -> Status {
      std::error_code ec;
      // With `ec` a failure here does not throw, and it is not examined: the result of the write
      // below decides.
      std::filesystem::create_directories(target.parent_path(), ec);
      // Whole or not at all: a copy cut by a full disk would be opened as if it were the log.
      Status written = files::replace_file(target, text, {.mode = 0666, .keep_target_mode = true});
      if (!written) return std::unexpected(std::move(written).error().context(fmt::format("failed to write {}", target.string())));
      return {};
    });
    // Going on would risk opening a file left by an earlier fetch as if it were the current log.
    if (!written) co_return;
  }
  auto copy = config::help::snapshot_log_to_temp(*path);
  if (!copy) co_return;
  discard(config::help::open_with_shell(*copy), "opening the log fails silently");
}

runtime::Task<Status> ProgramTrayServices::restart_core() { co_return co_await core::manager::restart_core(parts_->core); }

runtime::Task<void> ProgramTrayServices::restart_app() {
  if (auto restart = parts_->restart.lock()) co_await feat::modes::restart_app(*restart);
}

runtime::Task<void> ProgramTrayServices::show_main_window() {
  co_await core::window::WindowManager::show_main_window();  // the show logs its own outcome
}

runtime::Task<Status> ProgramTrayServices::switch_profile(std::string uid) {
  auto commands = parts_->commands.lock();
  if (!commands) co_return fail("the page's commands are not there");
  config::IProfiles patch;
  // Only `current` is set, so the patch asks for a change of the selected profile and leaves its
  // other fields at their defaults.
  patch.current = std::move(uid);
  auto switched = co_await cmd::patch_profiles_config(*commands, std::move(patch));
  if (!switched) co_return fail(switched.error().detail);
  co_return Status{};
}

runtime::Task<Status> ProgramTrayServices::select_node(std::string group, std::string proxy) {
  auto client = feat::modes::controller_client(parts_->modes->services());
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return co_await (*client)->select_node_for_group(std::move(group), std::move(proxy));
}

runtime::Task<void> ProgramTrayServices::remember_selected_node(std::string group, std::string proxy) {
  co_await parts_->selection->remember_selected_node(std::move(group), std::move(proxy));
}

// Tells whether the node answered, not how fast: the measured delay is dropped. A node with a
// provider is checked through that provider, and one without is looked up by name alone.
runtime::Task<Status> ProgramTrayServices::probe(std::string name, std::optional<std::string> provider, std::string url,
                                                 std::uint32_t timeout_ms) {
  auto client = feat::modes::controller_client(parts_->modes->services());
  if (!client) co_return std::unexpected(std::move(client).error());
  // A placeholder that one of the two branches overwrites.
  Result<core_controller::ProxyDelay> probed = fail("no probe");
  if (provider) probed = co_await (*client)->healthcheck_node_in_provider(*provider, name, url, timeout_ms);
  else probed = co_await (*client)->delay_proxy_by_name(name, url, timeout_ms);
  if (!probed) co_return std::unexpected(std::move(probed).error());
  co_return Status{};
}

runtime::Task<void> ProgramHotkeyServices::change_clash_mode(std::string mode) {
  discard(co_await feat::modes::change_clash_mode(std::move(mode), parts_->modes->services()),
          "the switch logs its own failure");
}

runtime::Task<Result<core::manager::ConfigUpdateOutcome>> ProgramHotkeyServices::reactivate_profiles() {
  feat::ProfileUpdateDeps deps;
  // The callback holds its own shared pointer to the core, so it does not depend on this object
  // staying alive. The feature chooses `force`.
  deps.update_config_with_force = [core = parts_->core](bool force) {
    return core::manager::update_config_with_force(core, force);
  };
  auto reactivate = feat::reactivate_profiles(std::move(deps));
  co_return co_await std::move(reactivate);
}

// Before `bind`, or once the tray is destroyed, there is no menu to refresh, and that counts as
// success so that the caller is not stopped by it.
runtime::Task<Status> ProgramLightweightServices::update_tray_menu() {
  if (auto tray = tray_.lock()) co_return co_await tray->update_menu();
  co_return Status{};
}

runtime::Task<void> ProgramLightweightServices::init_timer() {
  if (timer_) co_await timer_->init();
}

runtime::Task<Status> ProgramModeServices::update_tray_menu() {
  if (auto tray = tray_.lock()) co_return co_await tray->update_menu();
  co_return Status{};
}

// `settings` is a reference, which the coroutine does not copy: the caller must keep it alive
// until the task has finished.
runtime::Task<Status> ProgramModeServices::update_tray_icon(const config::IZelto& settings) {
  if (auto tray = tray_.lock()) co_return co_await tray->update_icon(settings);
  co_return Status{};
}

}  // namespace tolvane::main
