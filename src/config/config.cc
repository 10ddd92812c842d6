#include "src/config/config.h"

#include <mutex>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "src/config/home-init.h"
#include "src/config/keep-aside.h"
#include "src/core/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/utils/help-yaml.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

std::mutex hooks_mu;
StoreHooks& hooks_slot() {
  static StoreHooks hooks;
  return hooks;
}

// The once-only cell: the value, and the permit the building caller holds.
std::atomic<std::shared_ptr<Config>>& store_slot() {
  static std::atomic<std::shared_ptr<Config>> slot;
  return slot;
}
std::shared_ptr<draft::EditGate> build_gate() {
  static auto gate = std::make_shared<draft::EditGate>();
  return gate;
}
std::shared_ptr<draft::EditGate> update_gate() {
  static auto gate = std::make_shared<draft::EditGate>();
  return gate;
}
std::shared_ptr<draft::EditGate> profiles_gate() {
  static auto gate = std::make_shared<draft::EditGate>();
  return gate;
}

runtime::Task<std::shared_ptr<Config>> build_store() {
  IClashTemp base = co_await IClashTemp::load();
  IZelto settings = co_await load_settings();
  IProfiles profiles = co_await IProfiles::load();
  co_return std::make_shared<Config>(draft::Draft<IClashTemp>::create(std::move(base)),
                                     draft::Draft<IZelto>::create(std::move(settings)),
                                     draft::Draft<IProfiles>::create(std::move(profiles)),
                                     draft::Draft<IRuntime>::create(IRuntime{}));
}

// Commits a layer's pending draft unless a change in progress holds its reservation: that change
// has not been validated yet and may still roll back, so only what is committed is saved.
template <class T>
void apply_unless_reserved(draft::Draft<T>& layer) {
  auto handle = layer.layer();
  if (!handle.try_reserve()) return;
  layer.apply();
  handle.release();
}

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

runtime::Task<void> persist_profiles(std::shared_ptr<draft::Draft<IProfiles>> layer) {
  ConfigLockGuard guard = co_await Config::acquire_profiles_lock();
  layer->apply();
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  if (!saved) LOG_ERROR(LogType::Config, "{}", saved.error().message());
}

void request_refresh(core::notify::RefreshKind kind) {
  auto hooks = store_hooks();
  if (hooks.request_refresh) hooks.request_refresh(kind);
  else core::notify::Handle::request_refresh(kind);
}

runtime::Task<Status> update_tray_menu() {
  auto hooks = store_hooks();
  if (!hooks.update_tray_menu) co_return Status{};
  auto op = hooks.update_tray_menu();
  co_return co_await std::move(op);
}

}  // namespace

void set_store_hooks(StoreHooks hooks) {
  std::lock_guard lock(hooks_mu);
  hooks_slot() = std::move(hooks);
}
void set_enhance_hook(std::function<runtime::Task<Result<EnhanceResult>>(IProfiles)> hook) {
  std::lock_guard lock(hooks_mu);
  hooks_slot().enhance_config = std::move(hook);
}
void set_runtime_bundle_hook(std::function<runtime::Task<Status>(yaml::Mapping&, fs::path)> hook) {
  std::lock_guard lock(hooks_mu);
  hooks_slot().build_runtime_bundle = std::move(hook);
}
void set_tray_menu_hook(std::function<runtime::Task<Status>()> hook) {
  std::lock_guard lock(hooks_mu);
  hooks_slot().update_tray_menu = std::move(hook);
}
void set_refresh_hook(std::function<void(core::notify::RefreshKind)> hook) {
  std::lock_guard lock(hooks_mu);
  hooks_slot().request_refresh = std::move(hook);
}
StoreHooks store_hooks() {
  std::lock_guard lock(hooks_mu);
  return hooks_slot();
}

runtime::Task<IZelto> load_settings() {
  auto path = utils::dirs::zelto_path();
  if (!path) {
    LOG_ERROR(LogType::Config, "failed to get zelto config path: {}", path.error().full());
    co_return IZelto::make_template();
  }
  auto read = co_await utils::help::read_yaml<IZelto>(*path);
  if (!read) {
    LOG_ERROR(LogType::Config, "failed to read zelto config: {}", read.error().full());
    // The template is in force from now on; the user's text must survive its next save.
    co_await keep_aside_at_load(*path);
    co_return IZelto::make_template();
  }
  IZelto settings = std::move(*read);
  if (settings.start_page == std::optional<std::string>("/home")) settings.start_page = "/";
  co_return settings;
}

runtime::Task<std::shared_ptr<Config>> Config::global() {
  if (auto store = store_slot().load()) co_return store;
  // The permit: whoever holds it builds; a cancelled builder's guard hands it to the next caller.
  ConfigLockGuard guard = co_await draft::wait_gate(build_gate());
  if (auto store = store_slot().load()) co_return store;
  auto built = co_await build_store();
  store_slot().store(built);
  co_return built;
}

std::shared_ptr<Config> Config::try_global() { return store_slot().load(); }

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

runtime::Task<ConfigLockGuard> Config::acquire_update_lock() { return draft::wait_gate(update_gate()); }

std::optional<ConfigLockGuard> Config::try_update_lock() {
  auto gate = update_gate();
  if (!gate->try_take()) return std::nullopt;
  return ConfigLockGuard(std::move(gate));
}

runtime::Task<ConfigLockGuard> Config::acquire_profiles_lock() { return draft::wait_gate(profiles_gate()); }

runtime::Task<void> Config::persist_all() {
  LOG_DEBUG(LogType::Config, "save all draft data");
  auto store = co_await global();
  auto base = runtime::spawn(persist_base(store->base()));
  auto settings = runtime::spawn(persist_settings(store->settings()));
  auto profiles = runtime::spawn(persist_profiles(store->profiles()));
  // A task that ended abnormally has reported its panic; the others' saves still count.
  (void)co_await base.join();
  (void)co_await settings.join();
  (void)co_await profiles.join();
  LOG_INFO(LogType::Config, "save all draft data finished");
}

runtime::Task<Status> Config::turn_off_tun_mode() {
  auto layer = co_await settings_layer();
  layer->edit_draft([](IZelto& z) { z.enable_tun_mode = false; });
  layer->apply();
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  if (!saved) co_return saved;
  request_refresh(core::notify::RefreshKind::ZeltoConfig);
  (void)co_await update_tray_menu();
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

namespace testing {
void reset_global() { store_slot().store(nullptr); }
}  // namespace testing

}  // namespace tolvane::config
