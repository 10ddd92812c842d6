/*
 * Runs one change of the settings or of the base configuration as a transaction.
 * run_patch_transaction takes the update flag, reserves the draft layers, snapshots the files,
 * edits the draft, and then sends the effects one by one through run_effect to the EffectServices
 * calls. Saving comes after the effects, and committing after saving, so a failure in either step
 * that counts as fatal drops the drafts and goes through roll_back. The effects read the edited
 * settings through the shared Config store, or the patch itself through EffectContext. The default
 * EffectServices bodies mostly report success without doing anything.
 */
#include "src/feat/executor.h"

#include <unistd.h>

#include <map>
#include <utility>

#include "libs/draft/draft.h"
#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "trace-sink/log-pipeline.h"
#include "src/config/config.h"
#include "src/config/snapshot.h"
#include "src/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::executor {
namespace {

using config::Config;
using config::IZelto;
using core::manager::RunningMode;
using effects::Effect;
namespace fs = std::filesystem;

// Regenerates the runtime configuration, restarts the core and, on success, applies the runtime
// layer. A failed generation returns before the core is touched. After a failed restart, the
// readiness counter decides whether the layer is applied all the same; the error is returned
// either way, so the transaction still rolls back.
runtime::Task<Status> restart_core(const EffectContext& c) {
  if (auto tried = co_await Config::generate(); !tried) co_return std::unexpected(std::move(tried.error()));
  auto store = co_await Config::global();
  // Read before the restart, because only a comparison with the later value tells a core that
  // stayed up from one that came up anew.
  const std::uint64_t before = c.manager.readiness();
  auto restarted = co_await c.services.restart_core_inner();
  if (restarted) {
    store->runtime()->apply();
    co_return Status{};
  }
  const std::uint64_t after = c.manager.readiness();
  // An odd value means ready. With 3 before, 5 afterwards is a new readiness and the layer is
  // applied; 3 again is the old one, and 4 is not ready, so neither applies it.
  const bool ready_now = (after & 1) != 0;
  const bool same_readiness = (before & 1) != 0 && after == before;
  // The core came up on a new readiness although the restart reported a failure: it runs the new
  // configuration, so that is what the runtime layer holds.
  if (ready_now && !same_readiness) store->runtime()->apply();
  co_return restarted;
}

runtime::Task<Status> reload_core_config(const EffectContext& c) {
  // An error here, unlike in tray_click_behavior, so a change that needs a reload is rolled back
  // during exit.
  if (notify::Handle::is_exiting()) co_return fail("application is exiting");
  c.manager.last_update().mark_forced();
  if (auto tried = co_await Config::generate(); !tried) co_return std::unexpected(std::move(tried.error()));
  auto outcome = co_await c.services.apply_config_by_service();
  if (!outcome) co_return fail(std::move(outcome.error()));
  // The call can succeed and still carry a rejected configuration; both cases become a failure of
  // the effect.
  if (!outcome->is_valid()) co_return fail(outcome->to_string());
  co_return Status{};
}

runtime::Task<Status> auto_launch(const EffectContext& c) {
  auto store = co_await Config::global();
  // The transaction edits the settings draft before any effect runs, so latest() already shows the
  // new value here although nothing is committed. An absent value counts as off.
  const bool enabled = store->settings()->latest()->enable_auto_launch.value_or(false);
  LOG_INFO(LogType::System, "Setting auto-launch enabled state to: {}", enabled);
  const bool admin = c.services.app_is_admin();
  co_return co_await c.services.sync_auto_launch_task(enabled, admin);
}

runtime::Task<Status> system_proxy(const EffectContext& c) {
  // Held until the coroutine ends, so the setting is read and the proxy changed under one hold of
  // the lifecycle lock.
  auto guard = co_await c.manager.lock_lifecycle();
  auto store = co_await Config::global();
  if (store->settings()->latest()->enable_system_proxy.value_or(false))
    co_return co_await c.services.apply_proxy_after_start();
  // With the proxy off, the apply call clears it; the guard is refreshed only once that has
  // succeeded.
  if (auto tried = co_await c.services.proxy_control_apply(); !tried) co_return std::unexpected(std::move(tried.error()));
  co_return co_await c.services.refresh_proxy_guard();
}

// "function,key" entries as a map from function to key (the first comma splits).
std::map<std::string, std::string> hotkey_map(const std::vector<std::string>& list) {
  std::map<std::string, std::string> out;
  for (const auto& entry : list) {
    auto comma = entry.find(',');
    // An entry without a comma is skipped without an error.
    if (comma == std::string::npos) continue;
    // "a,b,c" becomes function "a" with key "b,c". When a function appears twice, the later entry
    // wins.
    out[entry.substr(0, comma)] = entry.substr(comma + 1);
  }
  return out;
}

runtime::Task<Status> hotkeys(const EffectContext& c) {
  if (!c.patch.hotkeys) co_return Status{};
  co_return co_await c.services.update_hotkeys(*c.patch.hotkeys);
}

runtime::Task<Status> tray_click_behavior(const EffectContext& c) {
  if (notify::Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘点击行为更新");
    co_return Status{};
  }
  auto store = co_await Config::global();
  // An absent tray_event compares unequal to the string, so the menu is then not shown on a left
  // click.
  const bool show_menu = store->settings()->latest()->tray_event == "tray_menu";
  co_return co_await c.services.set_tray_click_shows_menu(show_menu);
}

runtime::Task<Status> log_files(const EffectContext& c) {
  auto store = co_await Config::global();
  const auto settings = store->settings()->latest();
  const std::uint64_t size = settings->app_log_max_size.value_or(128);
  const std::uint64_t count = settings->app_log_max_count.value_or(8);
  // The application's own log limits come first, and only their failure fails the effect. Whatever
  // goes wrong with the service's writer below is logged and the effect still succeeds.
  if (auto tried = c.services.reconfigure_logging(size, count); !tried) co_return tried;
  if (c.manager.run_state().running_mode() != RunningMode::Service) co_return Status{};
  // The setting is in KiB and the service takes bytes: the default 128 is sent as 131072.
  auto reply = co_await c.services.update_service_writer(size * 1024, count);
  Status sent = reply ? Status{} : Status(std::unexpected(reply.error()));
  // A reply that arrived with a nonzero code is a refusal, and is turned into an error so that the
  // warning below covers both kinds of failure.
  if (reply && reply->code != 0) {
    LOG_WARN(LogType::Service, "update writer rejected by service: code={}, {}", reply->code, reply->message);
    sent = fail(reply->message);
  }
  if (!sent) LOG_WARN(LogType::Service, "failed to update service writer config: {}", sent.error().full());
  co_return Status{};
}

runtime::Task<Status> run_effect(Effect effect, const EffectContext& c) {
  switch (effect) {
    case Effect::RestartCore: co_return co_await restart_core(c);
    case Effect::ReloadCoreConfig: co_return co_await reload_core_config(c);
    case Effect::AutoLaunch: co_return co_await auto_launch(c);
    case Effect::Language:
      if (c.patch.language) c.services.set_locale(*c.patch.language);
      co_return Status{};
    case Effect::SystemProxy: co_return co_await system_proxy(c);
    case Effect::Hotkeys: co_return co_await hotkeys(c);
    case Effect::TrayMenu: co_return co_await c.services.update_tray_menu();
    case Effect::TrayIcon: {
      auto store = co_await Config::global();
      co_return co_await c.services.update_tray_icon(*store->settings()->latest());
    }
    case Effect::TrayTooltip: co_return co_await c.services.update_tray_tooltip();
    case Effect::TrayClickBehavior: co_return co_await tray_click_behavior(c);
    case Effect::Lightweight:
      c.services.set_auto_lightweight(c.patch.enable_auto_light_weight_mode.value_or(false));
      co_return Status{};
    // The level comes from the patch itself, not from the settings store.
    case Effect::LogLevel: co_return c.services.reload_log_filter(c.patch.log_level_filter());
    case Effect::LogFiles: co_return co_await log_files(c);
  }
  // Reached only for a value outside the enumerators, which counts as done.
  co_return Status{};
}

// Clears the update flag however the transaction ends.
struct UpdateFlagRelease {
  std::atomic<bool>& flag;
  ~UpdateFlagRelease() { flag.store(false); }
};

// The files of the snapshot written back; the runtime file is left out when an effect has made the
// core run a new runtime configuration.
runtime::Task<Status> roll_back(Config& store, config::ConfigSnapshot snapshot,
                                const std::shared_ptr<const config::IRuntime>& remembered, Error error) {
  // Compares pointers, not contents: a different committed object means an effect applied the
  // runtime layer, as restart_core does. The old runtime file must then stay out of the restore,
  // or the disk would disagree with the running core.
  if (store.runtime()->committed() != remembered) {
    store.services().request_refresh(notify::RefreshKind::ClashConfig);
    auto home = utils::dirs::app_home_dir();
    if (!home) co_return fail(std::move(home.error()));
    const fs::path runtime_file = *home / "clash-zelto.yaml";
    std::erase_if(snapshot.entries, [&](const config::SnapshotEntry& e) { return e.path == runtime_file; });
  }
  // The result is a failure even when the restore succeeds: the original error alone, or that
  // error combined with the restore's own.
  auto restored = co_await config::restore_config_snapshot(std::move(snapshot));
  if (!restored) co_return fail(utils::format_rollback_error(std::move(error), std::move(restored.error())));
  co_return fail(std::move(error));
}

}  // namespace

// --- Defaults until the parts exist: the core and the system proxy are left as they are, the tray,
// hotkeys and start-at-login task are not there to change, the locale and logging are the process's.
runtime::Task<Status> EffectServices::restart_core_inner() { co_return Status{}; }
runtime::Task<Status> EffectServices::start_core() { co_return Status{}; }
runtime::Task<Result<core::manager::ConfigUpdateOutcome>> EffectServices::apply_config_by_service() {
  // A valid outcome lets reload_core_config succeed with no core attached.
  co_return core::manager::ConfigUpdateOutcome::valid();
}
runtime::Task<Status> EffectServices::apply_proxy_after_start() { co_return Status{}; }
runtime::Task<Status> EffectServices::proxy_control_apply() { co_return Status{}; }
runtime::Task<Status> EffectServices::refresh_proxy_guard() { co_return Status{}; }
// Effective user id 0 is root.
bool EffectServices::app_is_admin() { return ::geteuid() == 0; }
runtime::Task<Status> EffectServices::sync_auto_launch_task(bool, bool) { co_return Status{}; }
runtime::Task<Status> EffectServices::update_tray_menu() { co_return Status{}; }
runtime::Task<Status> EffectServices::update_tray_icon(const IZelto&) { co_return Status{}; }
runtime::Task<Status> EffectServices::update_tray_tooltip() { co_return Status{}; }
runtime::Task<Status> EffectServices::set_tray_click_shows_menu(bool) { co_return Status{}; }
std::vector<std::string> EffectServices::current_hotkeys() { return {}; }
runtime::Task<Status> EffectServices::unregister_hotkey(std::string, std::string) { co_return Status{}; }
runtime::Task<Status> EffectServices::register_hotkey(std::string, std::string) { co_return Status{}; }
void EffectServices::store_hotkeys(std::vector<std::string>) {}
runtime::Task<Status> EffectServices::update_hotkeys(std::vector<std::string> list) {
  // Both lists become maps keyed by function, so a mere change of order causes no work. Going from
  // "x,F1" to "x,F2" unregisters x with F1 and then registers it with F2; an entry equal in both
  // lists is left alone.
  const auto old_map = hotkey_map(current_hotkeys());
  const auto new_map = hotkey_map(list);
  for (const auto& [function, key] : old_map)
    if (auto it = new_map.find(function); it == new_map.end() || it->second != key)
      discard(co_await unregister_hotkey(function, key), "an entry that cannot be unregistered is gone already");
  // Runs after all removals, so a key that moves from one function to another has been given up
  // before it is claimed again.
  for (const auto& [function, key] : new_map)
    if (auto it = old_map.find(function); it == old_map.end() || it->second != key)
      if (auto tried = co_await register_hotkey(function, key); !tried) co_return std::unexpected(std::move(tried.error()));
  // Reached only when every registration succeeded; an earlier failure leaves the stored list as
  // it was.
  store_hotkeys(std::move(list));
  co_return Status{};
}
void EffectServices::set_auto_lightweight(bool) {}
void EffectServices::set_locale(const std::string& language) { i18n::set_locale(language); }
Status EffectServices::reload_log_filter(logging::LevelFilter level) { return trace_sink::reload_log_filter(level); }
Status EffectServices::reconfigure_logging(std::uint64_t size_kib, std::uint64_t count) {
  return trace_sink::reconfigure_logging(size_kib, count);
}
runtime::Task<Result<ServiceReply>> EffectServices::update_service_writer(std::uint64_t, std::uint64_t) {
  // log_files turns this error into a warning, so a log-limit change still goes through.
  co_return fail("无法连接到Clash Zelto Service");
}
void EffectServices::cancel_silent_updater() {}
runtime::Task<void> EffectServices::apply_auto_backup_settings() { co_return; }
runtime::Task<void> EffectServices::disable_tun_if_unsupported() { co_return; }

runtime::Task<Status> apply_effect(Effect effect, const EffectContext& context) {
  co_return co_await run_effect(effect, context);
}

runtime::Task<Status> run_patch_transaction(PatchTarget target, effects::EffectSet effects,
                                            core::manager::CoreManager& manager, EffectServices& services) {
  // exchange() tests and sets in one step, so of two overlapping calls only one proceeds. The
  // release object is created after this check; otherwise a refused call would clear the flag of
  // the one still running.
  if (manager.update_in_progress.exchange(true)) co_return fail(std::string(config::kUpdateAlreadyRunning));
  UpdateFlagRelease release{manager.update_in_progress};

  auto store = co_await Config::global();
  const bool clash = std::holds_alternative<ClashTarget>(target);
  auto base_layer = store->base()->layer();
  auto settings_layer = store->settings()->layer();
  auto runtime_layer = store->runtime()->layer();
  // The two layers have different types, and the cast gives the conditional expression a common
  // pointer type.
  draft::DraftLayer* target_layer = clash ? static_cast<draft::DraftLayer*>(&base_layer) : &settings_layer;
  // The runtime layer is reserved along with the target because the effects may regenerate the
  // runtime configuration.
  auto reserved = draft::reserve_layers({target_layer, &runtime_layer});
  if (!reserved) co_return fail(reserved.error().to_error());
  std::optional<draft::DraftReservation> reservation(std::move(*reserved));
  // Taken before any effect runs, as the reference roll_back compares against.
  const auto remembered = store->runtime()->committed();

  // Must precede the effects and the save, since these can change the files it is meant to bring
  // back.
  auto snapshot = co_await config::take_config_snapshot();
  if (!snapshot) co_return fail(std::move(snapshot.error()));  // the reservation ends with its drafts

  // Lives in the coroutine frame, so the context's reference to it holds for the whole run of
  // effects.
  const IZelto no_fields;
  const IZelto* patch = &no_fields;
  if (const auto* zelto = std::get_if<ZeltoTarget>(&target)) {
    patch = &zelto->patch;
    store->settings()->edit_draft([&](IZelto& settings) { settings.patch_config(zelto->patch); });
  } else {
    const auto& mapping = std::get<ClashTarget>(target).patch;
    store->base()->edit_draft([&](config::IClashTemp& base) { base.apply_patch_entries(mapping); });
  }

  const EffectContext context{*patch, manager, services};
  std::optional<Error> failed;
  for (Effect effect : effects.in_order()) {
    auto done = co_await apply_effect(effect, context);
    if (done) continue;
    // For a base-configuration change, a stale tray menu or icon is logged and does not undo the
    // change. The same failure in a settings change is fatal.
    if (clash && (effect == Effect::TrayMenu || effect == Effect::TrayIcon)) {
      LOG_ERROR(LogType::Tray, "{}", done.error().full());
      continue;
    }
    failed = std::move(done.error());
    break;
  }
  // Saving last means that a fatal effect failure leaves the target's file unwritten, while a
  // failed save takes the same rollback path as a failed effect.
  if (!failed) {
    Status saved;
    if (clash) saved = co_await store->base()->latest()->save_config();
    else if (std::get<ZeltoTarget>(target).save) saved = co_await store->settings()->latest()->save_file();
    if (!saved) failed = std::move(saved.error());
  }
  if (failed) {
    // The drafts are dropped before the files are restored, so the memory side is settled first.
    draft::drop_reservation_guard(std::move(*reservation));
    co_return co_await roll_back(*store, std::move(*snapshot), remembered, std::move(*failed));
  }

  draft::commit_reservation(std::move(*reservation));
  if (clash) {
    store->services().request_refresh(notify::RefreshKind::ClashConfig);
    co_return Status{};
  }
  // True only for a present false; an absent field does not equal false and leaves the updater
  // running.
  if (patch->auto_check_update == false) services.cancel_silent_updater();
  if (effects.contains(Effect::ReloadCoreConfig)) store->services().request_refresh(notify::RefreshKind::ClashConfig);
  // Has to follow the commit, because it reads the committed settings.
  co_await services.apply_auto_backup_settings();
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  co_return Status{};
}

}  // namespace tolvane::feat::executor
