// The patch transaction and the side effects it runs: one change of the settings or of the base core
// configuration takes hold as a unit (memory, file, core, tray, system proxy, hotkeys, logging) or
// leaves the stored records and files as they were. Effects that already ran are not undone, except
// that the runtime file is kept in line with what the core runs.
//
// The effects reach the parts that carry them out through `EffectServices`; its default bodies are
// the behaviour until those parts exist (the core manager's restart and reload, the system proxy,
// the tray, hotkeys, the start-at-login task, the automatic backup), so a program without them still
// stores and saves every change. The program object overrides what exists; tests override what they
// watch and make fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/logging/level-filter.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/value.h"
#include "src/config/zelto.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/outcome.h"
#include "src/feat/effects.h"

namespace tolvane::feat::executor {

// The privileged service's answer to a request whose data is not used.
struct ServiceReply {
  int code = 0;
  std::string message;
};

class EffectServices {
 public:
  virtual ~EffectServices() = default;

  // --- The core manager: restart on the runtime file (not looking at the update flag), start,
  // hand the runtime configuration to the running core, apply the system proxy once it is ready.
  [[nodiscard]] virtual runtime::Task<Status> restart_core_inner();
  [[nodiscard]] virtual runtime::Task<Status> start_core();
  [[nodiscard]] virtual runtime::Task<Result<core::manager::ConfigUpdateOutcome>> apply_config_by_service();
  [[nodiscard]] virtual runtime::Task<Status> apply_proxy_after_start();

  // --- The system proxy: applied, or cleared while it is off; the guard for the current settings.
  [[nodiscard]] virtual runtime::Task<Status> proxy_control_apply();
  [[nodiscard]] virtual runtime::Task<Status> refresh_proxy_guard();

  // --- The start-at-login task (which also removes the legacy shortcuts) and the rights it needs.
  [[nodiscard]] virtual bool app_is_admin();
  [[nodiscard]] virtual runtime::Task<Status> sync_auto_launch_task(bool enabled, bool admin);

  // --- The tray.
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();
  [[nodiscard]] virtual runtime::Task<Status> update_tray_icon(const config::IZelto& settings);
  [[nodiscard]] virtual runtime::Task<Status> update_tray_tooltip();
  // Whether a left click on the tray icon opens the menu; "Failed to get main tray" without one.
  [[nodiscard]] virtual runtime::Task<Status> set_tray_click_shows_menu(bool show_menu);

  // --- The hotkey registry: its current list ("function,key" entries) and one entry at a time.
  [[nodiscard]] virtual std::vector<std::string> current_hotkeys();
  [[nodiscard]] virtual runtime::Task<Status> unregister_hotkey(std::string function, std::string key);
  [[nodiscard]] virtual runtime::Task<Status> register_hotkey(std::string function, std::string key);
  virtual void store_hotkeys(std::vector<std::string> list);
  // A changed list applied as one step; the default diffs the current list against it entry by
  // entry through the four calls above.
  [[nodiscard]] virtual runtime::Task<Status> update_hotkeys(std::vector<std::string> list);

  // --- Lightweight mode, the locale and logging.
  virtual void set_auto_lightweight(bool enabled);
  virtual void set_locale(const std::string& language);
  [[nodiscard]] virtual Status reload_log_filter(logging::LevelFilter level);
  [[nodiscard]] virtual Status reconfigure_logging(std::uint64_t size_kib, std::uint64_t count);
  // The service's log writer (Service mode only): sizes in bytes.
  [[nodiscard]] virtual runtime::Task<Result<ServiceReply>> update_service_writer(std::uint64_t max_log_size,
                                                                                  std::uint64_t max_log_files);

  // --- After a committed settings change.
  virtual void cancel_silent_updater();
  // Reads the automatic-backup settings from the committed settings, hands them to the backup
  // manager and its watchers, and starts its scheduler anew.
  [[nodiscard]] virtual runtime::Task<void> apply_auto_backup_settings();
  // Turns TUN mode off when it cannot work in the current run state (it takes the update lock).
  [[nodiscard]] virtual runtime::Task<void> disable_tun_if_unsupported();
};

// What every effect of one change is handed.
struct EffectContext {
  const config::IZelto& patch;  // all-absent for a base-configuration change
  core::manager::CoreManager& manager;
  EffectServices& services;
};

[[nodiscard]] runtime::Task<Status> apply_effect(effects::Effect effect, const EffectContext& context);

// What one transaction changes.
struct ZeltoTarget {
  const config::IZelto& patch;
  bool save = true;  // write "zelto.yaml" after the effects
};
struct ClashTarget {
  const yaml::Mapping& patch;  // always saved
};
using PatchTarget = std::variant<ZeltoTarget, ClashTarget>;

// The caller holds the configuration-update lock for the whole call.
[[nodiscard]] runtime::Task<Status> run_patch_transaction(PatchTarget target, effects::EffectSet effects,
                                                          core::manager::CoreManager& manager,
                                                          EffectServices& services);

}  // namespace tolvane::feat::executor
