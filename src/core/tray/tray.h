// `Tray`: the program's one tray icon, made once at start-up under its id, and the refreshes of its
// menu, image and tooltip that follow changes of the state they show.
//
// The icon lives in the shell's `platform::shell::Tray` service; a shell without one (or a start that
// failed to build it) leaves the program without a tray, which every refresh then reports as a
// warning and success, never as a failure of its caller. What the tray reads outside the
// configuration store (the run state, the proxy view, lightweight mode) and the actions its items
// and clicks start are asked of `TrayServices`; the program object gives the real ones.
//
// Menu rebuilds run one after another on `proxy_sync_lock`; the selection sync only tries it. The
// registry of the installed menu's group entries and the set of groups under test each have their
// own mutex; the two are never held together and no shell call is made under either from a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/proxy-view.h"
#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/app.h"
#include "platform/shell/services.h"
#include "src/config/profiles.h"
#include "src/config/zelto.h"
#include "src/core/manager/run-state.h"
#include "src/core/tray/icon.h"
#include "src/core/tray/menu.h"

namespace tolvane::core::tray {

inline constexpr std::string_view kTrayId = "clash-zelto-tam-tray";
// The whole proxy-view read of a menu build or a selection sync, and its providers' part.
inline constexpr std::chrono::seconds kViewReadLimit{1};
inline constexpr std::chrono::milliseconds kProviderReadLimit{750};

// What the tray reads and does outside the configuration store. The defaults stand for a program
// without those parts: no run state, no core, never lightweight, and actions that do nothing.
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  // The core manager's run state (the TUN rule of the icon, menu and tooltip).
  [[nodiscard]] virtual core::manager::RuntimeState run_state();
  // The proxy view, its providers' read bounded by `provider_limit` when one is given.
  [[nodiscard]] virtual runtime::Task<Result<core_controller::ProxyView>> proxy_view(
      std::optional<std::chrono::nanoseconds> provider_limit);
  // Whether lightweight mode is on (the lightweight item's check mark).
  [[nodiscard]] virtual bool lightweight_active();

  // --- What the menu's items and the icon's click do; each reports its own failures.
  [[nodiscard]] virtual runtime::Task<void> change_clash_mode(std::string /*mode*/) { co_return; }
  [[nodiscard]] virtual runtime::Task<void> toggle_system_proxy() { co_return; }
  [[nodiscard]] virtual runtime::Task<void> toggle_tun_mode() { co_return; }
  [[nodiscard]] virtual runtime::Task<Status> close_all_connections() { co_return Status{}; }
  [[nodiscard]] virtual runtime::Task<void> copy_clash_env() { co_return; }
  // The three folders ("tray_conf_dir", "tray_core_dir", "tray_logs_dir"), the application log and
  // the core log; their failures are dropped.
  [[nodiscard]] virtual runtime::Task<void> open_folder(std::string /*id*/) { co_return; }
  virtual void open_app_log() {}
  [[nodiscard]] virtual runtime::Task<void> open_core_log() { co_return; }
  [[nodiscard]] virtual runtime::Task<Status> restart_core() { co_return Status{}; }
  [[nodiscard]] virtual runtime::Task<void> restart_app() { co_return; }
  [[nodiscard]] virtual runtime::Task<void> quit() { co_return; }
  // Lightweight mode's transitions; exit answers whether it left the mode with a visible window.
  [[nodiscard]] virtual runtime::Task<bool> enter_lightweight_mode() { co_return false; }
  [[nodiscard]] virtual runtime::Task<bool> exit_lightweight_mode() { co_return false; }
  [[nodiscard]] virtual runtime::Task<void> show_main_window() { co_return; }
  [[nodiscard]] virtual runtime::Task<Status> switch_profile(std::string /*uid*/) { co_return Status{}; }
  // The controller's selection of `proxy` in `group`, and its record in the current profile.
  [[nodiscard]] virtual runtime::Task<Status> select_node(std::string group, std::string proxy);
  [[nodiscard]] virtual runtime::Task<void> remember_selected_node(std::string /*group*/, std::string /*proxy*/) { co_return; }
  // One probe: the provider's health check when a provider is named, else the proxy's delay test.
  [[nodiscard]] virtual runtime::Task<Status> probe(std::string name, std::optional<std::string> provider,
                                                     std::string url, std::uint32_t timeout_ms);
  // The coalesced whole-menu rebuild (the page command of the same name).
  virtual void sync_tray_proxy_selection() {}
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
  // Builds the icon from the committed settings (image for the mode, menu on left press only for
  // `tray_event` "tray_menu") and registers it with the shell with its event handlers.
  [[nodiscard]] runtime::Task<Status> create_tray_from_handle(platform::shell::AppHandle app);

  // The menu rebuilt from the latest state and installed, and the registry swapped; waits for the
  // rebuild before it. A missing icon is a warning and success; a failed build or installation is
  // the error, with the old menu and registry kept.
  [[nodiscard]] runtime::Task<Status> update_menu_internal(bool with_proxy_groups);
  // The same with the proxy groups, skipped while exiting.
  [[nodiscard]] runtime::Task<Status> update_menu();
  // The image for the mode `settings` show; skipped while exiting; bytes that are no image fail and
  // the image stays; the shell's refusal is only logged.
  [[nodiscard]] runtime::Task<Status> update_icon(config::IZelto settings);
  // The four-line tooltip; skipped while exiting; every failure is only logged.
  [[nodiscard]] runtime::Task<Status> update_tooltip();
  // Whether the shell opens the menu itself on a left press; "Failed to get main tray" without an
  // icon.
  [[nodiscard]] runtime::Task<Status> set_menu_on_left_click(bool on);
  // After the start-up services: the first menu (without groups); only when it was installed a full
  // rebuild in the background; then the image from the committed settings and the tooltip.
  [[nodiscard]] runtime::Task<Status> refresh_after_startup();
  // `update_menu` once, its failure logged; a detached task's body.
  [[nodiscard]] static runtime::Task<void> spawn_update_menu(std::shared_ptr<Tray> tray);

  // The relabel of a group's test item, run on the main thread (at once when called there).
  void post_latency_test_item_refresh(const std::string& group);
  // Main thread: brings the group's test item in line with `latency_testing_groups`.
  void refresh_latency_test_item(const std::string& group);
  // Main thread: every node item's label and check mark in line with `view`; items whose member is
  // gone, and groups missing from the view, are left as they are.
  void refresh_proxy_selection(const core_controller::ProxyView& view, const config::IZelto& settings,
                               const config::IProfiles& profiles);

  // The groups whose latency test runs (byte order).
  [[nodiscard]] bool group_under_test(const std::string& group) const;
  [[nodiscard]] bool mark_group_under_test(const std::string& group);  // false when it was already
  void unmark_group_under_test(const std::string& group);
  [[nodiscard]] std::set<std::string> groups_under_test() const;

  // A copy of the installed menu's group entries.
  [[nodiscard]] GroupRegistry group_registry() const;
  // The lock every rebuild holds; a sync's try.
  [[nodiscard]] std::optional<draft::DraftEditGuard> try_proxy_sync_lock() { return try_gate(); }

  // The shell's handlers, on its main thread: a chosen menu item, an event of the icon.
  void on_menu_event(std::string id);
  void on_tray_icon_event(const platform::shell::TrayEvent& event);

  // The tasks the intake starts; public for the tests that drive them directly.
  [[nodiscard]] runtime::Task<void> handle_menu_event(std::string id);
  [[nodiscard]] runtime::Task<void> handle_click();
  [[nodiscard]] runtime::Task<void> sync_proxy_selection_task();
  // The limiters: the 300 ms one of menu choices and left presses (logging a refusal) and the
  // 1000 ms one of the pointer entering.
  [[nodiscard]] bool should_handle_click();
  [[nodiscard]] bool should_handle_hover();

  // Whether the icon exists.
  [[nodiscard]] bool created() const { return shell_tray() != nullptr; }
  [[nodiscard]] TrayServices& services() const { return *services_; }

 protected:
  [[nodiscard]] std::shared_ptr<platform::shell::Tray> shell_tray() const;
  [[nodiscard]] std::optional<platform::shell::AppHandle> app() const;

 private:
  [[nodiscard]] runtime::Task<Result<TrayMenuBuild>> create_tray_menu(TrayMenuInputs inputs);
  [[nodiscard]] std::optional<draft::DraftEditGuard> try_gate();
  [[nodiscard]] std::function<core::manager::RuntimeState()> run_state_reader() const;

  std::shared_ptr<TrayServices> services_;
  mutable std::mutex mu_;
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<platform::shell::Tray> tray_;
  std::shared_ptr<draft::EditGate> proxy_sync_lock_ = std::make_shared<draft::EditGate>();
  mutable std::mutex registry_mu_;
  GroupRegistry registry_;
  mutable std::mutex testing_mu_;
  std::set<std::string> testing_;
  std::atomic<std::int64_t> last_click_ms_{0}, last_hover_ms_{0};

  [[nodiscard]] runtime::Task<void> select_proxy(std::string rest);
  [[nodiscard]] runtime::Task<void> test_group_latency(std::string group);
};

// The four lines of the tooltip: "TolvaneVPN <version>", the system proxy, TUN and the current
// profile ("None" when there is none).
[[nodiscard]] std::string tooltip_text(const config::IZelto& settings, const config::IProfiles& profiles,
                                       const std::function<core::manager::RuntimeState()>& run_state);

}  // namespace tolvane::core::tray
