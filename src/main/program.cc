/*
 * Connects the program's subsystems: most methods here forward a call from one part's narrow
 * interface to the part that does the work, and where an optional part is null they fall back to
 * the base class's default or do nothing. The `Program` constructor finishes the wiring by setting
 * the links that point from earlier-built parts to later ones, so those calls have their full
 * effect only after it has run. Settings come from the global configuration store, and the
 * embedded server's PAC flag is shared by the settings effects and the core manager's services.
 * Config checks share one validator, and reads of the system proxy share the `Sysopt` object's
 * API.
 */
#include "src/main/program.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "src/config/config.h"
#include "src/config/mixed-port.h"
#include "src/utils/network/download.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/runtime-bundle.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/feat/profile-update.h"
#include "src/enhance/store-pipeline.h"
#include "src/feat/sysopt/proxy-control.h"
#include "platform/internet-settings/desktop-proxy-api.h"
#include "sysproxy/sysproxy.h"
#include "src/main/startup-parts.h"
#include "src/notify/handle.h"
#include "src/core/window/window-manager.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "system-info/platform-record.h"
#include "src/feat/window/quit.h"
#include "src/feat/modes/clash-env.h"
#include "src/core/updater/install-command.h"
#include "src/utils/core-name.h"
#include "src/utils/dirs.h"
#include "src/utils/schtasks/auto-launch.h"
#include "service-client/queries.h"

namespace tolvane::main {
namespace {

// The core the latest settings name; the store is built by `init_config` early in the start, and a
// core test that runs before it gets the default core.
std::string latest_core_name() {
  // The store pointer is null until the store has been built, in which case control drops to the
  // default name below.
  if (auto store = config::Config::try_global()) {
    // An empty name counts as unset: a stored "" gives `kDefaultCore`, just as a missing value
    // does.
    if (auto name = store->settings()->latest()->clash_core; name && !name->empty()) return *name;
  }
  return std::string(utils::kDefaultCore);
}

// Stores `latest_core_name` itself, not its result, so the name is looked up when the setup's
// callback is called and a later change of core is picked up without rebuilding the validator.
core::manager::CoreTestSetup program_core_test() {
  auto setup = core::manager::default_core_test_setup();
  setup.core_name = latest_core_name;
  return setup;
}

}  // namespace

// Hands the pipeline the same `discarded_` record that the page's notice is taken from in
// `take_discarded_keys_notice`, which is how the dropped keys get from one to the other.
runtime::Task<Result<config::EnhanceResult>> ProgramStoreServices::enhance_config(config::IProfiles profiles) {
  return enhance::enhance_for_store(std::move(profiles), discarded_);
}

// Wraps a synchronous call in a task. `config` stays a reference in the coroutine frame, so the
// caller's mapping must outlive the task, while `home` is held by value.
runtime::Task<Status> ProgramStoreServices::build_runtime_bundle(yaml::Mapping& config, std::filesystem::path home) {
  co_return core::manager::build_runtime_bundle(config, home);
}

// Reads the committed settings rather than the latest ones, unlike `latest_core_name`, so a PAC
// text still being edited is not served.
runtime::Task<std::optional<std::string>> ProgramRoutes::pac_file_content() {
  auto store = co_await config::Config::global();
  co_return store->settings()->committed()->pac_file_content;
}

runtime::Task<std::uint16_t> ProgramRoutes::effective_mixed_port() { return config::mixed_port::effective_mixed_port(); }

// `deep_links_` is a reference to the program's own member, so it is read at call time and shows
// the value set after these routes were constructed.
runtime::Task<void> ProgramRoutes::resolve_deep_link(std::string link) {
  auto op = feat::deep_link::resolve_deep_link(deep_links_, std::move(link));
  discard(co_await std::move(op), "the import logs its own failure");
}

runtime::Task<void> ProgramDeepLinkServices::refresh_timer() { return timer_->refresh(); }

runtime::Task<Result<core::manager::ConfigUpdateOutcome>> ProgramDeepLinkServices::update_config_with_force(bool force) {
  return core::manager::update_config_with_force(core_, force);
}

namespace {
// The core's verdict on a runtime text: none when valid, else its text.
runtime::Task<Result<std::optional<std::string>>> core_verdict(core::manager::CoreConfigValidator& validator,
                                                               std::string text) {
  // Two layers of result come back. The outer error means the check itself gave no verdict; inside
  // it, an empty optional means valid and a filled one carries the reason for rejection. Callers
  // must test both, since a rejected text is still a successful `Result`.
  auto outcome = co_await core::manager::validate_config_with_core(validator, std::move(text));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->is_valid()) co_return std::optional<std::string>();
  co_return outcome->to_string();
}
}  // namespace

runtime::Task<Result<std::optional<std::string>>> ProgramMixedPortServices::validate_runtime_text(std::string text) {
  return core_verdict(validator_, std::move(text));
}

runtime::Task<Result<std::optional<std::string>>> ProgramPatchServices::validate_runtime_text(std::string text) {
  return core_verdict(validator_, std::move(text));
}

// Writes the same flag as `ProgramCoreServices::set_core_available`, so whichever of the two ran
// last decides whether the PAC route is open.
void ProgramPatchServices::set_pac_endpoint_active(bool active) { server_.flags().pac_endpoint_active.store(active); }

runtime::Task<void> ProgramPatchServices::apply_auto_backup_settings() {
  if (auto_backup_) co_await auto_backup_->refresh_settings();
}

runtime::Task<Status> ProgramPatchServices::proxy_control_apply() { return feat::sysopt::proxy_control::apply(*sysopt_); }

// The guard's refresh yields no status of its own, so this reports success once it has finished.
runtime::Task<Status> ProgramPatchServices::refresh_proxy_guard() {
  co_await sysopt_->refresh_guard();
  co_return Status{};
}

std::shared_ptr<feat::sysopt::Sysopt> make_sysopt(std::shared_ptr<core::manager::PendingFailures> failures,
                                                  utils::server::EmbeddedServer& server) {
  // The user's own proxy settings are kept in the home while the program's proxy is on.
  std::optional<std::filesystem::path> kept;
  // When the home folder can't be resolved, `kept` stays empty and the proxy API is built without
  // a file for the user's own settings.
  if (auto home = utils::dirs::app_home_dir()) kept = *home / platform::internet_settings::kKeptProxyFile;
  return std::make_shared<feat::sysopt::Sysopt>(platform::internet_settings::make_proxy_api(std::move(kept)),
                                                std::move(failures), std::make_shared<ProgramSysoptServices>(server));
}

std::optional<std::string> ProgramCommandServices::take_discarded_keys_notice() {
  if (!app_parts_.discarded_keys) return CommandServices::take_discarded_keys_notice();
  return app_parts_.discarded_keys->take_notice();
}

runtime::Task<Result<cmd::SystemProxyReading>> ProgramCommandServices::read_system_proxy() {
  // Waits for the proxy writer to go idle before reading, so the page isn't shown values from the
  // middle of a change this program is making. `read_auto_proxy` does the same.
  co_await sysopt_->wait_write_idle();
  auto read = sysproxy::get_system_proxy(sysopt_->api());
  // The proxy library's error is turned into its display text here, because the command layer's
  // `Result` carries the program's own error type.
  if (!read) co_return fail(read.error().display());
  co_return cmd::SystemProxyReading{read->enable, read->host, read->port, read->bypass};
}

runtime::Task<Result<cmd::AutoProxyReading>> ProgramCommandServices::read_auto_proxy() {
  co_await sysopt_->wait_write_idle();
  auto read = sysproxy::get_auto_proxy(sysopt_->api());
  if (!read) co_return fail(read.error().display());
  co_return cmd::AutoProxyReading{read->enable, read->url};
}

// Not a coroutine: it returns the base's or the timer's task directly, without a frame of its own.
// The other fallbacks of this class that return a task with a plain `return` work the same way.
runtime::Task<void> ProgramCommandServices::refresh_timer() {
  if (!profile_parts_.timer) return CommandServices::refresh_timer();
  return profile_parts_.timer->refresh();
}

runtime::Task<std::optional<std::int64_t>> ProgramCommandServices::next_update_time(std::string uid) {
  if (!profile_parts_.timer) return CommandServices::next_update_time(std::move(uid));
  return profile_parts_.timer->next_update_time(std::move(uid));
}

// Without the selections part this does nothing and skips the base class, unlike the methods that
// must return a value.
void ProgramCommandServices::spawn_selection_activation() {
  if (profile_parts_.selection) profile_parts_.selection->spawn_selected_nodes_activation_detached();
}

void ProgramCommandServices::advance_selection_generation() {
  if (profile_parts_.selection) profile_parts_.selection->advance_generation();
}

runtime::Task<Status> ProgramCommandServices::record_selected_node(std::string group, std::string node) {
  if (!profile_parts_.selection) return CommandServices::record_selected_node(std::move(group), std::move(node));
  return profile_parts_.selection->record_profile_selected_node(std::move(group), std::move(node));
}

runtime::Task<Status> ProgramCommandServices::forget_selected_node(std::string group) {
  if (!profile_parts_.selection) return CommandServices::forget_selected_node(std::move(group));
  return profile_parts_.selection->forget_profile_selected_node(std::move(group));
}

void ProgramCommandServices::trigger_backup(feat::backup::AutoBackupTrigger trigger) {
  if (profile_parts_.auto_backup) profile_parts_.auto_backup->trigger_backup(trigger);
}

// The reference points into an object held by `profile_parts_`, so callers may use it only while
// that object is kept alive. `patch_services` and `restore_services` hand out references on the
// same terms.
feat::selection::SelectedNodes& ProgramCommandServices::selected_nodes() {
  if (!profile_parts_.selection) return CommandServices::selected_nodes();
  return *profile_parts_.selection;
}

feat::listener::PortChangeServices& ProgramCommandServices::patch_services() {
  if (!profile_parts_.patch_services) return CommandServices::patch_services();
  return *profile_parts_.patch_services;
}

// Makes a new object on each call. It shares the core manager and the system proxy but refers to
// the server by reference, so the result must not outlive the embedded server.
std::shared_ptr<feat::window::ExitServices> ProgramCommandServices::exit_services() {
  return std::make_shared<feat::window::ProgramExitServices>(core_, server_, sysopt_);
}

feat::modes::RestartServices& ProgramCommandServices::restart_services() {
  if (!app_parts_.restart) return CommandServices::restart_services();
  return *app_parts_.restart;
}

runtime::Task<void> ProgramCommandServices::copy_clash_env() {
  if (!app_parts_.modes) return CommandServices::copy_clash_env();
  return feat::modes::copy_clash_env(app_parts_.modes->services());
}

// Works on the updater's shared state, the same object `cancel_update_download` is given, which is
// how a cancel from a separate command reaches a running install.
runtime::Task<Result<bool>> ProgramCommandServices::install_update(
    std::string version, std::shared_ptr<platform::shell::ProgressChannel> on_event) {
  if (!app_parts_.updater) return CommandServices::install_update(std::move(version), std::move(on_event));
  return core::updater::install_update(*app_parts_.updater->state(), app_parts_.updater->parts(), std::move(version),
                                       std::move(on_event));
}

void ProgramCommandServices::cancel_update_download() {
  if (app_parts_.updater) core::updater::cancel_update_download(*app_parts_.updater->state());
}

feat::backup::RestoreServices& ProgramCommandServices::restore_services() {
  if (!app_parts_.restore) return CommandServices::restore_services();
  return *app_parts_.restore;
}

runtime::Task<void> ProgramCommandServices::enter_lightweight_mode() {
  // The later `co_await` makes this function a coroutine, so the default has to be awaited with
  // `co_return co_await` and can't simply be returned as a task.
  if (!app_parts_.lightweight) co_return co_await CommandServices::enter_lightweight_mode();
  // Null either way: a second call finds the mode on and closes nothing.
  auto enter = app_parts_.lightweight->enter_lightweight_mode();
  co_await std::move(enter);
}

runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> ProgramCommandServices::upgrade_clash_core(bool force) {
  if (!core_upgrade_) return CommandServices::upgrade_clash_core(force);
  return core_upgrade_->upgrade_clash_core(force);
}

ProgramCoreServices::ProgramCoreServices(utils::server::EmbeddedServer& server,
                                         std::shared_ptr<const service_client::ServiceIpc> ipc,
                                         core::manager::CoreConfigValidator& validator,
                                         std::shared_ptr<config::port::MixedPortServices> mixed_port,
                                         std::shared_ptr<feat::sysopt::Sysopt> sysopt,
                                         std::shared_ptr<feat::selection::SelectedNodes> selection,
                                         std::shared_ptr<const ProgramTunCheck> tun_check)
    : server_(server),
      validator_(validator),
      mixed_port_(std::move(mixed_port)),
      sysopt_(std::move(sysopt)),
      selection_(std::move(selection)),
      tun_check_(std::move(tun_check)) {
  // The machine's coordination folders and process list, unless the environment names others (as
  // the stand-in service's own are named).
  if (const char* dir = std::getenv("TOLVANE_LOCK_DIR"); dir && *dir) execution_settings.dirs.lock_dir = dir;
  // As with the lock folder, a variable that is set but empty counts as unset, so
  // `TOLVANE_TEMP_DIR=""` leaves the default folder in place.
  if (const char* dir = std::getenv("TOLVANE_TEMP_DIR"); dir && *dir) execution_settings.dirs.temp_dir = dir;
  if (const char* dir = std::getenv("TOLVANE_PROC_DIR"); dir && *dir) execution_settings.proc_dir = dir;
  // Copies the pointer before the next line moves it away; in the opposite order `service_ipc`
  // would be null.
  service_ipc = ipc;
  service_queries = std::make_shared<service_client::PipeServiceQueries>(std::move(ipc));
}

void ProgramCoreServices::set_core_available(bool available) { server_.flags().pac_endpoint_active.store(available); }

// A null check object means no check is started, which is what the constructor's default argument
// gives.
void ProgramCoreServices::start_tun_check() {
  if (tun_check_) tun_check_->start();
}

void ProgramTunCheck::start() const {
  // The weak link is empty before `bind` and expired once the settings effects are gone; either
  // way no task is started.
  auto patch = patch_.lock();
  if (!patch) return;
  // The services are passed as a parameter and not captured: a coroutine keeps its parameters in
  // its frame, but a lambda's captures live in the closure, which is destroyed at the end of this
  // statement. The shared pointer also keeps the services alive until the detached task ends.
  runtime::spawn([](std::shared_ptr<ProgramPatchServices> services) -> runtime::Task<void> {
    co_await services->disable_tun_if_unsupported();
  }(std::move(patch)));
}

runtime::Task<void> ProgramCoreServices::activate_selected_nodes_and_wait() {
  if (!selection_) return CoreServices::activate_selected_nodes_and_wait();
  return selection_->activate_selected_nodes_and_wait();
}

void ProgramCoreServices::advance_selection_generation() {
  if (selection_) selection_->advance_generation();
}

void ProgramCoreServices::set_app_core_mode(std::string mode) {
  // The system-information record is updated only when both the application handle and the record
  // exist; the base class is told in either case.
  if (auto app = notify::Handle::try_app_handle())
    if (auto record = app->try_state<system_info::PlatformState>()) record->set_app_core_mode(mode);
  // Comes last because it moves `mode` away, after the record above has used it.
  CoreServices::set_app_core_mode(std::move(mode));
}

// The null check matters here because the constructor lets `sysopt` be left out; `proxy_clear`,
// `proxy_stop_guard` and `proxy_refresh_guard` repeat it.
runtime::Task<Status> ProgramCoreServices::proxy_apply() {
  if (!sysopt_) return CoreServices::proxy_apply();
  return feat::sysopt::proxy_control::apply(*sysopt_);
}

runtime::Task<Status> ProgramCoreServices::proxy_clear() {
  if (!sysopt_) return CoreServices::proxy_clear();
  return feat::sysopt::proxy_control::clear(*sysopt_);
}

runtime::Task<bool> ProgramCoreServices::proxy_stop_guard() {
  if (!sysopt_) return CoreServices::proxy_stop_guard();
  return feat::sysopt::proxy_control::stop_guard(*sysopt_);
}

runtime::Task<Status> ProgramCoreServices::proxy_refresh_guard() {
  if (!sysopt_) co_return co_await CoreServices::proxy_refresh_guard();
  co_await sysopt_->refresh_guard();
  co_return Status{};
}

// Returns the whole outcome, where the mixed-port and settings services reduce it to an optional
// text through `core_verdict`.
runtime::Task<Result<core::manager::ConfigUpdateOutcome>> ProgramCoreServices::validate_runtime_config(std::string text) {
  return core::manager::validate_config_with_core(validator_, std::move(text));
}

// There is no fallback for a null `mixed_port_`: the constructor takes it without a default, and
// callers must supply one.
runtime::Task<Result<bool>> ProgramCoreServices::ensure_mixed_port() { return config::port::ensure_mixed_port(*mixed_port_); }

runtime::Task<Status> ProgramPatchServices::restart_core_inner() { return core::manager::restart_core_inner(core_); }
runtime::Task<Status> ProgramPatchServices::start_core() { return core::manager::start_core(core_); }
runtime::Task<Result<core::manager::ConfigUpdateOutcome>> ProgramPatchServices::apply_config_by_service() {
  return core::manager::apply_runtime_config(core_);
}
// The SystemProxy effect holds the lifecycle lock already; this takes none.
runtime::Task<Status> ProgramPatchServices::apply_proxy_after_start() { return core::manager::apply_proxy_after_start(core_); }
runtime::Task<Status> ProgramPatchServices::sync_auto_launch_task(bool enabled, bool admin) {
  return utils::schtasks::sync_auto_launch_task(enabled, admin);
}

// Needs both the proxy modes and the core manager. It passes itself along as the services, so the
// settings change that turns TUN off takes effect through this same object.
runtime::Task<void> ProgramPatchServices::disable_tun_if_unsupported() {
  if (!modes_ || !core_) return PortChangeServices::disable_tun_if_unsupported();
  return modes_->tun().disable_tun_if_unsupported(*core_, *this);
}

// The quit's stop until the interactive stop with its clean-up report takes its place.
// The restart stops the core the way the quit does ("Stopping core for interactive quit or restart").
runtime::Task<feat::modes::CoreExitStop> ProgramRestartServices::stop_core_for_exit() {
  // Built without the system proxy, which `exit_services` does pass for a quit. The object is a
  // local of the coroutine, so it stays valid while the stop below, which was given it by
  // reference, is awaited.
  feat::window::ProgramExitServices exit(core_, server_);
  auto stop = feat::window::stop_core_for_exit(exit);
  feat::window::CleanupOutcome outcome = co_await std::move(stop);
  // A missing error becomes an empty string. For example, a stopped core with a failed clean-up
  // step whose error is "x" gives `{true, false, "x"}`, and a fully successful stop with no error
  // gives `{true, true, ""}`.
  co_return feat::modes::CoreExitStop{outcome.core_stopped, outcome.all_cleanup_successful,
                                      outcome.first_error.value_or("")};
}

void ProgramRestartServices::shutdown_embedded_server() { server_.shutdown(); }

// Copies the built-in root certificates into a string that the modes object can own.
std::shared_ptr<feat::modes::ProxyModes> make_proxy_modes(std::shared_ptr<feat::modes::ModeServices> services) {
  return std::make_shared<feat::modes::ProxyModes>(std::move(services), std::string(utils::network::builtin_roots_pem()));
}

// Locking the weak link keeps the tray alive for the whole update. With no tray linked, success is
// returned, so store changes made before the link is set don't fail.
runtime::Task<Status> ProgramStoreServices::update_tray_menu() {
  if (auto tray = tray_.lock()) co_return co_await tray->update_menu();
  co_return Status{};
}

runtime::Task<void> ProgramStoreServices::update_tray_tooltip() {
  if (auto tray = tray_.lock()) discard(co_await tray->update_tooltip(), "the tooltip logs its own failures");
}

// Synchronous for its caller: the work runs as a task on the shared runtime, and this thread
// blocks until it ends.
void ProgramRoutes::restore_window() {
  LOG_INFO(LogType::Window, "Restoring the application window from a secondary instance");
  // Without an application handle there is no shell to show a window in, so the request is dropped
  // after the log line.
  if (!notify::Handle::try_app_handle()) return;
  auto restore = [](std::shared_ptr<core::lightweight::Lightweight> lightweight) -> runtime::Task<void> {
    if (lightweight) {
      // True means that leaving lightweight mode has already shown the window. On false, for
      // instance when the mode was not on, control goes on to the window manager below.
      const bool shown = co_await lightweight->exit_lightweight_mode();
      if (shown) co_return;
    }
    co_await core::window::WindowManager::show_main_window();  // the show logs its own outcome
  };
  discard(runtime::block_on(runtime::shared(), restore(lightweight_)), "the restore logs its own outcome");
}

runtime::Task<Status> ProgramPatchServices::update_tray_menu() {
  if (!tray_) return PortChangeServices::update_tray_menu();
  return tray_->update_menu();
}

runtime::Task<Status> ProgramPatchServices::update_tray_icon(const config::IZelto& settings) {
  if (!tray_) return PortChangeServices::update_tray_icon(settings);
  return tray_->update_icon(settings);
}

runtime::Task<Status> ProgramPatchServices::update_tray_tooltip() {
  if (!tray_) return PortChangeServices::update_tray_tooltip();
  return tray_->update_tooltip();
}

runtime::Task<Status> ProgramPatchServices::update_hotkeys(std::vector<std::string> list) {
  if (!hotkey_) return PortChangeServices::update_hotkeys(std::move(list));
  return hotkey_->update(std::move(list));
}

// The two directions differ in timing: enabling is spawned on the shared runtime and may finish
// after this returns, while disabling is called directly.
void ProgramPatchServices::set_auto_lightweight(bool enabled) {
  if (!lightweight_) return;
  if (enabled) runtime::spawn(runtime::shared(), lightweight_->enable_auto_lightweight_mode());
  else lightweight_->disable_auto_lightweight_mode();
}

runtime::Task<Status> ProgramPatchServices::set_tray_click_shows_menu(bool show_menu) {
  if (!tray_) return PortChangeServices::set_tray_click_shows_menu(show_menu);
  return tray_->set_menu_on_left_click(show_menu);
}

void ProgramPatchServices::cancel_silent_updater() {
  if (updater_) updater_->switch_off_silent_updates();
}

// The argument is evaluated before any member exists. That works because the setup holds a
// function to call later and nothing from the store.
Program::Program() : Program(program_core_test()) {}

// Only the validator is set here; the other members use their initialisers in the header and are
// built in declaration order, so the body can rely on all of them existing.
Program::Program(core::manager::CoreTestSetup core_test) : validator_(std::move(core_test)) {
  // The links the program sets after building its parts (ProgramTunCheck and
  // ProgramMixedPortServices say why).
  tun_check_->bind(patch_services_);
  // `core_services_` owns `mixed_port_` and was handed to the manager, so this link back is weak
  // to avoid the two sides keeping each other alive. The TUN check's link is weak for the same
  // kind of loop.
  mixed_port_->bind(core_manager_);
  // The store, the proxy-mode features and lightweight mode reach the tray, which is built after
  // them; the tray and the hotkeys reach the settings effects, the restart, the quit and the page's
  // commands, which are built after them; the start-up and the run events reach the hotkeys and
  // lightweight mode.
  store_services_->bind_tray(tray_);
  core_services_->bind_tray(tray_);
  mode_services_->bind(tray_);
  lightweight_services_->bind(tray_);
  // The tray's and hotkeys' services already share this `action_parts_` object, so filling its
  // fields now reaches them without rebuilding either.
  action_parts_->effects = patch_services_;
  action_parts_->restart = restart_services_;
  action_parts_->parts = parts_;
  action_parts_->commands = commands_->shared_services();
  startup_->bind_controls(hotkey_, lightweight_);
  parts_->bind_controls(hotkey_, lightweight_);
  parts_->bind_sysopt(sysopt_);
}

// Members are destroyed in reverse order of declaration: the command handler's pointer is released
// first and the application handle's root last. Parts holding plain references to the server or
// the validator depend on being declared after them.
Program::~Program() = default;

// Also called by the initialiser of `timer_services_`, while the program is still being built. It
// may therefore read only members declared before that one, as `network_` and `core_manager_ are.
feat::ProfileUpdateDeps Program::profile_updates() const {
  feat::ProfileUpdateDeps deps;
  deps.import.network = network_;
  // Copies the network environment, so the returned dependencies don't refer back to this object.
  deps.update_config_with_force = [manager = core_manager_](bool force) {
    return core::manager::update_config_with_force(manager, force);
  };
  return deps;
}

// Stores callbacks instead of values, so a port or system proxy changed later is seen when a
// callback next runs.
utils::network::NetworkEnvironment program_network(const feat::sysopt::Sysopt& sysopt) {
  utils::network::NetworkEnvironment network;
  network.mixed_port = [] { return config::mixed_port::effective_mixed_port(); };
  // Captures the shared API and not `sysopt`, so copies of the environment stay usable without the
  // `Sysopt` object. Unlike `read_system_proxy`, it doesn't wait for a proxy write to finish.
  network.system_proxy = [api = sysopt.shared_api()]() -> Result<utils::network::FixedProxy> {
    auto read = sysproxy::get_system_proxy(*api);
    if (!read) return fail(read.error().display());
    return utils::network::FixedProxy{read->enable, read->host, read->port, read->bypass};
  };
  return network;
}

}  // namespace tolvane::main
