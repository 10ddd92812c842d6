/*
 * Brings the settings into memory at load, hands out the four layers of the current store and the
 * gates that order changes to them, and writes layers back to disk. Loading gives a usable record
 * on each path, falling back to the template when the file cannot be located or read. Saving
 * follows one order: apply the pending draft, fetch the committed record, then let that record
 * write itself. The static accessors reach the store through the current ConfigRoot, so they need
 * one to be in place, while try_global() also copes with none.
 */
#include "src/config/config.h"

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/home-init.h"
#include "src/config/keep-aside.h"
#include "src/config/settings-read.h"
#include "src/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// Commits a layer's pending draft unless a change in progress holds its reservation: that change
// has not been validated yet and may still roll back, so only what is committed is saved.
template <class T>
void apply_unless_reserved(draft::Draft<T>& layer) {
  // try_reserve() tests and claims in one call, so the reservation is already held when the draft
  // is applied. On refusal the draft stays as it was, and the caller saves the last committed
  // record.
  auto handle = layer.layer();
  if (!handle.try_reserve()) return;
  layer.apply();
  handle.release();
}

// The layer comes by value: the coroutine frame keeps its own share, so the layer lives until the
// save ends, whatever the spawner does meanwhile. A failed save is only logged, which leaves the
// sibling saves unaffected.
runtime::Task<void> persist_base(std::shared_ptr<draft::Draft<IClashTemp>> layer) {
  apply_unless_reserved(*layer);
  auto committed = layer->committed();
  Status saved = co_await committed->save_config();
  if (!saved) LOG_ERROR(LogType::Config, "{}", saved.error().message());
}

runtime::Task<void> persist_settings(std::shared_ptr<draft::Draft<IZelto>> layer) {
  apply_unless_reserved(*layer);
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  if (!saved) LOG_ERROR(LogType::Config, "{}", saved.error().message());
}

// Unlike the other two saves, this one waits for the profile lock and then commits without asking
// for a reservation. The guard stays in the coroutine frame to the end, so the lock covers both
// the commit and the file write.
runtime::Task<void> persist_profiles(std::shared_ptr<draft::Draft<IProfiles>> layer) {
  ConfigLockGuard guard = co_await Config::acquire_profiles_lock();
  layer->apply();
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  if (!saved) LOG_ERROR(LogType::Config, "{}", saved.error().message());
}

}  // namespace

runtime::Task<LoadedSettings> load_settings() {
  auto path = utils::dirs::zelto_path();
  if (!path) {
    LOG_ERROR(LogType::Config, "failed to get zelto config path: {}", path.error().full());
    co_return LoadedSettings{IZelto::make_template()};
  }
  auto read = co_await read_settings_file(*path);
  if (!read) {
    LOG_ERROR(LogType::Config, "failed to read zelto config: {}", read.error().full());
    // The template is in force from now on; the user's text must survive its next save.
    co_await keep_aside_at_load(*path);
    co_return LoadedSettings{IZelto::make_template()};
  }
  if (!read->undeciphered.empty()) {
    LOG_WARN(LogType::Config,
             "the WebDAV fields {} of {} could not be deciphered ({}); they are left empty and the other settings are kept",
             read->undeciphered_keys(), path->string(), read->undeciphered.front().error);
    // The next save writes the file without them; the copy keeps what the old key could still read.
    co_await keep_aside_at_load(*path, "held WebDAV fields that could not be deciphered");
  }
  // Only the settings member is moved out, so the undeciphered list can still be tested in the
  // same initializer.
  LoadedSettings loaded{std::move(read->settings), !read->undeciphered.empty()};
  // Built anew rather than assigned over: g++ 12 at -O2 takes the assignment's copy for an overlapping one.
  if (loaded.settings.start_page == std::optional<std::string>("/home")) loaded.settings.start_page.emplace("/");
  co_return loaded;
}

// Not a coroutine itself: the root is looked up at the moment of the call, not when the returned
// task is awaited.
runtime::Task<std::shared_ptr<Config>> Config::global() { return ConfigRoot::current().store(); }

// For callers that cannot wait: null without a root, otherwise whatever built() holds right now.
std::shared_ptr<Config> Config::try_global() {
  auto* root = ConfigRoot::try_current();
  return root ? root->built() : nullptr;
}

runtime::Task<std::shared_ptr<draft::Draft<IClashTemp>>> Config::base_layer() {
  co_return (co_await global())->base();
}
runtime::Task<std::shared_ptr<draft::Draft<IZelto>>> Config::settings_layer() {
  co_return (co_await global())->settings();
}
runtime::Task<std::shared_ptr<draft::Draft<IProfiles>>> Config::profiles_layer() {
  co_return (co_await global())->profiles();
}
runtime::Task<std::shared_ptr<draft::Draft<IRuntime>>> Config::runtime_layer() {
  co_return (co_await global())->runtime();
}

runtime::Task<ConfigLockGuard> Config::acquire_update_lock() {
  return draft::wait_gate(ConfigRoot::current().update_lock_gate());
}

// Does not wait: nullopt when the gate is refused. The gate is taken before the guard is built
// around it, so a guard returned from here stands for a gate already held.
std::optional<ConfigLockGuard> Config::try_update_lock() {
  auto gate = ConfigRoot::current().update_lock_gate();
  if (!gate->try_take()) return std::nullopt;
  return ConfigLockGuard(std::move(gate));
}

runtime::Task<ConfigLockGuard> Config::acquire_profiles_lock() {
  return draft::wait_gate(ConfigRoot::current().profile_list_gate());
}

// Spawns all three saves before joining the first, so none waits for another to finish. Save
// errors go to the log, not to the caller; the closing message says only that the tasks have
// ended.
runtime::Task<void> Config::persist_all() {
  LOG_DEBUG(LogType::Config, "save all draft data");
  auto store = co_await global();
  auto base = runtime::spawn(persist_base(store->base()));
  auto settings = runtime::spawn(persist_settings(store->settings()));
  auto profiles = runtime::spawn(persist_profiles(store->profiles()));
  // A task that ended abnormally has reported its panic; the others' saves still count.
  constexpr std::string_view kReported = "a panicked save was reported as it ended";
  discard(co_await base.join(), kReported);
  discard(co_await settings.join(), kReported);
  discard(co_await profiles.join(), kReported);
  LOG_INFO(LogType::Config, "save all draft data finished");
}

runtime::Task<Status> Config::turn_off_tun_mode() {
  auto store = co_await global();
  auto layer = store->settings();
  layer->edit_draft([](IZelto& z) { z.enable_tun_mode = false; });
  layer->apply();
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  // The change is already committed in memory here: a failed save returns its error without
  // undoing it, and skips the refresh and the tray.
  if (!saved) co_return saved;
  store->services().request_refresh(notify::RefreshKind::ZeltoConfig);
  // The tray's outcome is dropped, so it cannot turn a saved setting into a failure.
  auto tray = store->services().update_tray_menu();
  (void)co_await std::move(tray);
  co_return Status{};
}

runtime::Task<Status> append_global_profile_item(PrfItem item) {
  auto layer = co_await Config::profiles_layer();
  co_return co_await append_profile_item(std::move(layer), std::move(item));
}

runtime::Task<Status> commit_and_save_global_profiles() {
  auto layer = co_await Config::profiles_layer();
  co_return co_await commit_and_save_profiles(std::move(layer));
}

}  // namespace tolvane::config
