/*
 * Carries out the system-proxy and TUN switches and the automatic TUN turn-off, all as settings
 * patches. The toggles read the latest settings, invert one flag and go through `patch_zelto`,
 * which takes the update lock by itself. The automatic turn-off takes that lock first, judges the
 * run state with `tun_unsupported` and then calls `apply_zelto_patch` directly. An atomic marker,
 * shared by the tasks that run this check, lets later ones leave early while TUN is being turned
 * off.
 */
#include "src/feat/modes/toggles.h"

#include "core-controller/client/mihomo.h"
#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/core/manager/core-manager.h"
#include "src/notify/desktop.h"
#include "src/notify/notification.h"
#include "src/core/window/window-manager.h"
#include "src/feat/patch.h"
#include "src/feat/sysopt/failures.h"

namespace tolvane::feat::modes {

using config::Config;
using config::IZelto;
using core::manager::ServiceHealth;
using notify::SystemProxyOperation;
using core::window::MainWindowState;

namespace {

// A system-proxy failure the page has not seen: a desktop notification while the main window is out
// of view.
runtime::Task<void> tell_failure_out_of_view(const core::manager::PendingFailures& registry, const Error& error) {
  // An error the registry does not hold as pending gets no desktop notification; it has already
  // been logged by the caller.
  if (!sysopt::is_sysproxy_failure_pending(registry, error)) co_return;
  auto [window, state] = core::window::WindowManager::main_window_state();
  if (state == MainWindowState::VisibleFocused || state == MainWindowState::VisibleUnfocused) co_return;
  co_await notify::send_desktop_notification(notify::DesktopNotification::systemProxyFailed());
}

// Clears the marker when the check ends, however it ends.
struct MarkerRelease {
  // A reference to the marker of the `TunAutoDisable` object, which must therefore outlive the
  // running check.
  std::atomic<bool>& marker;
  ~MarkerRelease() { marker.store(false); }
};

}  // namespace

runtime::Task<std::optional<bool>> toggle_system_proxy(core::manager::CoreManager& manager,
                                                       executor::EffectServices& effects, ModeServices& services) {
  auto store = co_await Config::global();
  auto latest = store->settings()->latest();
  // A setting that was never written counts as off, so the first toggle turns the proxy on.
  const bool on = latest->enable_system_proxy.value_or(false);
  if (on && latest->auto_close_connection.value_or(false)) {
    auto client = controller_client(services);
    // Starts as a failure so that one test below covers both cases: without a client it keeps the
    // reason, and with one the result of the close call replaces the empty error.
    Status closed = std::unexpected(client ? Error() : client.error());
    if (client) closed = co_await (*client)->close_all_connections();
    // Logged and nothing more: open connections do not stop the proxy from being turned off.
    if (!closed)
      LOG_ERROR(LogType::ProxMode, "toggle system proxy: failed to close all connections: {}", closed.error().message());
  }
  IZelto patch;
  patch.enable_system_proxy = !on;
  // The marker says what the change does: turning the proxy off, or on.
  auto op = on ? SystemProxyOperation::SystemProxyDisable : SystemProxyOperation::SystemProxyEnable;
  auto patched = notify::with_notification_scope(op, patch_zelto(std::move(patch), false, manager, effects));
  Status done = co_await std::move(patched);
  if (done) co_return !on;
  LOG_ERROR(LogType::ProxMode, "toggle system proxy failed: {}", done.error().full());
  co_await tell_failure_out_of_view(manager.pending_failures(), done.error());
  // No value means that the change failed, which a plain false could not tell from "now off".
  co_return std::nullopt;
}

runtime::Task<bool> toggle_tun_mode(core::manager::CoreManager& manager, executor::EffectServices& effects,
                                    std::optional<bool> skip_save) {
  auto store = co_await Config::global();
  const bool on = store->settings()->latest()->enable_tun_mode.value_or(false);
  IZelto patch;
  patch.enable_tun_mode = !on;
  Status done = co_await patch_zelto(std::move(patch), skip_save.value_or(false), manager, effects);
  if (!done) {
    LOG_ERROR(LogType::ProxMode, "toggle tun mode failed: {}", done.error().full());
    co_return on;
  }
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  // Read again and not computed as `!on`: `patch_zelto` runs the TUN check after the change, so
  // turning TUN on where it cannot work ends here with false.
  co_return store->settings()->latest()->enable_tun_mode.value_or(false);
}

bool tun_unsupported(const core::manager::RuntimeState& state, bool tun_on) {
  if (state.mode == core::manager::RunningMode::NotRunning || !tun_on) return false;
  // While a service operation is in flight or pending the service state may still change, so no
  // verdict is given yet.
  if (state.is_admin || state.op_in_flight || state.pending) return false;
  switch (state.service.kind) {
    case ServiceHealth::Kind::NotInstalled: return true;
    case ServiceHealth::Kind::VersionMismatch:
    // Without the Sidecar allowed, an unusable service does not count, and TUN stays as it is.
    case ServiceHealth::Kind::Unavailable: return state.sidecar_allowed;
    case ServiceHealth::Kind::Unknown:
    case ServiceHealth::Kind::Ready: return false;
  }
  return false;
}

runtime::Task<void> TunAutoDisable::disable_tun_if_unsupported(core::manager::CoreManager& manager,
                                                               executor::EffectServices& effects) {
  // Without settings loaded there is nothing to check yet (a publication during start-up).
  if (marker_.load() || !Config::try_global()) co_return;
  // Taken before the run state is captured; captured earlier, the state could be outdated by the
  // time the wait for the lock ends.
  auto lock = co_await Config::acquire_update_lock();
  const auto state = manager.run_state().capture();
  auto store = co_await Config::global();
  if (!tun_unsupported(state, store->settings()->committed()->enable_tun_mode.value_or(false))) co_return;

  // Set after the verdict, not before. Checks already waiting for the lock are not stopped by it,
  // but once TUN is off they find the committed setting false and return.
  marker_.store(true);
  MarkerRelease release{marker_};  // cleared before the lock goes
  LOG_INFO(LogType::Core, "TUN mode cannot work in the current run state; turning it off");
  IZelto patch;
  patch.enable_tun_mode = false;
  // `patch_zelto` would be refused here, because it tries to take the update lock that this task
  // already holds.
  Status off = co_await apply_zelto_patch(patch, false, manager, effects);
  if (!off) {
    LOG_ERROR(LogType::Core, "failed to turn TUN mode off: {}", off.error().full());
    notify::notice_message(notify::NoticeStatus::TunModeAutoDisableFailed, "");
  } else {
    notify::notice_message(notify::NoticeStatus::TunModeAutoDisabled, "");
  }
}

}  // namespace tolvane::feat::modes
