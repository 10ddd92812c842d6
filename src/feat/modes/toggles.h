// The system-proxy and TUN switches of the tray and the hotkeys, and the check that turns TUN off by
// itself when the run state cannot carry it.
//
// The toggles flip one setting through the settings patch entry, which only tries the
// configuration-update lock: a toggle that meets another settings change fails at once. The TUN
// check waits for that lock instead and holds it from the run-state capture to the end of its own
// patch, so what it saw and what it changes belong together; while it turns TUN off its marker makes
// the checks started meanwhile (each run-state publication starts one) return at once.
#pragma once

#include <atomic>
#include <optional>

#include "libs/runtime/task-type.h"
#include "src/core/manager/run-state.h"
#include "src/feat/executor.h"
#include "src/feat/modes/mode-services.h"

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::feat::modes {

// Flips `enable_system_proxy` of the latest settings; turning it off with `auto_close_connection`
// first closes every connection of the core. Answers the new state, or nothing when the change
// failed (logged; a system-proxy failure the registry holds shows `systemProxyFailed` while the main
// window is out of view).
[[nodiscard]] runtime::Task<std::optional<bool>> toggle_system_proxy(core::manager::CoreManager& manager,
                                                                     executor::EffectServices& effects,
                                                                     ModeServices& services);

// Flips `enable_tun_mode` of the latest settings. Answers the state read back after the change (the
// patch entry's TUN check may have turned it off again), or the previous state when it failed.
[[nodiscard]] runtime::Task<bool> toggle_tun_mode(core::manager::CoreManager& manager,
                                                  executor::EffectServices& effects,
                                                  std::optional<bool> skip_save = std::nullopt);

// Whether TUN mode, on in the settings, cannot work in this run state: a core runs, the program is not
// elevated, no service operation is in flight or pending, and the service is missing, or is unusable
// while the Sidecar is allowed. An unknown or ready service never counts.
[[nodiscard]] bool tun_unsupported(const core::manager::RuntimeState& state, bool tun_on);

// The automatic TUN turn-off with its marker. Safe to start from several tasks at once.
class TunAutoDisable {
 public:
  // Turns `enable_tun_mode` off (saving "zelto.yaml") when `tun_unsupported` holds for the captured
  // run state and the committed settings, and tells the page: "tun_mode::auto_disabled", or
  // "tun_mode::auto_disable_failed" when the change failed and TUN stays on.
  [[nodiscard]] runtime::Task<void> disable_tun_if_unsupported(core::manager::CoreManager& manager,
                                                                 executor::EffectServices& effects);
  // Set while a check is turning TUN off.
  [[nodiscard]] bool turning_off() const { return marker_.load(); }

 private:
  std::atomic<bool> marker_{false};
};

}  // namespace tolvane::feat::modes
